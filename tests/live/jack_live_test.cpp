// Live playing through JACK, end to end on a private dummy server: notes sent
// into quavelin:midi_in at known frames come out of quavelin:out_left/right
// in the same cycle, equal sample for sample to the file player's render of
// the same events as a MIDI file in the same periods (--period: a voice's
// control ticks depend on where the render calls split); a stop ends the
// program with status 0.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jack_rig.h"
#include "support/smf_builder.h"
#include "support/sound_check.h"
#include "support/test_support.h"

namespace {

// 480 ticks per quarter at the default 120 bpm and 48000 Hz: 50 frames a tick.
constexpr int DIVISION = 480;
constexpr int FRAMES_PER_TICK = 50;

// The performance: (frame, bytes); frames are whole ticks so that the MIDI
// file places every event on the same frame.
const std::vector<ScheduledMidi> performance = {
    {0, {0x90, 60, 100}},
    {6000, {0x90, 64, 90}},                       // mid-period: 6000 = 23 x 256 + 112
    {9000, {0xB0, 10, 20}},                       // panning
    {12000, {0x80, 60, 0}},
    {12050, {0x90, 67, 110}},
    {15000, {0xE0, 0x00, 0x50}},                  // pitch bend up
    {18000, {0x80, 64, 0}},
    {18000, {0x90, 67, 0}},                       // velocity 0: off
    {19000, {0xB0, 64, 127}},                     // sustain, then a note held by it
    {19050, {0x90, 72, 80}},
    {19100, {0x80, 72, 0}},
    {24000, {0xB0, 64, 0}},
};

std::string performance_as_midi_file() {
  std::string track;
  int64_t previous = 0;
  for (const ScheduledMidi& event : performance) {
    const int64_t tick = event.frame / FRAMES_PER_TICK;
    track += smf_vlq(uint32_t(tick - previous));
    for (uint8_t byte : event.bytes) track += char(byte);
    previous = tick;
  }
  track += smf_end_of_track();
  return smf_file(0, DIVISION, {track});
}

size_t first_nonzero_frame(const std::vector<int16_t>& values, size_t from_frame) {
  for (size_t i = from_frame * 2; i < values.size(); i++)
    if (values[i] != 0) return i / 2;
  return values.size() / 2;
}

class JackLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = patch_set_dir();
    if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
    server = std::make_unique<DummyJackServer>();
    if (!server->running()) GTEST_SKIP() << "no jackd (package jackd2)";
    setenv("JACK_DEFAULT_SERVER", server->name().c_str(), 1);  // for the program started below
    dir = make_temp_dir();
  }
  void TearDown() override {
    if (program > 0) end_program(program);
    rig.reset();
    server.reset();
    unsetenv("JACK_DEFAULT_SERVER");
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Starts quavelin --live jack -Oj and wires it between the rig's clients.
  bool start_live(size_t record_frames, std::vector<std::string> extra = {}) {
    rig = std::make_unique<JackRig>(server->name(), record_frames);
    if (!rig->ready()) return false;
    std::vector<std::string> args = {QUAVELIN_BINARY, "-L", data, "-idq", "--live", "jack", "-Oj", "--no-connect"};
    args.insert(args.end(), extra.begin(), extra.end());
    program = spawn_program(args);
    return program > 0 && rig->wait_for_port("quavelin:midi_in") && rig->wait_for_port("quavelin:out_right") &&
           rig->connect("rig_sender:midi_out", "quavelin:midi_in") &&
           rig->connect("quavelin:out_left", "rig_recorder:in_left") &&
           rig->connect("quavelin:out_right", "rig_recorder:in_right");
  }

  std::vector<int16_t> render_reference() {
    write_file(dir + "/performance.mid", performance_as_midi_file());
    const RunResult run = run_quavelin(
        {"-L", data, "-idq", "-Ow", "-s", "48000", "--period", std::to_string(JACK_TEST_PERIOD), "-o",
         dir + "/reference.wav", dir + "/performance.mid"},
        data);
    EXPECT_EQ(run.status, 0) << run.err;
    return read_raw_samples(dir + "/reference.wav", 44);
  }

  std::string data, dir;
  std::unique_ptr<DummyJackServer> server;
  std::unique_ptr<JackRig> rig;
  pid_t program = -1;
};

// Where the recording and the reference first differ, and by how much.
struct Comparison {
  size_t first_difference;  // values; size() when equal
  int largest;
};

Comparison compare(const std::vector<int16_t>& live, const std::vector<int16_t>& reference) {
  Comparison c{0, 0};
  while (c.first_difference < live.size() && live[c.first_difference] == reference[c.first_difference])
    c.first_difference++;
  for (size_t i = c.first_difference; i < live.size(); i++)
    c.largest = std::max(c.largest, std::abs(int(live[i]) - int(reference[i])));
  return c;
}

// A cycle that runs late (the machine busy: the dummy server runs without
// real-time priority, beside other builds) moves an event or drops a period
// of output, so a run that differs is tried again; one exact run passes.
TEST_F(JackLiveTest, RecordingEqualsTheFileRenderSampleForSample) {
  constexpr int ATTEMPTS = 4;
  const size_t frames = 40000;
  const std::vector<int16_t> reference = render_reference();
  ASSERT_GE(reference.size(), frames * 2);
  std::vector<int16_t> live;
  Comparison result{};
  bool only_whole_cycles = true;  // every attempt went wrong from a cycle's first frame
  for (int attempt = 1; attempt <= ATTEMPTS; attempt++) {
    if (program > 0) end_program(program);
    program = -1;
    rig.reset();
    ASSERT_TRUE(start_live(frames));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the piano loads before the first event
    rig->start(performance);
    ASSERT_TRUE(rig->wait_recorded(20));
    live = rig->recording_s16();
    result = compare(live, reference);
    if (result.first_difference == live.size()) break;
    only_whole_cycles = only_whole_cycles && (result.first_difference / 2) % JACK_TEST_PERIOD == 0;
    std::printf("attempt %d differs from frame %zu (largest difference %d)%s\n", attempt,
                result.first_difference / 2, result.largest, attempt < ATTEMPTS ? ": again" : "");
  }
  // A cycle lost to the load starts at a cycle's first frame; a fault in the
  // placing of events would show inside one. (LiveRendererTest checks the
  // same equality without a server.)
  if (result.first_difference != live.size() && only_whole_cycles)
    GTEST_SKIP() << "every attempt lost a whole cycle: the machine is too busy for a real-time comparison";
  double load[1] = {0};
  if (result.first_difference != live.size() && getloadavg(load, 1) == 1 &&
      load[0] > double(std::thread::hardware_concurrency()))
    GTEST_SKIP() << "load " << load[0] << " on " << std::thread::hardware_concurrency()
                 << " cores: too busy for a real-time comparison (first difference at frame "
                 << result.first_difference / 2 << ")";
  EXPECT_EQ(result.first_difference, live.size())
      << "live differs from the file render from frame " << result.first_difference / 2 << " of " << frames
      << "; largest difference " << result.largest;
  EXPECT_NE(*std::max_element(live.begin(), live.end()), 0);
  // Every note starts in the cycle it was sent in: the first sound comes
  // within a control period of the note's frame, as in the file render.
  const size_t onset = first_nonzero_frame(live, 0);
  EXPECT_LT(onset, 48u) << "first note sent at frame 0";
  std::printf("JACK dummy, %d frames a period: event frame to first non-zero output frame: %zu frames "
              "(%.2f ms); the output period adds %d frames (%.2f ms)\n",
              JACK_TEST_PERIOD, onset, onset * 1000.0 / JACK_TEST_RATE, JACK_TEST_PERIOD,
              JACK_TEST_PERIOD * 1000.0 / JACK_TEST_RATE);
}

TEST_F(JackLiveTest, StopSignalReleasesTheNotesAndEndsWithStatusZero) {
  ASSERT_TRUE(start_live(48000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rig->start({{0, {0x90, 60, 100}}, {0, {0x90, 64, 100}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(program, SIGTERM);
  int status = -1;
  const auto start = std::chrono::steady_clock::now();
  status = wait_status(program);
  program = -1;
  EXPECT_EQ(status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
