// The sound device mode's inner state, for the mode itself and its tests.
#pragma once

#include <atomic>

#include "output/output.h"
#include "platform/platform.h"

struct DeviceOutputState {
  AudioDevice* device;                // null while closed
  AudioBuffer ring[AUDIO_MAX_BUFFERS];
  int ring_size;                      // n: buffer_fragments at opening
  int low_mark;                       // n / 4: below it the player is raised
  int high_mark;                      // n / 2: above it the player is lowered again
  int next_buffer;                    // ring place to fill next, 0..n-1
  int started;                        // 1 after the first write since opening, drain or discard
  std::atomic<int> queued;            // buffers with the device and not yet reported finished
  std::atomic<int> writer_waiting;    // the writer waits for a free buffer
  std::atomic<int> draining;          // drain waits for the queue to empty
  std::atomic<int> priority_raised;   // the player runs DEVICE_PRIORITY_BOOST above normal
  std::atomic<int> dynamic_priority;  // the mode's dynamic_priority, fixed at opening
  std::atomic<int> device_error;      // error of a device that went away, not yet reported
  EventSem* buffer_event;             // wakes the writer and drain
  ThreadId player_thread;             // the thread that opened the mode
};

extern DeviceOutputState device_state;

// The device's event callback (status, buffer, flags): counts finished buffers,
// raises the player's priority while the device runs low, wakes the writer.
int device_buffer_event(int status, AudioBuffer* buffer, int flags, void* context);
