// The sound device output through a real sound server: a song recorded at the
// test sink is the WAVE render sample for sample, a jump drops what was
// queued, and bad conditions end the program promptly.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "engine/engine.h"
#include "output/output_internal.h"
#include "support/sound_check.h"
#include "support/test_support.h"

namespace {

constexpr int RATE = 44100;

// Where recording and reference agree, value for value, from their first sounds.
struct Alignment {
  size_t recording_start;  // first nonzero value of the recording
  size_t reference_start;  // first nonzero value of the reference
  size_t matching;         // values that agree from there on
};

Alignment align(const std::vector<int16_t>& recording, size_t from, const std::vector<int16_t>& reference,
                size_t reference_from) {
  Alignment a{first_sound(recording, from), first_sound(reference, reference_from), 0};
  a.recording_start -= a.recording_start % 2;  // whole frames
  a.reference_start -= a.reference_start % 2;
  while (a.recording_start + a.matching < recording.size() &&
         a.reference_start + a.matching < reference.size() &&
         recording[a.recording_start + a.matching] == reference[a.reference_start + a.matching])
    a.matching++;
  return a;
}

class DeviceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = patch_set_dir();
    if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
    if (const std::string why = sound_server_missing(); !why.empty()) GTEST_SKIP() << why;
    dir = make_temp_dir();
    song = dir + "/song.mid";
    write_test_song(song);
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::vector<int16_t> render_wave() {
    const RunResult run =
        run_quavelin({"-L", data, "-idq", "-Ow", "-s", "44100", "-o", dir + "/song.wav", song}, data);
    EXPECT_EQ(run.status, 0) << run.err;
    return read_raw_samples(dir + "/song.wav", 44);
  }

  std::string data, dir, song;
};

// Two processes that keep both cores busy while they live.
class BusyCores {
 public:
  explicit BusyCores(int count) {
    for (int i = 0; i < count; i++) pids_.push_back(spawn_program({"sh", "-c", "while :; do :; done"}));
  }
  ~BusyCores() {
    for (pid_t pid : pids_) end_program(pid);
  }

 private:
  std::vector<pid_t> pids_;
};

TEST_F(DeviceServerTest, ASongPlaysSampleForSampleInItsOwnLengthEvenWithBothCoresBusy) {
  const std::vector<int16_t> reference = render_wave();
  ASSERT_GT(reference.size(), size_t(20 * RATE * 2));
  const double song_ms = double(reference.size() / 2) * 1000.0 / RATE;

  for (int busy : {0, 2}) {
    SCOPED_TRACE(busy ? "both cores busy" : "idle machine");
    SinkRecorder recorder(dir + "/recording.raw");
    ASSERT_TRUE(recorder.running()) << "parec could not record the test sink";
    BusyCores load(busy);
    const double start = monotonic_ms();
    const RunResult run = run_quavelin({"-L", data, "-idq", "-Od", "-s", "44100", song}, data);
    const double wall_ms = monotonic_ms() - start;
    const std::vector<int16_t> recording = recorder.stop();
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    // No gap, no repeat, nothing missing at the end: the whole render, then silence.
    const Alignment a = align(recording, 0, reference, 0);
    EXPECT_EQ(a.reference_start + a.matching, reference.size())
        << "first difference at frame " << (a.reference_start + a.matching) / 2 << " of "
        << reference.size() / 2;
    EXPECT_EQ(first_sound(recording, a.recording_start + a.matching), recording.size())
        << "sound after the song's end";
    EXPECT_LE(wall_ms, song_ms + 1000) << "the song lasts " << song_ms << " ms";
    std::printf("[ figures ] %s: song %.0f ms, wall %.0f ms\n", busy ? "busy" : "idle", song_ms, wall_ms);
  }
}

TEST_F(DeviceServerTest, AJumpDropsTheQueuedAudioAtOnce) {
  // In this process: the recording interface sends the jump after 100 blocks.
  constexpr int BLOCKS_BEFORE_JUMP = 100;
  const int32_t target = 14 * RATE;
  auto play = [&](OutputMode* mode) {
    FreshSynth fresh;
    prepend_search_dir(&fresh.files, data.c_str());
    ASSERT_EQ(load_test_config(fresh.synth, "quavelin.cfg"), 0);
    fresh.settings.control_ratio = RATE / 1000;
    fresh.output.current_output = mode;
    mode->sample_rate = RATE;
    for (int i = 0; i < BLOCKS_BEFORE_JUMP; i++) recording_log.commands.push_back({CMD_NONE, 0});
    recording_log.commands.push_back({CMD_JUMP, target});
    ASSERT_EQ(mode->open(mode), 0) << recorded_text();
    play_one_file(fresh.engine, song.c_str());
    mode->close(mode);
  };

  // The reference: what the engine hands over, and where the jump came.
  play(&memory_output);
  std::vector<int16_t> reference(memory_log.values.size());
  to_s16(memory_log.values.data(), int32_t(memory_log.values.size()), reference.data());
  size_t values_before_jump = 0;
  for (size_t i = 0, block = 0; i < memory_log.calls.size() && memory_log.calls[i] != "discard"; i++)
    if (memory_log.calls[i] == "write") values_before_jump += size_t(memory_log.block_frames[block++]) * 2;
  ASSERT_EQ(memory_log.discards, 1);

  SinkRecorder recorder(dir + "/recording.raw");
  ASSERT_TRUE(recorder.running());
  play(&device_output);
  const std::vector<int16_t> recording = recorder.stop();
  reset_process_state();

  const Alignment before = align(recording, 0, reference, 0);
  const size_t heard_before = before.reference_start + before.matching;
  // 39 buffers were queued when the jump came: at least 30 of them never sounded.
  EXPECT_LE(heard_before + 30 * 2 * AUDIO_BLOCK_FRAMES, values_before_jump)
      << "heard " << heard_before / 2 << " frames of " << values_before_jump / 2 << " rendered";
  EXPECT_GT(heard_before, size_t(RATE));  // the song did play before the jump

  // Then the song from the jump's target on, whole, after at most a short pause.
  const Alignment after = align(recording, before.recording_start + before.matching, reference,
                                values_before_jump);
  EXPECT_EQ(after.reference_start + after.matching, reference.size());
  const size_t pause = (after.recording_start - (before.recording_start + before.matching)) -
                       (after.reference_start - values_before_jump);
  EXPECT_LT(pause / 2, size_t(RATE / 4)) << "silence between the two parts, frames";
}

}  // namespace

// ---- Bad conditions (no test server needed) ----

namespace {

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

struct BadDeviceCase {
  const char* label;
  std::vector<std::string> options;
  const char* server;  // PULSE_SERVER for the run, or null to leave it
  const char* device;  // the name the message gives
};

TEST(DeviceFailureTest, AnUnknownDeviceOrNoSoundServerEndsAtOnceWithStatusTwo) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  const std::string song = std::string(QUAVELIN_TEST_DATA) + "/smf_c_major_scale.mid";
  const BadDeviceCase cases[] = {
      {"unknown device", {"-o", "no_such_device"}, nullptr, "no_such_device"},
      {"no sound server", {}, "unix:/nonexistent/quavelin/native", "default"},
  };
  for (const BadDeviceCase& c : cases) {
    std::unique_ptr<ScopedEnvironment> server;
    if (c.server) server = std::make_unique<ScopedEnvironment>("PULSE_SERVER", c.server);
    std::vector<std::string> args = {"-L", data, "-id", "-Od"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(song);
    const double start = monotonic_ms();
    const RunResult run = run_quavelin(args, data);
    EXPECT_EQ(run.status, 2) << c.label << "\n" << run.out << run.err;
    const std::string all = run.out + run.err;
    EXPECT_NE(all.find(std::string("Sound device error: ") + c.device + ": "), std::string::npos)
        << c.label << "\n" << all;
    EXPECT_NE(all.find("Couldn't open ALSA sound device\n"), std::string::npos) << c.label << "\n" << all;
    EXPECT_LT(monotonic_ms() - start, 3000) << c.label;
  }
}

// A private sound server of its own, killed in the middle of a song.
TEST(DeviceFailureTest, TheSoundServerKilledMidSongEndsTheProgramWithStatusTwo) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pulseaudio";
  const std::string dir = make_temp_dir();
  write_test_song(dir + "/song.mid");
  const std::string script =
      "source '" QUAVELIN_SOURCE_DIR "/scripts/sound_server.sh'\n"
      "start_sound_server || exit 90\n"
      "pid=$(cat \"$SOUND_DIR/pulse/pid\")\n"
      "'" QUAVELIN_BINARY "' -L '" + data + "' -idv -Od -s 44100 '" + dir + "/song.mid' >'" + dir +
      "/out.txt' 2>&1 &\n"
      "player=$!\n"
      "sleep 4\n"
      "kill -9 \"$pid\"\n"
      "start=$(date +%s%N)\n"
      "wait \"$player\"; status=$?\n"
      "end=$(date +%s%N)\n"
      "echo \"$status $(( (end - start) / 1000000 ))\" >'" + dir + "/result.txt'\n"
      "stop_sound_server\n";
  write_file(dir + "/kill.sh", script);
  ASSERT_EQ(std::system(("bash '" + dir + "/kill.sh'").c_str()), 0) << read_file(dir + "/out.txt");
  int status = -1, ms = -1;
  ASSERT_EQ(std::sscanf(read_file(dir + "/result.txt").c_str(), "%d %d", &status, &ms), 2);
  const std::string out = read_file(dir + "/out.txt");
  // Not back within the limit: the message, and the song ends there as failed.
  EXPECT_EQ(status, 2) << out;
  EXPECT_GE(ms, DEVICE_LOSS_LIMIT_MS) << out;
  EXPECT_LT(ms, DEVICE_DRAIN_TIMEOUT_MS) << out;
  EXPECT_NE(out.find("Sound device error: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Playing time"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
