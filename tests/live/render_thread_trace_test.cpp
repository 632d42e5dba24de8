// The program's render thread under strace: a drum-heavy live performance
// with -v, its notices printed, while the thread that renders (the main
// thread, with a file as the output) makes no lock wait, no allocation by
// mapping and no write but the output's between its first and last paced
// sleep; the notices' writes come from the status thread, which names
// itself. Skipped where strace cannot trace (ptrace refused); the counting
// program (test_render_calls) covers the same ground from the inside.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/patch_builder.h"
#include "support/sound_check.h"
#include "support/test_support.h"

namespace {

constexpr const char* STRACE = "/usr/bin/strace";
const std::string SNARE_NOTICE = "Strange: percussion instrument with 3 samples!";

// A looped, enveloped sine; the snare has three of them over key ranges.
PatchSampleFields looped_sine(int key_low, int key_high) {
  std::vector<int> wave;
  for (int i = 0; i < 200; i++) wave.push_back(int(9000 * std::sin(i * 2 * M_PI / 50)));
  PatchSampleFields sample = sample16(wave, 0, 200);
  sample.modes |= PSM_ENVELOPE;
  sample.env_rate = {60, 60, 60, 30, 30, 30};
  sample.key_low = key_low;
  sample.key_high = key_high;
  return sample;
}

std::string patch_of(int samples) {
  PatchFileFields patch;
  for (int i = 0; i < samples; i++) patch.samples.push_back(looped_sine(8176 + 400000 * i, 8176 + 400000 * (i + 1)));
  return build_patch(patch);
}

struct TraceLine {
  long tid;
  std::string call;  // the system call's name
  std::string text;  // the whole line
};

std::vector<TraceLine> read_trace(const std::string& path) {
  std::vector<TraceLine> lines;
  std::ifstream in(path);
  static const std::regex shape(R"(^(\d+)\s+([a-z_0-9]+)\()");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, shape)) lines.push_back({std::stol(m[1]), m[2], line});
  }
  return lines;
}

bool strace_can_trace() {
  if (!std::filesystem::exists(STRACE)) return false;
  const pid_t probe = spawn_program({STRACE, "-f", "-o", "/dev/null", "true"});
  return probe > 0 && wait_status(probe) == 0;
}

class RenderThreadTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (no strace, or ptrace is refused)";
    dir = make_temp_dir();
    write_file(dir + "/tone.pat", patch_of(1));
    write_file(dir + "/snare.pat", patch_of(3));
    write_file(dir + "/quavelin.cfg", "bank 0\n0 tone.pat\ndrumset 0\n36 tone.pat\n38 snare.pat\n");
    fifo = dir + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir, fifo;
};

TEST_F(RenderThreadTraceTest, DrumHeavyLivePerformanceWithVerboseNoticesLeavesTheRenderThreadQuiet) {
  const std::string trace = dir + "/trace.txt";
  const pid_t strace = spawn_program({STRACE, "-f", "-qq", "-y", "-s", "200", "-o", trace, "-e",
                                      "trace=write,writev,futex,mmap,munmap,mremap,brk,prctl,clock_nanosleep,"
                                      "nanosleep",
                                      QUAVELIN_BINARY, "-L", dir, "-idv", "--preload", "-Ow", "-s", "22050",
                                      "-o", "-", "--live", fifo},
                                     dir + "/out.wav");
  ASSERT_GT(strace, 0);
  const int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Three seconds: a kick and a three-sample snare every 20 ms, notes on channel 1.
  const auto start = std::chrono::steady_clock::now();
  constexpr int BEATS = 150;
  for (int i = 0; i < BEATS; i++) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
    const char note = char(48 + i % 12);
    const std::string bytes = {'\x99', '\x24', '\x64', '\x99', '\x26', char(0x40 + i % 60), '\x90', note, '\x50',
                               '\x80', char(note - 1), '\x00'};
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  close(fd);
  // A FIFO stays open while writers come and go: a stop ends the program,
  // strace's child.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ifstream children("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children");
  long traced = 0;
  ASSERT_TRUE(children >> traced) << "the traced program is gone";
  kill(pid_t(traced), SIGTERM);
  EXPECT_EQ(wait_status(strace), 0);

  const std::vector<TraceLine> lines = read_trace(trace);
  ASSERT_FALSE(lines.empty());
  const long main_tid = lines.front().tid;  // the program's pid: its main thread renders
  long status_tid = -1;
  for (const TraceLine& line : lines)
    if (line.call == "prctl" && line.text.find("\"live-status\"") != std::string::npos) status_tid = line.tid;
  EXPECT_GT(status_tid, 0) << "the status thread names itself";

  // The render loop on the main thread: from its first paced sleep to its last.
  size_t first = lines.size(), last = 0;
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].tid == main_tid && lines[i].call.find("nanosleep") != std::string::npos) {
      first = std::min(first, i);
      last = i;
    }
  ASSERT_LT(first, last) << "no paced render loop found in the trace";
  std::map<std::string, int> calls;
  std::vector<std::string> unexpected;
  for (size_t i = first; i <= last; i++) {
    const TraceLine& line = lines[i];
    if (line.tid != main_tid) continue;
    calls[line.call]++;
    const bool sleep = line.call.find("nanosleep") != std::string::npos;
    const bool output_write = line.call.rfind("write", 0) == 0 && line.text.find("out.wav>") != std::string::npos;
    if (!sleep && !output_write && unexpected.size() < 10) unexpected.push_back(line.text);
  }
  EXPECT_TRUE(unexpected.empty()) << "the render thread called:\n" << ::testing::PrintToString(unexpected);

  // With the samples on standard output the messages go to standard error,
  // unbuffered: a notice is one write, seen in the trace with its text.
  int notices = 0, notices_by_status = 0;
  for (const TraceLine& line : lines)
    if (line.call.rfind("write", 0) == 0 && line.text.find(SNARE_NOTICE) != std::string::npos) {
      notices++;
      if (line.tid == status_tid) notices_by_status++;
    }
  EXPECT_GT(notices, BEATS / 2) << "the notices are printed";
  EXPECT_GT(notices_by_status, BEATS / 2) << "the status thread prints them while playing";
  std::printf("render thread over %zu trace lines of its loop: ", last - first + 1);
  for (const auto& [call, n] : calls) std::printf("%s %d  ", call.c_str(), n);
  std::printf("\n%d snare notices printed, %d of them by the status thread\n", notices, notices_by_status);
}

}  // namespace
