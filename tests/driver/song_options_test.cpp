// The song control options of the program: values out of range end it with
// status 1 and a message; within range the render follows them.
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "support/smf_builder.h"

namespace {

using SongOptionsTest = DriverTest;

// One refused command line: args holds only the options, as the test adds the song itself, and
// message is text that standard error must contain.
struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

// Takes WithParamInterface rather than TestWithParam because DriverTest already brings
// googletest's Test base, and a second one would make the class ambiguous.
class RefusedOptionTest : public DriverTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOptionTest, EndsWithStatusOneAndSaysWhy) {
  std::vector<std::string> args = GetParam().args;
  // No song.mid is written to the fresh directory, so the expected message has to come from
  // checking the options, not from reading a song.
  args.push_back("song.mid");
  const RunResult run = run_quavelin(args, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

const char* const TEMPO_RANGE = "Tempo factor must be between 0.25 and 4\n";
const char* const TRANSPOSE_RANGE = "Transposition must be between -24 and 24\n";
// The numeric rows lie just outside their ranges: 0.2 and 4.01 against 0.25 to 4, 25 and -25
// against 24 either way, 0 against 1. A tempo that is not a number gets the same message as one
// out of range.
INSTANTIATE_TEST_SUITE_P(
    SongOptions, RefusedOptionTest,
    ::testing::Values(RefusedCase{"TempoTooSlow", {"--tempo", "0.2"}, TEMPO_RANGE},
                      RefusedCase{"TempoTooFast", {"--tempo", "4.01"}, TEMPO_RANGE},
                      RefusedCase{"TempoNotANumber", {"--tempo", "fast"}, TEMPO_RANGE},
                      RefusedCase{"TransposeTooHigh", {"--transpose", "25"}, TRANSPOSE_RANGE},
                      RefusedCase{"TransposeTooLow", {"--transpose", "-25"}, TRANSPOSE_RANGE},
                      RefusedCase{"LoopNone", {"--loop", "0"}, "Loop count must be 1 or more\n"},
                      RefusedCase{"LoopStyleUnknown", {"--loop-style", "cc99"},
                                  "Loop style must be auto, markers, cc111, cc110, cc116, cc118 or none\n"}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

// A song of one note a second long at 120 beats a minute (96 ticks a quarter).
std::string one_second_song() {
  // The song sets no tempo, so the MIDI default of 120 beats a minute applies.
  return smf_file(0, 96, {smf_event(0, {0x90, 60, 100}) + smf_event(192, {0x80, 60, 0})});
}

long wave_frames(const std::string& path) {
  const std::string bytes = read_file(path);
  // Takes off the 44 header bytes and divides by 4, two 16-bit channels a frame: 264644 bytes give
  // 66150 frames. Testing the size first keeps the unsigned subtraction from wrapping on a shorter
  // file.
  return bytes.size() > 44 ? long(bytes.size() - 44) / 4 : 0;
}

TEST_F(SongOptionsTest, TempoFactorShortensTheRender) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "no patch set";
  write_file(path("song.mid"), one_second_song());
  const std::vector<std::string> common = {"-idq", "-Ow", "-s", "22050", "-c", data + "/quavelin.cfg"};
  std::vector<std::string> as_written = common, faster = common;
  as_written.insert(as_written.end(), {"-o", path("one.wav"), path("song.mid")});
  faster.insert(faster.end(), {"--tempo", "2", "-o", path("two.wav"), path("song.mid")});
  ASSERT_EQ(run_quavelin(as_written, data).status, 0);
  ASSERT_EQ(run_quavelin(faster, data).status, 0);
  // One second of song and two more seconds after its last event: 66150 frames.
  EXPECT_EQ(wave_frames(path("one.wav")), 22050 + 2 * 22050);
  // Only the song is halved, not the two seconds after it: 11025 + 44100 = 55125 frames.
  EXPECT_EQ(wave_frames(path("two.wav")), 22050 / 2 + 2 * 22050);
}

// The loop of a song with markers played twice: the second and a half
// between them once more.
TEST_F(SongOptionsTest, LoopPlaysTheMarkedSectionAgain) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "no patch set";
  // Times are steps from the previous event: loopStart falls at tick 0, the second note at 96,
  // loopEnd at 288 and both releases at 384.
  const std::string song = smf_file(0, 96, {smf_event(0, {0x90, 60, 100}) + smf_meta(0, 6, "loopStart") +
                                            smf_event(96, {0x90, 64, 100}) + smf_meta(192, 6, "loopEnd") +
                                            smf_event(96, {0x80, 60, 0}) + smf_event(0, {0x80, 64, 0})});
  write_file(path("song.mid"), song);
  const std::vector<std::string> common = {"-idq", "-Ow", "-s", "22050", "-c", data + "/quavelin.cfg"};
  std::vector<std::string> once = common, twice = common, controller = common;
  once.insert(once.end(), {"-o", path("once.wav"), path("song.mid")});
  twice.insert(twice.end(), {"--loop", "2", "-o", path("twice.wav"), path("song.mid")});
  // Asks for two passes too, but looks for controller 111 instead of markers, so the markers must
  // be ignored.
  controller.insert(controller.end(), {"--loop", "2", "--loop-style", "cc111", "-o", path("none.wav"), path("song.mid")});
  ASSERT_EQ(run_quavelin(once, data).status, 0);
  ASSERT_EQ(run_quavelin(twice, data).status, 0);
  ASSERT_EQ(run_quavelin(controller, data).status, 0);
  const long song_frames = 2 * 22050;  // 384 ticks at 120 beats a minute
  // Multiplying before dividing keeps the result exact: 66150 / 2 = 33075.
  const long loop_frames = 3 * 22050 / 2;  // 288 ticks
  EXPECT_EQ(wave_frames(path("once.wav")), song_frames + 2 * 22050);
  // The loop count is the total number of passes, so 2 adds the section once: 44100 + 33075 +
  // 44100 = 121275 frames.
  EXPECT_EQ(wave_frames(path("twice.wav")), song_frames + loop_frames + 2 * 22050);
  EXPECT_EQ(wave_frames(path("none.wav")), song_frames + 2 * 22050) << "the song has no 111";
}

}  // namespace
