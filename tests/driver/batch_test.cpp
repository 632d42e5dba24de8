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
  // Each song's messages come out together: its first line, then its own.
  for (const std::string& song : SONGS) {
    const size_t first = batch.err.find("MIDI file: " + song_path(song));
    ASSERT_NE(first, std::string::npos) << song;
    const size_t next = batch.err.find("MIDI file: ", first + 1);
    const size_t end = batch.err.find("Notes lost totally", first);
    EXPECT_LT(end, next) << song << "'s messages were split:\n" << batch.err;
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

// The statuses of one song at a time: a song that cannot be read makes it 1
// (and leaves no file); --jobs needs a file mode and a directory.
TEST_F(BatchTest, StatusesAndRefusals) {
  write_file("quavelin.cfg", "");
  std::filesystem::create_directory(path("out"));
  const RunResult missing = run_quavelin(
      {"-Or", "--jobs", "2", "-o", path("out"), song_path("smf_c_major_scale"), "gone.mid"}, dir);
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_TRUE(std::filesystem::exists(path("out/smf_c_major_scale.raw")));
  EXPECT_FALSE(std::filesystem::exists(path("out/gone.raw")));

  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"-Ow", "--jobs", "2", "-o", "no_such_dir", "x.mid"},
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

}  // namespace
