// --jobs: songs rendered side by side by synthesizers of their own, each file
// the same as the song rendered alone.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"

namespace {

using BatchTest = DriverTest;

const std::vector<std::string> SONGS = {"smf_c_major_scale", "gm_freedoom_e1m1", "smf_bank_select",
                                        "smf_gm_percussion_all", "smf_tempo_changes_small"};

std::string song_path(const std::string& name) {
  return std::string(QUAVELIN_SOURCE_DIR) + "/tests/data/" + name + ".mid";
}

// Every song into DIR/NAME.wav, three at a time, and each alone into its own
// file: byte for byte the same, whichever job took it after whichever song.
TEST_F(BatchTest, EachSongsFileIsTheSongRenderedAlone) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  std::filesystem::create_directory(path("jobs"));
  std::vector<std::string> args = {"-L", data, "-Ow", "-s", "44100", "--jobs", "3", "-o", path("jobs")};
  for (const std::string& song : SONGS) args.push_back(song_path(song));
  const RunResult batch = run_quavelin(args, dir);
  ASSERT_EQ(batch.status, 0) << batch.err;
  // Each song's messages come out together on standard output, as one
  // song's do: its first line, then its own.
  for (const std::string& song : SONGS) {
    const size_t first = batch.out.find("MIDI file: " + song_path(song));
    ASSERT_NE(first, std::string::npos) << song;
    const size_t next = batch.out.find("MIDI file: ", first + 1);
    const size_t end = batch.out.find("Notes lost totally", first);
    EXPECT_LT(end, next) << song << "'s messages were split:\n" << batch.out;
  }
  for (const std::string& song : SONGS) {
    const std::string alone = path(song + "_alone.wav");
    const RunResult run = run_quavelin({"-L", data, "-Ow", "-s", "44100", "-o", alone, song_path(song)}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(path("jobs/" + song + ".wav")), read_file(alone)) << song;
  }
}

// The compressed file modes too: each job writes through its own copy of the
// mode's record, and the Ogg streams' serial numbers come from the file's and
// the song's names, so each file is byte for byte the song rendered alone
// into a file of the same name.
struct CompressedBatchCase {
  const char* name;
  const char* mode;
  const char* extension;
};

void PrintTo(const CompressedBatchCase& c, std::ostream* out) { *out << c.name; }

class CompressedBatchTest : public DriverTest, public ::testing::WithParamInterface<CompressedBatchCase> {};

TEST_P(CompressedBatchTest, EachSongsFileIsTheSongRenderedAlone) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  const CompressedBatchCase& c = GetParam();
  const std::vector<std::string> songs = {"smf_c_major_scale", "smf_bank_select", "smf_tempo_changes_small"};
  std::filesystem::create_directory(path("jobs"));
  std::filesystem::create_directory(path("alone"));
  std::vector<std::string> args = {"-L", data, c.mode, "-s", "48000", "--jobs", "2", "-o", path("jobs")};
  for (const std::string& song : songs) args.push_back(song_path(song));
  const RunResult batch = run_quavelin(args, dir);
  ASSERT_EQ(batch.status, 0) << batch.err;
  for (const std::string& song : songs) {
    const std::string alone = path("alone/" + song + c.extension);
    const RunResult run = run_quavelin({"-L", data, c.mode, "-s", "48000", "-o", alone, song_path(song)}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string file = read_file(path("jobs/" + song + c.extension));
    EXPECT_GT(file.size(), 1000u) << song;
    EXPECT_TRUE(file == read_file(alone)) << song;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CompressedBatchTest,
                         ::testing::Values(CompressedBatchCase{"flac", "-Of", ".flac"},
                                           CompressedBatchCase{"vorbis", "-Ov", ".ogg"},
                                           CompressedBatchCase{"opus", "-Oo", ".opus"}),
                         [](const ::testing::TestParamInfo<CompressedBatchCase>& tested) {
                           return std::string(tested.param.name);
                         });

// The statuses of one song at a time: a song that cannot be read, or that no
// instrument plays, makes it 1 and leaves no file; --jobs needs a file mode
// and a directory.
TEST_F(BatchTest, StatusesAndRefusals) {
  write_file("quavelin.cfg", "");
  std::filesystem::create_directory(path("out"));
  const RunResult missing = run_quavelin(
      {"-Or", "--jobs", "2", "-o", path("out"), song_path("smf_c_major_scale"), "gone.mid"}, dir);
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(path("out/smf_c_major_scale.raw")));  // no instrument plays it
  EXPECT_FALSE(std::filesystem::exists(path("out/gone.raw")));

  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"-Ow", "--jobs", "2", "x.mid"},
       "--jobs needs a file mode (-Ow, -Or, -Of, -Ov, -Oo) and -o naming a directory\n"},
      {{"-Od", "--jobs", "2", "-o", "out", "x.mid"}, "--jobs needs a file mode (-Ow, -Or, -Of, -Ov, -Oo) and -o naming a directory\n"},
      {{"-Ow", "--jobs", "0", "-o", "out", "x.mid"}, "Jobs must be between 1 and 64\n"},
  };
  for (const Case& c : cases) {
    const RunResult run = run_quavelin(c.args, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
  }
}

// Two songs of one name from two folders: the second becomes NAME-2 and the
// message says so; the directory -o names is made with the folders above it;
// a progress line per song and a summary go to standard output; no .part
// file is left behind.
TEST_F(BatchTest, NamesNeverCollideAndTheDirectoryIsMade) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  std::filesystem::create_directories(path("a"));
  std::filesystem::create_directories(path("b"));
  std::filesystem::copy_file(song_path("smf_c_major_scale"), path("a/song.mid"));
  std::filesystem::copy_file(song_path("smf_bank_select"), path("b/song.mid"));
  const RunResult batch = run_quavelin(
      {"-L", data, "-Ow", "-s", "44100", "--jobs", "2", "-o", path("made/deeper"), path("a/song.mid"), path("b/song.mid")},
      dir);
  ASSERT_EQ(batch.status, 0) << batch.out << batch.err;
  EXPECT_NE((batch.out + batch.err).find(path("b/song.mid") + ": written as song-2.wav (an earlier song has its name)"),
            std::string::npos)
      << batch.out << batch.err;
  EXPECT_NE(batch.out.find("[1/2] " + path("a/song.mid")), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("[2/2] " + path("b/song.mid")), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("Rendered 2 of 2 songs (0 failed) in "), std::string::npos) << batch.out;
  for (const auto& [song, file] : {std::pair{"a/song.mid", "song.wav"}, std::pair{"b/song.mid", "song-2.wav"}}) {
    const RunResult alone = run_quavelin({"-L", data, "-Ow", "-s", "44100", "-o", path("alone.wav"), path(song)}, dir);
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(read_file(path(std::string("made/deeper/") + file)) == read_file(path("alone.wav"))) << file;
  }
  for (const auto& entry : std::filesystem::directory_iterator(path("made/deeper")))
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

// A song that fails leaves neither its file nor its .part; a broken file's
// repeated problem is said once, with how many more came.
TEST_F(BatchTest, AFailedSongLeavesNothingAndARepeatedProblemIsSaidOnce) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  write_file(path("broken.mid"), "MThd\0\0\0\6\0\1\0\1\0\x60MTrk\0\0\0\x40\x00\x90");
  const RunResult batch = run_quavelin({"-L", data, "-Ow", "--jobs", "2", "-o", path("out"), path("broken.mid"),
                                        std::string(QUAVELIN_SOURCE_DIR) + "/tests/data/smf_illegal_sys_status.mid"},
                                       dir);
  EXPECT_EQ(batch.status, 1) << batch.out << batch.err;
  EXPECT_FALSE(std::filesystem::exists(path("out/broken.wav")));
  EXPECT_FALSE(std::filesystem::exists(path("out/broken.wav.part")));
  EXPECT_TRUE(std::filesystem::exists(path("out/smf_illegal_sys_status.wav")));
  const std::string printed = batch.out + batch.err;
  const size_t first = printed.find("*** Can't happen");
  ASSERT_NE(first, std::string::npos) << printed;
  EXPECT_EQ(printed.find("*** Can't happen", first + 1), std::string::npos) << printed;
  EXPECT_NE(printed.find("more like it)", first), std::string::npos) << printed;
  EXPECT_NE(batch.out.find("Rendered 1 of 2 songs (1 failed)"), std::string::npos) << batch.out;
}

// -o naming a file, not a folder: nothing is rendered.
TEST_F(BatchTest, AFileWhereTheDirectoryShouldBeIsRefused) {
  write_file("quavelin.cfg", "");
  write_file(path("taken"), "x");
  const RunResult batch = run_quavelin({"-Ow", "--jobs", "2", "-o", path("taken"), song_path("smf_c_major_scale")}, dir);
  EXPECT_EQ(batch.status, 2);
  EXPECT_NE(batch.err.find(path("taken") + ": Not a directory"), std::string::npos) << batch.err;
}

}  // namespace
