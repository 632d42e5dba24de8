// The built program with fonts: --soundfont and the configuration's
// soundfont directive, broken and missing fonts (a message naming the font,
// and the song still plays from the patch set: the render is the patches'
// own), the -idv loading line, the controllers and pressure a song carries
// only while a font is in use, and peak memory reading and loading Debian's
// fonts for a piano piece.
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "support/sf2_builder.h"
#include "support/smf_builder.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string data_dir = std::string(QUAVELIN_SOURCE_DIR) + "/data";

bool patch_set_present() { return fs::is_directory(data_dir + "/freepats/Tone_000"); }

class SoundFontCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!patch_set_present()) GTEST_SKIP() << "data/freepats missing";
    dir_ = make_temp_dir();
    // Piano: a C major triad, half a second.
    write_file(dir_ + "/piano.mid",
               smf_file(0, 96, {smf_event(0, {0xC0, 0}) + smf_event(0, {0x90, 60, 100}) +
                                    smf_event(0, {0x90, 64, 100}) + smf_event(96, {0x80, 60, 0}) +
                                    smf_event(0, {0x80, 64, 0}) + smf_end_of_track()}));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Renders piano.mid from data/ (its configuration and patch set) with the extra arguments.
  RunResult render(const std::vector<std::string>& extra, const std::string& out) {
    std::vector<std::string> args = {"-idvv", "-Ow", "-s", "22050", "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir_ + "/piano.mid");
    return run_quavelin(args, data_dir);
  }
  std::string dir_;
};

const char* const PATCH_LINE = "Loading instrument freepats/Tone_000/000_Acoustic_Grand_Piano.pat";

struct BrokenFile {
  const char* name;
  std::string (*bytes)();
  const char* reason;
};

std::string empty() { return ""; }
std::string truncated() { return sf2_file(sf2_small_font()).substr(0, 300); }
std::string huge_list() { return sf2_assemble(sf2_chunks(sf2_small_font()), {{"shdr", 0xfffffff0u}}); }
std::string odd_records() {
  auto chunks = sf2_chunks(sf2_small_font());
  chunks["shdr"].pop_back();
  return sf2_assemble(chunks);
}

const BrokenFile broken_files[] = {
    {"Empty", empty, "not a SoundFont"},
    {"Truncated", truncated, "file is truncated"},
    {"HugeListSize", huge_list, "chunk shdr in pdta is larger than what is left of it"},
    {"OddRecordSize", odd_records, "shdr size: expected a non-zero multiple of 46 bytes, found 137"},
};

class BrokenFontCliTest : public SoundFontCliTest,
                          public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(BrokenFontCliTest, SongPlaysFromThePatchSet) {
  const BrokenFile& b = GetParam();
  const std::string font = dir_ + "/broken.sf2";
  write_file(font, b.bytes());
  RunResult plain = render({}, dir_ + "/plain.wav");
  ASSERT_EQ(plain.status, 0) << plain.err;
  RunResult with_font = render({"--soundfont", font}, dir_ + "/font.wav");
  EXPECT_EQ(with_font.status, 0) << with_font.err;
  const std::string all = with_font.out + with_font.err;
  EXPECT_NE(all.find(font + ": " + b.reason), std::string::npos) << all;
  EXPECT_NE(all.find(PATCH_LINE), std::string::npos) << all;
  EXPECT_EQ(read_file(dir_ + "/font.wav"), read_file(dir_ + "/plain.wav"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenFontCliTest, ::testing::ValuesIn(broken_files),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SoundFontCliTest, CommandLineFontPlaysInsteadOfThePatch) {
  const std::string font = dir_ + "/small.sf2";
  write_file(font, sf2_file(sf2_small_font()));
  RunResult run = render({"--soundfont", font}, dir_ + "/out.wav");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string all = run.out + run.err;
  EXPECT_NE(all.find("Loading instrument " + font + ": Piano (bank 0, program 0)"),
            std::string::npos) << all;
  EXPECT_EQ(all.find(PATCH_LINE), std::string::npos) << all;
}

// The count of play list events in a -idvv run's messages, or -1.
int supported_events(const RunResult& run) {
  const std::string all = run.out + run.err;
  const size_t at = all.find(" supported events");
  if (at == std::string::npos) return -1;
  size_t start = at;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(all[start - 1]))) start--;
  return std::stoi(all.substr(start, at - start));
}

TEST_F(SoundFontCliTest, ModWheelAndPressureAreEventsOnlyWhileAFontIsInUse) {
  // The triad with the mod wheel, another controller no event carries and
  // channel pressure before it.
  write_file(dir_ + "/wheel.mid",
             smf_file(0, 96, {smf_event(0, {0xC0, 0}) + smf_event(0, {0xB0, 1, 127}) +
                                  smf_event(0, {0xB0, 16, 5}) + smf_event(0, {0xD0, 90}) +
                                  smf_event(0, {0x90, 60, 100}) + smf_event(0, {0x90, 64, 100}) +
                                  smf_event(96, {0x80, 60, 0}) + smf_event(0, {0x80, 64, 0}) +
                                  smf_end_of_track()}));
  const std::string font = dir_ + "/small.sf2";
  write_file(font, sf2_file(sf2_small_font()));
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"-idvv", "-Ow", "-o", dir_ + "/out.wav"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir_ + "/wheel.mid");
    return run_quavelin(args, data_dir);
  };
  const RunResult patches = run({});
  const RunResult with_font = run({"--soundfont", font});
  write_file(dir_ + "/broken.sf2", "");
  const RunResult broken_font = run({"--soundfont", dir_ + "/broken.sf2"});
  // PE_NONE, four notes and PE_END (program 0 is no change); a font adds the
  // three, which are otherwise passed over with a note at -idvv.
  EXPECT_EQ(supported_events(patches), 6) << patches.out << patches.err;
  EXPECT_EQ(supported_events(with_font), 9) << with_font.out << with_font.err;
  EXPECT_EQ(supported_events(broken_font), 6) << broken_font.out << broken_font.err;
  EXPECT_NE((patches.out + patches.err).find("(Control 1: 127)"), std::string::npos);
  EXPECT_EQ((with_font.out + with_font.err).find("(Control 1: 127)"), std::string::npos);
}

// A song for a font plays General MIDI's drums on channel 10 alone: note 37
// on channel 16 is the tone bank's program (the font's Piano), not the kit's
// note, unless -D names the channel.
struct DrumChannelCase {
  const char* name;
  std::vector<std::string> options;
  const char* loaded;      // the preset line expected
  const char* not_loaded;  // and the one that must not appear
};

const DrumChannelCase drum_channel_cases[] = {
    {"FontPlaysChannel16FromTheToneBank", {}, "Piano (bank 0, program 0)", "Kit"},
    {"DashDStillChooses", {"-D", "16"}, "Kit", "Piano (bank 0, program 0)"},
};

class DrumChannelCliTest : public SoundFontCliTest, public ::testing::WithParamInterface<DrumChannelCase> {};

TEST_P(DrumChannelCliTest, ChannelSixteenWithAFont) {
  const DrumChannelCase& c = GetParam();
  write_file(dir_ + "/sixteen.mid", smf_file(0, 96, {smf_event(0, {0x9F, 37, 100}) + smf_event(96, {0x8F, 37, 0}) +
                                                     smf_end_of_track()}));
  const std::string font = dir_ + "/small.sf2";
  write_file(font, sf2_file(sf2_small_font()));
  std::vector<std::string> args = {"-idvv", "-Ow", "-o", dir_ + "/out.wav", "--soundfont", font};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(dir_ + "/sixteen.mid");
  const RunResult run = run_quavelin(args, data_dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string all = run.out + run.err;
  EXPECT_NE(all.find(std::string(font) + ": " + c.loaded), std::string::npos) << all;
  EXPECT_EQ(all.find(std::string(font) + ": " + c.not_loaded), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(Cases, DrumChannelCliTest, ::testing::ValuesIn(drum_channel_cases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SoundFontCliTest, StereoSamplesWithoutPartnersAreCountedAtVerbose) {
  Sf2Font small = sf2_small_font();
  small.samples[0].type = 4;  // a left half whose link (0) names itself: read as mono
  small.samples[1].type = 2;  // a right half linked to sample 0, which does not link back
  small.samples[1].link = 0;
  const std::string font = dir_ + "/stereo.sf2";
  write_file(font, sf2_file(small));
  const RunResult run = render({"--soundfont", font}, dir_ + "/out.wav");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE((run.out + run.err).find("SoundFont " + font + ": stereo samples without a matching partner: 1"),
            std::string::npos) << run.out << run.err;
}

TEST_F(SoundFontCliTest, ConfiguredFontFillsOnlyWhatThePatchesLack) {
  const std::string font = dir_ + "/small.sf2";
  write_file(font, sf2_file(sf2_small_font()));
  write_file(dir_ + "/fonts.cfg", "soundfont " + font + "\n");
  RunResult run = render({"-c", dir_ + "/fonts.cfg"}, dir_ + "/out.wav");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string all = run.out + run.err;
  EXPECT_NE(all.find(PATCH_LINE), std::string::npos) << all;
  EXPECT_EQ(all.find("Loading instrument " + font), std::string::npos) << all;
}

TEST_F(SoundFontCliTest, MissingConfiguredFontIsANoteAtVerbose) {
  write_file(dir_ + "/fonts.cfg", "soundfont no_such_font.sf2\n");
  const std::string note = "SoundFont no_such_font.sf2 not found: its presets are not used";
  RunResult verbose = render({"-c", dir_ + "/fonts.cfg"}, dir_ + "/out.wav");
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_NE((verbose.out + verbose.err).find(note), std::string::npos) << verbose.out << verbose.err;
  RunResult quiet = run_quavelin({"-id", "-Ow", "-o", dir_ + "/q.wav", "-c", dir_ + "/fonts.cfg",
                                  dir_ + "/piano.mid"}, data_dir);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ((quiet.out + quiet.err).find(note), std::string::npos);
}

TEST_F(SoundFontCliTest, DirectiveNeedsOneFile) {
  write_file(dir_ + "/fonts.cfg", "soundfont\n");
  RunResult run = render({"-c", dir_ + "/fonts.cfg"}, dir_ + "/out.wav");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("fonts.cfg: line 1: Must specify exactly one SoundFont file"),
            std::string::npos) << run.err;
}

// ---- Peak memory with Debian's fonts ----

// Runs the program and returns its peak resident set in kB, or -1.
long peak_kb(const std::vector<std::string>& args, const std::string& directory) {
  std::vector<char*> argv;
  std::string binary = QUAVELIN_BINARY;
  argv.push_back(binary.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int failed = posix_spawn(&child, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  struct rusage usage = {};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss;
}

struct MemoryCase {
  const char* name;
  const char* font;
  long limit_kb;
};

// The limits: 40 MB with FluidR3_GM, 80 MB with MuseScore_General.sf3.
const MemoryCase memory_cases[] = {
    {"FluidR3", "/usr/share/sounds/sf2/FluidR3_GM.sf2", 40 * 1024},
    {"MuseScoreGeneral", "/usr/share/sounds/sf3/MuseScore_General.sf3", 80 * 1024},
};

class FontMemoryTest : public SoundFontCliTest, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(FontMemoryTest, PianoPieceStaysWithinTheLimit) {
  const MemoryCase& c = GetParam();
  if (!fs::exists(c.font)) GTEST_SKIP() << c.font << " is not installed";
  // A spawned child's peak starts from this process's own (the two share its
  // memory until the program is started): a test process that already grew past
  // the limit, running many tests, cannot measure it.
  struct rusage own = {};
  getrusage(RUSAGE_SELF, &own);
  if (own.ru_maxrss >= c.limit_kb) GTEST_SKIP() << "this process's own peak is " << own.ru_maxrss << " kB";
  long kb = peak_kb({"-id", "-Ow", "-s", "44100", "-o", dir_ + "/out.wav", "--soundfont", c.font,
                     "joplin_maple_leaf_rag.mid"}, data_dir);
  ASSERT_GT(kb, 0);
  std::printf("peak memory with %s: %ld kB\n", c.font, kb);
  EXPECT_LE(kb, c.limit_kb);
}

INSTANTIATE_TEST_SUITE_P(Fonts, FontMemoryTest, ::testing::ValuesIn(memory_cases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
