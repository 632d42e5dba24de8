// A test double of the audio device: it keeps what is written and reports a
// buffer finished only when the test hands out a completion, on the test's
// own thread. Installed as audio_backend by install_fake_audio().
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

struct FakeAudio {
  std::mutex lock;                         // the writer and the test meet here
  std::vector<std::string> calls;          // "open NAME", "setup 16 44100 2", "allocate 40 8192", "write 8192", ...
  std::deque<AudioBuffer*> queued;         // written, neither finished nor dropped
  std::vector<std::vector<uint8_t>> data;  // bytes of every buffer written, in order
  AudioFormat format = {};
  AudioEventCallback callback = nullptr;
  void* context = nullptr;
  int open_error = 0, setup_error = 0, allocate_error = 0, write_error = 0;  // injected failures
};
extern FakeAudio fake_audio;
extern const AudioDeviceOps fake_audio_ops;

// Clears the double and makes it the backend; reset_platform() puts ALSA back.
void install_fake_audio();
int fake_writes();         // buffers written so far
int fake_queued();         // buffers written and not yet finished or dropped
int fake_call_count(const std::string& prefix);
// Reports the oldest count queued buffers finished; returns how many there were.
int fake_complete(int count = 1);
void fake_run_dry();           // the device ran out of data
void fake_lose(int error);     // the device went away with this error
// Reports every queued buffer finished with this status at once, as a lost
// device gives them back; returns how many there were.
int fake_give_back(int status);
