// A media player sound device driven by hand: it keeps what is written, and a
// buffer counts as heard only when the test hands out its completion. Also
// sound files made for tests, and a bounded wait on the player queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/media_player.h"
#include "platform/player_queue.h"

extern const MediaDevice hand_media_device;

void reset_hand_device();
// Device calls so far: "open RATE CHANNELS", "pause", "resume", "stop", "close".
std::vector<std::string> hand_device_calls();
int hand_device_writes();              // buffers written so far
int hand_device_outstanding();         // written, neither heard nor dropped
std::vector<int16_t> hand_device_heard();    // samples of the heard buffers, in order
std::vector<int16_t> hand_device_written();  // samples of every written buffer, in order
void hand_device_fail_writes(bool fail);     // writes return -1 from now on
// Waits (at most 5 s) until count buffers have been written; false on time-out.
bool wait_for_writes(int count);
// Waits (at most 5 s) until the call has been made; false on time-out.
bool wait_for_call(const std::string& call);
// Hands out the completions of the count oldest outstanding buffers.
void hear_buffers(int count);
// Hands out completions for buffers that stop dropped, as a device may do late.
void hear_dropped_late();

// The sample a test file holds at frame of channel: a ramp that never repeats
// within 20000 frames.
int16_t ramp_sample(int64_t frame, int channel);
// Writes a sound file of frames of the ramp (format: SF_FORMAT_* major | subtype).
bool write_ramp_file(const std::string& path, int rate, int channels, int64_t frames,
                     int format);

// Waits (at most 5 s) for a queued message and copies it; false on time-out.
bool wait_for_queued(QueueMessage* out);
