// The JACK rig: the dummy server, the sender and the recorder clients.
#include "jack_rig.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int BASE_LEAD_PERIODS = 4;  // the first event goes out this many periods after start()

jack_client_t* open_client(const std::string& server, const char* name) {
  jack_status_t status;
  return jack_client_open(name, jack_options_t(JackNoStartServer | JackServerName | JackUseExactName), &status,
                          server.c_str());
}

std::string unique_server_name() {
  static int count = 0;
  return "quavelin-test-" + std::to_string(getpid()) + "-" + std::to_string(count++);
}

}  // namespace

DummyJackServer::DummyJackServer(int client_timeout_ms) : name_(unique_server_name()) {
  const std::string rate = std::to_string(JACK_TEST_RATE), period = std::to_string(JACK_TEST_PERIOD);
  std::vector<std::string> words = {"jackd", "--no-realtime", "-n", name_};
  if (client_timeout_ms > 0) words.insert(words.end(), {"-S", "-t", std::to_string(client_timeout_ms)});
  words.insert(words.end(), {"-d", "dummy", "-r", rate, "-p", period});
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ <= 0) return;
  for (int i = 0; i < 100 && !ready_; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (jack_client_t* probe = open_client(name_, "rig_probe")) {
      jack_client_close(probe);
      ready_ = true;
    }
  }
}

DummyJackServer::~DummyJackServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

JackRig::JackRig(const std::string& server, size_t record_frames)
    : left_(record_frames), right_(record_frames) {
  sender_ = open_client(server, "rig_sender");
  recorder_ = open_client(server, "rig_recorder");
  if (!sender_ || !recorder_) return;
  midi_out_ = jack_port_register(sender_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  in_[0] = jack_port_register(recorder_, "in_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  in_[1] = jack_port_register(recorder_, "in_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(sender_, [](jack_nframes_t n, void* self) { return sender_process(n, self); }, this);
  jack_set_process_callback(recorder_, [](jack_nframes_t n, void* self) { return recorder_process(n, self); },
                            this);
  jack_set_xrun_callback(sender_, [](void* self) {
    static_cast<JackRig*>(self)->xruns_.fetch_add(1);
    return 0;
  }, this);
  jack_activate(sender_);
  jack_activate(recorder_);
}

JackRig::~JackRig() {
  if (sender_) jack_client_close(sender_);
  if (recorder_) jack_client_close(recorder_);
}

bool JackRig::wait_for_port(const std::string& name) {
  for (int i = 0; i < 1000; i++) {
    if (jack_port_by_name(sender_, name.c_str())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool JackRig::connect(const std::string& from, const std::string& to) {
  return jack_connect(sender_, from.c_str(), to.c_str()) == 0;
}

void JackRig::start(std::vector<ScheduledMidi> events) {
  events_ = std::move(events);
  next_event_ = 0;
  start_requested_.store(1);
}

int JackRig::sender_process(uint32_t frames, void* self) {
  auto* rig = static_cast<JackRig*>(self);
  void* buffer = jack_port_get_buffer(rig->midi_out_, frames);
  jack_midi_clear_buffer(buffer);
  // The base is a cycle's first frame: events at multiples of the period from
  // it fall on the period boundaries of every client.
  if (rig->start_requested_.exchange(0))
    rig->base_.store(int64_t(jack_last_frame_time(rig->sender_)) + BASE_LEAD_PERIODS * int64_t(frames));
  const int64_t base = rig->base_.load();
  if (base < 0) return 0;
  const int64_t cycle = int64_t(jack_last_frame_time(rig->sender_));
  while (rig->next_event_ < rig->events_.size()) {
    const ScheduledMidi& event = rig->events_[rig->next_event_];
    const int64_t offset = base + event.frame - cycle;
    if (offset >= int64_t(frames)) break;
    jack_midi_event_write(buffer, offset < 0 ? 0 : jack_nframes_t(offset), event.bytes.data(), event.bytes.size());
    rig->next_event_++;
  }
  return 0;
}

int JackRig::recorder_process(uint32_t frames, void* self) {
  auto* rig = static_cast<JackRig*>(self);
  const int64_t base = rig->base_.load();
  if (base < 0) return 0;
  const auto* left = static_cast<const float*>(jack_port_get_buffer(rig->in_[0], frames));
  const auto* right = static_cast<const float*>(jack_port_get_buffer(rig->in_[1], frames));
  const int64_t cycle = int64_t(jack_last_frame_time(rig->recorder_));
  size_t recorded = rig->recorded_.load();
  for (uint32_t i = 0; i < frames; i++) {
    const int64_t at = cycle + i - base;
    if (at < 0 || size_t(at) >= rig->left_.size()) continue;
    rig->left_[size_t(at)] = left[i];
    rig->right_[size_t(at)] = right[i];
    recorded = size_t(at) + 1;
  }
  rig->recorded_.store(recorded);
  return 0;
}

bool JackRig::wait_recorded(int seconds) {
  for (int i = 0; i < seconds * 100; i++) {
    if (recorded_.load() >= left_.size()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<int16_t> JackRig::recording_s16() const {
  std::vector<int16_t> values;
  for (size_t i = 0; i < left_.size(); i++) {
    values.push_back(int16_t(std::lrint(left_[i] * 32768.0f)));
    values.push_back(int16_t(std::lrint(right_[i] * 32768.0f)));
  }
  return values;
}

std::vector<float> JackRig::recording_f32() const {
  std::vector<float> values;
  for (size_t i = 0; i < left_.size(); i++) {
    values.push_back(left_[i]);
    values.push_back(right_[i]);
  }
  return values;
}
