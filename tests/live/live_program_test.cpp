// quavelin --live as a program fed through a FIFO: malformed and very dense
// streams never crash it, never stop its output and use at most one core;
// through the tests' sound server every note of a known performance sounds,
// in order, on time; options and their refusals.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/sound_check.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Finished {
  int status;
  double cpu_seconds;  // user + system time of the program
};

// Waits for the program and takes its CPU time.
Finished wait_with_usage(pid_t pid) {
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), cpu};
}

class LiveFifoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = patch_set_dir();
    if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
    dir = make_temp_dir();
    fifo = dir + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  pid_t start(std::vector<std::string> extra) {
    std::vector<std::string> args = {QUAVELIN_BINARY, "-L", data, "-idq", "--live", fifo};
    args.insert(args.end(), extra.begin(), extra.end());
    return spawn_program(args);
  }
  std::string data, dir, fifo;
};

// Writes chunks at a steady pace: each chunk is made when its time comes.
template <typename MakeChunk>
void write_paced(int fd, double seconds, int chunks_per_second, MakeChunk make_chunk) {
  const auto start = Clock::now();
  const int count = int(seconds * chunks_per_second);
  for (int i = 0; i < count; i++) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1000000 / chunks_per_second));
    const std::string chunk = make_chunk(i);
    if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) return;
  }
}

TEST_F(LiveFifoTest, MalformedAndDenseStreamsNeverStopTheOutputAndUseAtMostOneCore) {
  const std::string wave = dir + "/out.wav";
  const pid_t program = start({"-Ow", "-s", "44100", "-o", wave});
  ASSERT_GT(program, 0);
  const int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const auto start_time = Clock::now();
  std::mt19937 random(16);
  // Random bytes, SysEx without an end, real-time bytes inside messages.
  write_paced(fd, 2.0, 100, [&](int) {
    std::string chunk(64, '\0');
    for (char& c : chunk) c = char(random());
    return chunk;
  });
  write_paced(fd, 0.5, 100, [&](int i) {
    return i == 0 ? std::string("\xF0\x43\x10", 3) + std::string(61, '\x11') : std::string(64, '\x22');
  });
  write_paced(fd, 0.5, 100, [](int i) {
    const char note = char(40 + i % 40);
    return std::string{'\x90', '\xF8', note, '\xFE', '\x50', '\x80', note, '\xFA', '\x00'};
  });
  // 20,000 notes a second for 10 seconds: 200 note-on/off pairs every 10 ms.
  write_paced(fd, 10.0, 100, [](int i) {
    std::string chunk;
    for (int n = 0; n < 200; n++) {
      const char channel = char(n % 16);
      const char note = char(30 + (i + n) % 70);
      chunk += {char(0x90 | channel), note, '\x60', char(0x80 | channel), note, '\x00'};
    }
    return chunk;
  });
  close(fd);  // a FIFO stays open while writers come and go: a stop ends the program
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(program, SIGTERM);
  const Finished finished = wait_with_usage(program);
  const double wall = std::chrono::duration<double>(Clock::now() - start_time).count();
  EXPECT_EQ(finished.status, 0);
  EXPECT_LT(finished.cpu_seconds, wall) << "more than one core";
  // The output ran all along: about as many frames as seconds went by.
  const double written = double(std::filesystem::file_size(wave) - 44) / 4 / 44100;
  EXPECT_GT(written, 13.0 * 0.95);
  EXPECT_LT(written, wall + 4.0);
  std::printf("13 s of malformed and dense input: %.1f s written in %.1f s, %.2f s of CPU (%.0f%% of a core)\n",
              written, wall, finished.cpu_seconds, 100 * finished.cpu_seconds / wall);
}

// Onsets in a stereo recording, in ms: a 2 ms window at least eight times as
// loud (in energy) as the 30 ms before it, and clearly above silence; then
// none for 150 ms. A piano note starts that suddenly; its release, which
// overlaps the next note, never rises.
std::vector<double> find_onsets(const std::vector<int16_t>& stereo, int rate) {
  const size_t window = size_t(rate) / 500;
  std::vector<double> energy;
  for (size_t start = 0; start + window * 2 <= stereo.size(); start += window * 2) {
    double sum = 0;
    for (size_t i = start; i < start + window * 2; i++) sum += double(stereo[i]) * stereo[i];
    energy.push_back(sum);
  }
  constexpr size_t BEFORE = 15;  // windows: 30 ms
  constexpr size_t REST = 75;    // windows: 150 ms
  const double floor = 64.0 * 64.0 * double(window * 2);
  std::vector<double> onsets;
  for (size_t k = BEFORE; k < energy.size(); k++) {
    double prior = 0;
    for (size_t j = k - BEFORE; j < k; j++) prior += energy[j];
    prior /= BEFORE;
    if (energy[k] > floor && energy[k] > 8 * prior) {
      onsets.push_back(double(k * window) * 1000.0 / rate);
      k += REST;
    }
  }
  return onsets;
}

TEST_F(LiveFifoTest, PerformanceThroughTheSoundServerSoundsEveryNoteOnTime) {
  if (const std::string why = sound_server_missing(); !why.empty()) GTEST_SKIP() << why;
  const std::string recording = dir + "/sink.raw";
  SinkRecorder recorder(recording);
  ASSERT_TRUE(recorder.running());
  const pid_t program = start({"-s", "44100", "--period", "128"});
  ASSERT_GT(program, 0);
  const int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the device runs; the piano is loaded
  // Eight short notes, 250 ms apart, each after silence.
  constexpr int NOTES = 8;
  constexpr int SPACING_MS = 250;
  std::vector<double> sent_ms;
  const auto first = Clock::now();
  for (int i = 0; i < NOTES; i++) {
    std::this_thread::sleep_until(first + std::chrono::milliseconds(i * SPACING_MS));
    sent_ms.push_back(monotonic_ms());
    const char note = char(60 + i);
    const std::string on = {'\x90', note, '\x70'};
    ASSERT_EQ(write(fd, on.data(), 3), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::string off = {'\x80', note, '\x00'};
    ASSERT_EQ(write(fd, off.data(), 3), 3);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  close(fd);
  kill(program, SIGTERM);
  const Finished finished = wait_with_usage(program);
  EXPECT_EQ(finished.status, 0);
  const std::vector<int16_t> samples = recorder.stop();

  const std::vector<double> onset_ms = find_onsets(samples, 44100);
  ASSERT_EQ(onset_ms.size(), size_t(NOTES)) << "every note, once";
  // Against the first note, each later one is within 15 ms of its send time.
  double worst = 0;
  for (int i = 1; i < NOTES; i++) {
    const double sent = sent_ms[size_t(i)] - sent_ms[0];
    const double heard = onset_ms[size_t(i)] - onset_ms[0];
    EXPECT_NEAR(heard, sent, 15.0) << "note " << i;
    worst = std::max(worst, std::abs(heard - sent));
  }
  // Event to sound, every note: its onset in the recording, placed on the clock
  // by the recording's start, against its send time.
  std::vector<double> latency;
  for (int i = 0; i < NOTES; i++)
    latency.push_back(recorder.started_ms() + onset_ms[size_t(i)] - sent_ms[size_t(i)]);
  double sum = 0;
  for (double l : latency) sum += l;
  std::printf("ALSA device at --period 128 through the sound server: event to sound at the sink %.1f ms "
              "(%d notes, %.1f to %.1f ms); later onsets within %.1f ms of their send times\n",
              sum / NOTES, NOTES, *std::min_element(latency.begin(), latency.end()),
              *std::max_element(latency.begin(), latency.end()), worst);
}

TEST_F(LiveFifoTest, StopSignalEndsWithStatusZero) {
  const pid_t program = start({"-Ow", "-o", dir + "/out.wav"});
  ASSERT_GT(program, 0);
  const int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\x90\x3c\x64", 3), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(program, SIGINT);
  EXPECT_EQ(wait_with_usage(program).status, 0);
  close(fd);
  EXPECT_TRUE(std::filesystem::file_size(dir + "/out.wav") > 44 + 4 * 4410);
}

// The README's example: two writers one after the other, each closing the
// FIFO, and the program plays both notes and goes on until stopped, at
// 48000 Hz unless told otherwise.
TEST_F(LiveFifoTest, AFifoStaysOpenWhileWritersComeAndGo) {
  const std::string wave = dir + "/out.wav";
  const pid_t program = start({"-Ow", "-o", wave});
  ASSERT_GT(program, 0);
  for (const char* bytes : {"\x90\x3c\x64", "\x80\x3c\x00"}) {
    const int fd = open(fifo.c_str(), O_WRONLY);  // as printf's redirection does
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes, 3), 3);
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  int status = 0;
  EXPECT_EQ(waitpid(program, &status, WNOHANG), 0) << "the program ended when the first writer left";
  kill(program, SIGTERM);
  EXPECT_EQ(wait_with_usage(program).status, 0);
  const std::string file = read_file(wave);
  ASSERT_GT(file.size(), 44u);
  const auto rate = uint32_t(uint8_t(file[24])) | uint32_t(uint8_t(file[25])) << 8 | uint32_t(uint8_t(file[26])) << 16;
  EXPECT_EQ(rate, 48000u);
}

TEST(LiveOptionsTest, MissingSourceIsReportedWithItsOwnStatus) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  const RunResult run = run_quavelin({"-L", data, "-id", "-Ow", "-o", "/dev/null", "--live", "/nonexistent/midi"});
  EXPECT_EQ(run.status, 4);
  EXPECT_NE((run.out + run.err).find("/nonexistent/midi: No such file or directory"), std::string::npos)
      << run.out << run.err;
}

TEST(LiveOptionsTest, PeriodOutsideItsRangeIsRefused) {
  const RunResult run = run_quavelin({"-L", std::string(QUAVELIN_SOURCE_DIR) + "/data", "-idq", "--live",
                                      "--period", "8", "-"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Period must be between 16 and 2048"), std::string::npos) << run.err;
}

TEST(LiveOptionsTest, HelpNamesTheLiveOptions) {
  const RunResult run = run_quavelin({"-h"});
  for (const char* option : {"--live", "--connect C:P", "--preload", "--period n", "--no-connect", "-Oj     JACK audio"})
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

}  // namespace
