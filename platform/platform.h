// Platform services: the layer through which the audio device output and the
// control panel reach the sound system and the thread services.
// STAND-IN until the device layer is merged: event semaphores, thread start
// and the shared words of the device output, just enough for the panel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr int WAIT_FOREVER = -1;
constexpr int WAIT_TIMED_OUT = 1;

struct EventSemaphore {
  std::mutex mutex;
  std::condition_variable changed;
  bool posted = false;
};
void event_post(EventSemaphore* event);
void event_reset(EventSemaphore* event);
// 0 once posted, WAIT_TIMED_OUT when timeout_ms (WAIT_FOREVER: no limit) passed first.
int event_wait(EventSemaphore* event, int timeout_ms);

// Starts body on a new thread with the given stack; 0, or -1.
int start_thread(void (*body)(), size_t stack_bytes);

extern EventSemaphore panel_event;
extern std::atomic<int> paused;
extern std::atomic<uint32_t> played_bytes;
