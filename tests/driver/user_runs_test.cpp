// The program run as its users type it: rates in kHz, numbers with text after
// them, file renders with no window, Opus rates, titles, renders that fail
// before any audio, configuration loops, and a font that plays the patches
// that are missing.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "support/smf_builder.h"

namespace {

using UserRunTest = DriverTest;

// A song of one piano note.
std::string one_note_song() {
  return smf_file(0, 96, {smf_event(0, {0xC0, 0}) + smf_event(0, {0x90, 60, 100}) + smf_event(96, {0x80, 60, 0})});
}

// What a run printed, on either stream (the console prints to standard output
// while it is open, to standard error before).
std::string printed(const RunResult& run) { return run.out + run.err; }

uint32_t le32_at(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; i--) value = value << 8 | uint8_t(bytes[offset + size_t(i)]);
  return value;
}

constexpr size_t WAVE_RATE_OFFSET = 24;

struct RateCase {
  const char* text;
  uint32_t hertz;  // 0: refused
};

TEST_F(UserRunTest, RatesInHertzOrKilohertzAndNumbersWithTextAfterThemRefused) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  write_file(path("song.mid"), one_note_song());
  const RateCase cases[] = {
      {"44100", 44100}, {"44.1", 44100}, {"44k1", 44100}, {"44.1k", 44100}, {"22.05", 22050},
      {"48k", 48000},   {"8", 8000},     {"11.025", 11025}, {"44.1x", 0},   {"32x", 0},
      {"1e3", 0},       {"", 0},         {".5", 0},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove(path("out.wav"));
    const RunResult run = run_quavelin({"-L", data, "-s", c.text, "-Ow", "-o", path("out.wav"), path("song.mid")}, dir);
    if (c.hertz == 0) {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find("Resampling frequency must be between 4000 and 65000"), std::string::npos) << run.err;
      EXPECT_FALSE(std::filesystem::exists(path("out.wav")));
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(le32_at(read_file(path("out.wav")), WAVE_RATE_OFFSET), c.hertz);
  }
}

TEST_F(UserRunTest, NumberOptionsRefuseTextAfterTheirDigits) {
  write_file("quavelin.cfg", "");
  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"-p", "32x"}, "Polyphony must be between 1 and 48"},
      {{"-A", "70%"}, "Amplification must be between 1 and 800"},
      {{"-D", "10a"}, "Drum channel must be between 1 and 16"},
      {{"--jobs", "2b", "-Ow", "-o", "out"}, "Jobs must be between 1 and 64"},
      {{"-p", ""}, "Polyphony must be between 1 and 48"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("x.mid");
    const RunResult run = run_quavelin(args, dir);
    EXPECT_EQ(run.status, 1) << c.text;
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
  }
}

// With a display, a render to a file still plays in the terminal: the console
// prints "Playing", and no window waits for a button.
TEST_F(UserRunTest, AFileRenderPlaysInTheTerminalEvenWithADisplay) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  write_file(path("song.mid"), one_note_song());
  setenv("DISPLAY", ":97", 1);  // a display that is not there: the panel would say so
  const RunResult run = run_quavelin({"-L", data, "-Of", "-o", path("song.flac"), path("song.mid")}, dir);
  unsetenv("DISPLAY");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Playing " + path("song.mid")), std::string::npos) << run.out;
  EXPECT_GT(std::filesystem::file_size(path("song.flac")), 100u);
}

TEST_F(UserRunTest, OpusPlaysAt48000HzUnlessTold_AndRefusesOtherRatesBeforeMakingAFile) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  write_file(path("song.mid"), one_note_song());
  const RunResult plain = run_quavelin({"-L", data, "-Oo", "-o", path("a.opus"), path("song.mid")}, dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_GT(std::filesystem::file_size(path("a.opus")), 100u);

  const RunResult refused = run_quavelin({"-L", data, "-Oo", "-s", "44100", "-o", path("b.opus"), path("song.mid")}, dir);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(printed(refused).find("Ogg Opus takes 8000, 12000, 16000, 24000 or 48000 Hz, not 44100 Hz"),
            std::string::npos)
      << refused.out << refused.err;
  EXPECT_FALSE(std::filesystem::exists(path("b.opus")));
}

// A sequencer's default first-track name is no title: the file's name is.
TEST_F(UserRunTest, AGenericFirstTrackNameGivesTheFilesNameAsTitle) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  struct Case {
    const char* track_name;
    const char* title;
  } cases[] = {{"control track", "my_song"}, {"Untitled", "my_song"}, {"", "my_song"}, {"Maple Leaf", "Maple Leaf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.track_name);
    const std::string notes = smf_event(0, {0x90, 60, 100}) + smf_event(96, {0x80, 60, 0});
    write_file(path("my_song.mid"), smf_file(1, 96, {smf_meta(0, 0x03, c.track_name), notes}));
    const RunResult run = run_quavelin({"-L", data, "-Of", "-o", path("t.flac"), path("my_song.mid")}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string flac = read_file(path("t.flac"));
    EXPECT_NE(flac.find(std::string("title=") + c.title), std::string::npos);
  }
}

// No song could play: no file is left that looks like a render; a file some
// song played into stays.
TEST_F(UserRunTest, ARenderThatFailsBeforeAnyAudioLeavesNoFile) {
  write_file("quavelin.cfg", "");  // no instruments at all
  write_file(path("song.mid"), one_note_song());
  const RunResult failed = run_quavelin({"-Ow", "-o", path("out.wav"), path("song.mid")}, dir);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(printed(failed).find("No instruments could be loaded"), std::string::npos) << printed(failed);
  EXPECT_FALSE(std::filesystem::exists(path("out.wav")));

  const RunResult missing = run_quavelin({"-Or", "-o", path("out.raw"), path("nothing_here.mid")}, dir);
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(std::filesystem::exists(path("out.raw")));
}

TEST_F(UserRunTest, AConfigurationLoopAndALineTooLongAreErrorsOfTheirFileAndLine) {
  write_file(path("a.cfg"), "source b.cfg\n");
  write_file(path("b.cfg"), "\nsource a.cfg\n");
  write_file("quavelin.cfg", "");
  const RunResult loop = run_quavelin({"-c", "a.cfg", "x.mid"}, dir);
  EXPECT_EQ(loop.status, 1);
  EXPECT_NE(loop.err.find("b.cfg: line 2: Source loop in configuration files: a.cfg is already being read"), std::string::npos) << loop.err;

  write_file(path("long.cfg"), "bank 0 " + std::string(3000, 'x') + "\n");
  const RunResult long_line = run_quavelin({"-c", "long.cfg", "x.mid"}, dir);
  EXPECT_EQ(long_line.status, 1);
  EXPECT_NE(long_line.err.find("long.cfg: line 1: line too long"), std::string::npos) << long_line.err;
}

// A patch line whose file is not there leaves its program to the configured
// font; the song plays (status 0), one -v line says so.
TEST_F(UserRunTest, AConfiguredFontPlaysTheProgramsWhosePatchFilesAreMissing) {
  const char* font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  if (!std::filesystem::exists(font)) GTEST_SKIP() << font << " missing";
  write_file("quavelin.cfg", std::string("dir ") + dir + "/no_patches\nbank 0\n0 acpiano.pat\n25 nylongt.pat\n"
                                 "soundfont " + font + "\n");
  write_file(path("song.mid"), one_note_song());
  const RunResult run = run_quavelin({"-idv", "-Ow", "-o", path("out.wav"), path("song.mid")}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(printed(run).find(std::string("Instrument acpiano.pat (tone bank 0, program 0) can't be read: ") + font +
                         " plays it"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(printed(run).find("Couldn't load instrument"), std::string::npos) << printed(run);
  const std::string wave = read_file(path("out.wav"));
  ASSERT_GT(wave.size(), 44u);
  bool sounds = false;
  for (size_t i = 44; i + 1 < wave.size() && !sounds; i += 2) sounds = wave[i] != 0 || wave[i + 1] != 0;
  EXPECT_TRUE(sounds) << "the font's piano should play the note";
}

}  // namespace
