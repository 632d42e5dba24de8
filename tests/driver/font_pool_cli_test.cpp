// The built program's SoundFont voice pool on whole songs: an orchestral
// score and a pedalled piano piece with a layered font (four voices a piano
// note) cut no note at the default pool, and a pool of the fewest voices does;
// and the interpolation methods chosen by option and by configuration.
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string data_dir = std::string(QUAVELIN_SOURCE_DIR) + "/data";
const char* const MUSESCORE_GENERAL = "/usr/share/sounds/sf3/MuseScore_General.sf3";

struct PoolCase {
  const char* name;
  const char* song;
  // An entry starting with '@' names a file in the test's temporary directory, whose path is not
  // yet known when this table is built.
  std::vector<std::string> options;
  bool cuts;  // whether notes are cut
};

// The four Grieg rows play the same song and differ only in how the pool size is set. In the last
// one the file asks for 16 voices and the option for 256, and no cut notes are expected, so the
// option has to win.
const PoolCase pool_cases[] = {
    {"SymphonyAtTheDefaultPool", "beethoven_sym5_mvt1.mid", {}, false},
    {"PedalledPianoAtTheDefaultPool", "grieg_mountain_king.mid", {}, false},
    {"PedalledPianoInTheSmallestPool", "grieg_mountain_king.mid", {"--font-voices", "16"}, true},
    {"PoolFromTheConfiguration", "grieg_mountain_king.mid", {"-c", "@small_pool.cfg"}, true},
    {"OptionWinsOverTheConfiguration", "grieg_mountain_king.mid",
     {"-c", "@small_pool.cfg", "--font-voices", "256"}, false},
};

class FontPoolCliTest : public ::testing::TestWithParam<PoolCase> {
 protected:
  // Both checks come before the directory is made: GTEST_SKIP returns from SetUp, dir_ stays empty
  // and TearDown has nothing to remove.
  void SetUp() override {
    if (!fs::is_directory(data_dir + "/freepats/Tone_000")) GTEST_SKIP() << "data/freepats missing";
    if (!fs::exists(MUSESCORE_GENERAL)) GTEST_SKIP() << MUSESCORE_GENERAL << " is not installed";
    dir_ = make_temp_dir();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_P(FontPoolCliTest, ReportsNotesCut) {
  const PoolCase& c = GetParam();
  std::vector<std::string> args = {"-idv", "-Ow", "-s", "22050", "-o", dir_ + "/out.wav", "--soundfont",
                                   MUSESCORE_GENERAL};
  // Written for every case, but used only by those whose options name @small_pool.cfg.
  write_file(dir_ + "/small_pool.cfg", "font-voices 16\n");
  // "@small_pool.cfg" becomes dir_ + "/small_pool.cfg", while "-c" or "256" passes through
  // unchanged.
  for (const std::string& option : c.options) args.push_back(option[0] == '@' ? dir_ + "/" + option.substr(1) : option);
  args.push_back(std::string(QUAVELIN_TEST_DATA) + "/" + c.song);
  const RunResult run = run_quavelin(args, data_dir);
  ASSERT_EQ(run.status, 0) << run.err;
  // Expected even with 16 voices: a small pool may cut notes, but must not lose one totally.
  EXPECT_NE(run.out.find("Notes lost totally: 0\n"), std::string::npos) << run.out;
  // The space before the 0 and the newline after it make only a count of exactly 0 match, not 10
  // or 05.
  const bool none_cut = run.out.find("Notes cut: 0\n") != std::string::npos;
  EXPECT_EQ(none_cut, !c.cuts) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Songs, FontPoolCliTest, ::testing::ValuesIn(pool_cases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace

namespace {

const char* const TIM_GM = "/usr/share/sounds/sf2/TimGM6mb.sf2";

class InterpolationCliTest : public ::testing::Test {
 protected:
  // Skips before making the directory, as the pool tests do, so a skipped test leaves nothing
  // behind.
  void SetUp() override {
    if (!fs::is_directory(data_dir + "/freepats/Tone_000")) GTEST_SKIP() << "data/freepats missing";
    if (!fs::exists(TIM_GM)) GTEST_SKIP() << TIM_GM << " is not installed";
    dir_ = make_temp_dir();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The song's render with the extra options, or "" when the program failed.
  std::string render(const std::vector<std::string>& extra) {
    // Each call overwrites the same file, so a render is handed back as its bytes, header
    // included, and can be compared with later ones.
    const std::string out = dir_ + "/out.wav";
    std::vector<std::string> args = {"-id", "-Ow", "-o", out, "--soundfont", TIM_GM};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(std::string(QUAVELIN_TEST_DATA) + "/smf_karaoke_lyrics.mid");
    const RunResult run = run_quavelin(args, data_dir);
    return run.status == 0 ? read_file(out) : "";
  }
  std::string dir_;
};

TEST_F(InterpolationCliTest, EachMethodRendersItsOwnAndTheConfigurationNamesThem) {
  const std::string plain = render({}), linear = render({"--interpolation", "linear"});
  const std::string cubic = render({"--interpolation", "cubic"}), sinc = render({"--interpolation", "sinc"});
  // Must hold before the comparisons: failed renders all give "", and two of them would count as
  // equal.
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(linear, plain);  // linear is the default
  EXPECT_NE(cubic, plain);
  EXPECT_NE(sinc, plain);
  EXPECT_NE(sinc, cubic);
  // The method may change sample values but not the length of the render. A failed cubic render,
  // being "", differs from plain above but is caught here.
  EXPECT_EQ(cubic.size(), plain.size());
  write_file(dir_ + "/sinc.cfg", "interpolation sinc\n");
  // Byte equality with the render made by option shows that the configuration selects the same
  // method.
  EXPECT_EQ(render({"-c", dir_ + "/sinc.cfg"}), sinc);
  EXPECT_EQ(render({"-c", dir_ + "/sinc.cfg", "--interpolation", "linear"}), plain);  // the option wins
}

TEST_F(InterpolationCliTest, UnknownMethodIsRefused) {
  // No font is given, so the name has to be refused even when the song would play from patches
  // alone.
  const RunResult run = run_quavelin({"-id", "-Ow", "-o", dir_ + "/out.wav", "--interpolation", "quadratic",
                                      std::string(QUAVELIN_TEST_DATA) + "/smf_karaoke_lyrics.mid"},
                                     data_dir);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("Interpolation must be linear, cubic or sinc"), std::string::npos) << run.err;
}

}  // namespace
