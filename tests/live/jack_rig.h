// A JACK rig for the live tests: a private dummy server started for the test
// (its own name, so runs never meet), a sender client that writes MIDI
// events at chosen absolute frames, and a recorder client that keeps its two
// audio inputs frame by frame from a chosen frame on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct _jack_client;
struct _jack_port;

constexpr int JACK_TEST_RATE = 48000;
constexpr int JACK_TEST_PERIOD = 256;

// jackd --no-realtime -n <unique> -d dummy -r 48000 -p 256, ended with the object.
// With a client timeout (ms, jackd -t) the server runs synchronously (-S)
// and waits that long for each client: on a loaded machine a late client
// delays the cycle instead of missing it, so a recording holds every cycle
// as rendered.
class DummyJackServer {
 public:
  explicit DummyJackServer(int client_timeout_ms = 0);
  ~DummyJackServer();
  bool running() const { return pid_ > 0 && ready_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct ScheduledMidi {
  int64_t frame;  // from the rig's base frame
  std::vector<uint8_t> bytes;
};

class JackRig {
 public:
  // Clients "rig_sender" and "rig_recorder" on the named server.
  JackRig(const std::string& server, size_t record_frames);
  ~JackRig();
  bool ready() const { return sender_ && recorder_; }
  // Waits (up to 10 s) for a port of another client to appear.
  bool wait_for_port(const std::string& name);
  bool connect(const std::string& from, const std::string& to);
  // Sets the base frame (a cycle's first frame) a little ahead of now; the
  // events go out at base + frame.
  void start(std::vector<ScheduledMidi> events);
  // Waits until the recording holds record_frames frames (false on a time-out).
  bool wait_recorded(int seconds);
  // Left/right interleaved, as the 16-bit values the floats stand for.
  std::vector<int16_t> recording_s16() const;
  // Left/right interleaved, the floats as they came.
  std::vector<float> recording_f32() const;
  uint32_t base_frame() const { return uint32_t(base_.load()); }
  // Late cycles the server reported since the rig was made.
  uint32_t xruns() const { return xruns_.load(); }

 private:
  static int sender_process(uint32_t frames, void* self);
  static int recorder_process(uint32_t frames, void* self);
  _jack_client* sender_ = nullptr;
  _jack_client* recorder_ = nullptr;
  _jack_port* midi_out_ = nullptr;
  _jack_port* in_[2] = {};
  std::vector<ScheduledMidi> events_;
  size_t next_event_ = 0;
  std::atomic<int> start_requested_{0};  // start() asks the sender's next cycle to set the base
  std::atomic<int64_t> base_{-1};  // absolute frame; -1 until start
  std::vector<float> left_, right_;
  std::atomic<size_t> recorded_{0};
  std::atomic<uint32_t> xruns_{0};
};
