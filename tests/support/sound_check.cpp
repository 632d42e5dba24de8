// Test sound server helpers: recording with parec, spawning, a song.
#include "support/sound_check.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/smf_builder.h"
#include "support/test_support.h"

extern char** environ;

std::string test_sink() {
  const char* sink = std::getenv("QUAVELIN_TEST_SINK");
  return sink ? sink : "";
}

std::string sound_server_missing() {
  if (test_sink().empty()) return "no test sound server (scripts/test starts one)";
  if (!std::getenv("QUAVELIN_SOUND_SCRIPT")) return "";
  const int answered = std::system("bash -c 'source \"$QUAVELIN_SOUND_SCRIPT\" && ensure_sound_server'");
  if (answered == 0) return "";
  return "the test sound server has gone and could not be started again (see its daemon.log)";
}

pid_t spawn_program(const std::vector<std::string>& argv, const std::string& out_path) {
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (auto& w : words) pointers.push_back(w.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int failure = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failure == 0 ? pid : -1;
}

void end_program(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
}

namespace {
off_t file_size(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}
}  // namespace

SinkRecorder::SinkRecorder(const std::string& path) : path_(path) {
  pid_ = spawn_program({"parec", "-d", test_sink() + ".monitor", "--raw", "--format=s16le",
                        "--rate=44100", "--channels=2", "--latency-msec=10"},
                       path);
  if (pid_ <= 0) return;
  // The null sink's monitor gives silence all the time: the recording runs
  // once bytes arrive.
  const double give_up = monotonic_ms() + 5000;
  while (file_size(path_) == 0 && monotonic_ms() < give_up) usleep(1000);
  started_ms_ = monotonic_ms();
  if (file_size(path_) == 0) {
    end_program(pid_);
    pid_ = -1;
  }
}

SinkRecorder::~SinkRecorder() { end_program(pid_); }

std::vector<int16_t> SinkRecorder::stop() {
  usleep(300000);  // what the sink played last reaches the monitor
  end_program(pid_);
  pid_ = -1;
  return read_raw_samples(path_);
}

std::vector<int16_t> read_raw_samples(const std::string& path, size_t skip_bytes) {
  const std::string bytes = read_file(path);
  std::vector<int16_t> samples;
  if (bytes.size() <= skip_bytes) return samples;
  samples.resize((bytes.size() - skip_bytes) / 2);
  for (size_t i = 0; i < samples.size(); i++) {
    const auto low = uint8_t(bytes[skip_bytes + 2 * i]), high = uint8_t(bytes[skip_bytes + 2 * i + 1]);
    samples[i] = int16_t(uint16_t(low | high << 8));
  }
  return samples;
}

size_t first_sound(const std::vector<int16_t>& samples, size_t from) {
  while (from < samples.size() && samples[from] == 0) from++;
  return from;
}

void write_test_song(const std::string& path) {
  // 120 beats a minute, 96 ticks a beat: a sixteenth is 24 ticks, 0.125 s.
  constexpr int SIXTEENTH = 24;
  constexpr int BARS = 10;  // 2 s each
  std::string piano = smf_event(0, {0xC0, 0});
  std::string bass = smf_event(0, {0xC1, 32});
  std::string drums;
  const int chords[4][4] = {{60, 64, 67, 72}, {57, 60, 64, 69}, {53, 57, 60, 65}, {55, 59, 62, 67}};
  for (int bar = 0; bar < BARS; bar++) {
    const int* chord = chords[bar % 4];
    bass += smf_event(0, {0x91, chord[0] - 24, 100}) + smf_event(16 * SIXTEENTH - 4, {0x81, chord[0] - 24, 0}) +
            smf_event(4, {0xB1, 7, 100});
    for (int step = 0; step < 16; step++) {
      const int note = chord[step % 4] + (step / 8) * 12;
      piano += smf_event(0, {0x90, note, 70 + (step % 4) * 10}) + smf_event(SIXTEENTH, {0x80, note, 0});
      drums += smf_event(0, {0x99, step % 4 == 0 ? 36 : 42, step % 4 == 0 ? 110 : 60}) +
               smf_event(SIXTEENTH, {0x89, step % 4 == 0 ? 36 : 42, 0});
    }
  }
  write_file(path, smf_file(1, 96, {smf_tempo(0, 500000), piano, bass, drums}));
}

double monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}
