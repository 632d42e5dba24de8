// Configuration files: directives, program lines and their options, errors
// with line numbers, long lines, nesting and compressed files.
#include <cstring>

#include "driver/driver.h"
#include "driver/driver_fixture.h"
#include "instruments/instruments.h"

namespace {

using ConfigTest = DriverTest;

struct LoadResult {
  int status;
  std::string err;
};

// Writes the file t.cfg and loads it into the synthesizer.
LoadResult load_text(Synth* synth, const std::string& text) {
  write_file("t.cfg", text);
  LoadResult result{0, ""};
  result.err = stderr_of([&] {
    ConfigLoad load{synth_settings_of(synth), synth_files_of(synth), synth_banks_of(synth)};
    result.status = load_config(load, "t.cfg");
    EXPECT_EQ(load.depth, 0);  // every sourced file gave its level back
  });
  return result;
}

// Slot fields in the order note, amp, pan, loop, env, tail.
std::vector<int32_t> options_of(const BankEntry& slot) {
  return {slot.opt_note, slot.opt_amp, slot.opt_pan, slot.opt_loop, slot.opt_env, slot.opt_tail};
}

std::vector<std::string> search_directories(const FileState& files) {
  std::vector<std::string> directories;
  for (SearchPathEntry* entry = files.search_path; entry; entry = entry->next)
    directories.push_back(entry->directory);
  return directories;
}

const std::vector<int32_t> NONE = {-1, -1, -1, -1, -1, -1};

TEST_F(ConfigTest, ProgramLineOptions) {
  struct Case {
    const char* options;
    std::vector<int32_t> stored;  // note, amp, pan, loop, env, tail
    const char* error;            // after "t.cfg: line 2: ", or "" when accepted
  };
  const char* pan_error = "panning must be left, right, center, or between -100 and 100\n";
  const char* amp_error = "amplification must be between 0 and 800\n";
  const char* note_error = "note must be between 0 and 127\n";
  const Case cases[] = {
      {"", NONE, ""},
      {"pan=center", {-1, -1, 64, -1, -1, -1}, ""},
      {"pan=left", {-1, -1, 0, -1, -1, -1}, ""},
      {"pan=right", {-1, -1, 127, -1, -1, -1}, ""},
      {"pan=0", {-1, -1, 63, -1, -1, -1}, ""},
      {"pan=-100", {-1, -1, 0, -1, -1, -1}, ""},
      {"pan=100", {-1, -1, 127, -1, -1, -1}, ""},
      {"pan=50", {-1, -1, 95, -1, -1, -1}, ""},
      {"pan=-1", {-1, -1, 63, -1, -1, -1}, ""},
      {"pan=101", NONE, pan_error},
      {"pan=-101", NONE, pan_error},
      {"pan=abc", NONE, pan_error},
      {"pan=Left", NONE, pan_error},
      {"amp=800", {-1, 800, -1, -1, -1, -1}, ""},
      {"amp=0", {-1, 0, -1, -1, -1, -1}, ""},
      {"amp=12x", {-1, 12, -1, -1, -1, -1}, ""},
      {"amp=801", NONE, amp_error},
      {"amp=-1", NONE, amp_error},
      {"amp=", NONE, amp_error},
      {"amp=99999999999999999999", NONE, amp_error},
      {"note=127", {127, -1, -1, -1, -1, -1}, ""},
      {"note=0", {0, -1, -1, -1, -1, -1}, ""},
      {"note=128", NONE, note_error},
      {"note=x", NONE, note_error},
      {"keep=env", {-1, -1, -1, -1, 0, -1}, ""},
      {"keep=loop", {-1, -1, -1, 0, -1, -1}, ""},
      {"keep=tail", NONE, "keep must be env or loop\n"},
      {"strip=env", {-1, -1, -1, -1, 1, -1}, ""},
      {"strip=loop", {-1, -1, -1, 1, -1, -1}, ""},
      {"strip=tail", {-1, -1, -1, -1, -1, 1}, ""},
      {"strip=all", NONE, "strip must be env, loop, or tail\n"},
      {"keep=env strip=env", {-1, -1, -1, -1, 1, -1}, ""},
      {"strip=env keep=env", {-1, -1, -1, -1, 0, -1}, ""},
      {"amp=10 amp=20", {-1, 20, -1, -1, -1, -1}, ""},
      {"note=36 pan=left amp=50 strip=tail keep=loop", {36, 50, 0, 0, -1, 1}, ""},
      {"amp=50 foo", {-1, 50, -1, -1, -1, -1}, "bad patch option foo\n"},
      {"# comment", NONE, "bad patch option #\n"},
      {"volume=3", NONE, "bad patch option volume\n"},
      {"pan=left=right", NONE, pan_error},
      // Twelve words: the last two are never looked at.
      {"amp=1 amp=2 amp=3 amp=4 amp=5 amp=6 amp=7 amp=8 bad bad", {-1, 8, -1, -1, -1, -1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    clear_bank_tables(banks);
    LoadResult result = load_text(synth, std::string("bank 0\n5 a.pat ") + c.options + "\n");
    bool accepted = *c.error == '\0';
    EXPECT_EQ(result.status, accepted ? 0 : -2);
    EXPECT_EQ(result.err, accepted ? "" : std::string("t.cfg: line 2: ") + c.error);
    const BankEntry& slot = banks.tone_bank_list[0]->entry[5];
    ASSERT_NE(slot.patch_name, nullptr);  // stored before the options are read
    EXPECT_STREQ(slot.patch_name, "a.pat");
    EXPECT_EQ(options_of(slot), c.stored);
    EXPECT_EQ(slot.loaded_instrument, nullptr);
  }
}

TEST_F(ConfigTest, LineErrorsNameFileAndLine) {
  struct Case {
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {"bank 0\n0\n", "t.cfg: line 2: syntax error\n"},
      {"bank 0\nx a.pat\n", "t.cfg: line 2: syntax error\n"},
      {"bank 0\n-1 a.pat\n", "t.cfg: line 2: syntax error\n"},
      {"banks 3\n", "t.cfg: line 1: syntax error\n"},
      {"Bank 3\n", "t.cfg: line 1: syntax error\n"},
      {"bank 0\n128 a.pat\n", "t.cfg: line 2: Program must be between 0 and 127\n"},
      {"0 piano.pat\n", "t.cfg: line 1: Must specify tone bank or drum set before assignment\n"},
      {"bank 128\n", "t.cfg: line 1: Tone bank must be between 0 and 127\n"},
      {"bank -1\n", "t.cfg: line 1: Tone bank must be between 0 and 127\n"},
      {"bank\n", "t.cfg: line 1: No bank number given\n"},
      {"drumset 200\n", "t.cfg: line 1: Drum set must be between 0 and 127\n"},
      {"drumset\n", "t.cfg: line 1: No drum set number given\n"},
      {"dir\n", "t.cfg: line 1: No directory given\n"},
      {"source\n", "t.cfg: line 1: No file name given\n"},
      {"default\n", "t.cfg: line 1: Must specify exactly one patch name\n"},
      {"default a.pat b.pat\n", "t.cfg: line 1: Must specify exactly one patch name\n"},
      {"\n# comment\n\n   \t\nbogus\n", "t.cfg: line 5: syntax error\n"},
      {"bank 0\r\n0 a.pat\r\nbogus\r\n", "t.cfg: line 3: syntax error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    clear_bank_tables(banks);
    LoadResult result = load_text(synth, c.text);
    EXPECT_EQ(result.status, -2);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(ConfigTest, ErrorStopsTheFileButKeepsEarlierLines) {
  LoadResult result = load_text(synth, "bank 0\n0 a.pat\nbogus\n1 b.pat\n");
  EXPECT_EQ(result.status, -2);
  EXPECT_STREQ(banks.tone_bank_list[0]->entry[0].patch_name, "a.pat");
  EXPECT_EQ(banks.tone_bank_list[0]->entry[1].patch_name, nullptr);
}

TEST_F(ConfigTest, BanksAndDrumSets) {
  LoadResult result = load_text(synth, 
      "bank 3\n0 piano.pat\n"
      "drumset 0\n35 kick.pat note=36 pan=left\n"
      "bank x\n1 organ.pat\n"          // no number reads as bank 0
      "drumset 9 extra words\n2 d.pat\n"
      "bank 3\n0 again.pat amp=5\n0 last.pat\n");  // a slot's old name is replaced
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_NE(banks.tone_bank_list[3], nullptr);
  EXPECT_STREQ(banks.tone_bank_list[3]->entry[0].patch_name, "last.pat");
  EXPECT_EQ(options_of(banks.tone_bank_list[3]->entry[0]), NONE);
  const BankEntry& kick = banks.drum_set_list[0]->entry[35];
  EXPECT_STREQ(kick.patch_name, "kick.pat");
  EXPECT_EQ(options_of(kick), (std::vector<int32_t>{36, -1, 0, -1, -1, -1}));
  EXPECT_STREQ(banks.tone_bank_list[0]->entry[1].patch_name, "organ.pat");
  ASSERT_NE(banks.drum_set_list[9], nullptr);
  EXPECT_STREQ(banks.drum_set_list[9]->entry[2].patch_name, "d.pat");
  EXPECT_EQ(banks.drum_set_list[9]->entry[3].patch_name, nullptr);  // new tables start empty
  EXPECT_EQ(banks.tone_bank_list[9], nullptr);
  EXPECT_EQ(banks.drum_set_list[3], nullptr);
}

TEST_F(ConfigTest, DirectoriesAndDefaultPatch) {
  std::string long_name(300, 'q');
  LoadResult result = load_text(synth, "dir /a /b\ndir /c\ndefault x.pat\ndefault " + long_name + "\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(search_directories(files),
            (std::vector<std::string>{"/c", "/b", "/a", QUAVELIN_DATA_DIR}));
  EXPECT_EQ(std::string(settings.default_patch_file), long_name.substr(0, 255));
}

TEST_F(ConfigTest, WordsAndIgnoredLines) {
  LoadResult result = load_text(synth, 
      "# a comment\n"
      "\x16 a line that is not read\n"
      "\xa0\x1a bank\xa0" "4\x1a\n"                // 0xA0 and 0x1A separate words
      "0\tname#with#hash.pat\r\n"                 // '#' inside a word is ordinary
      "#bank 5\n");
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_NE(banks.tone_bank_list[4], nullptr);
  EXPECT_STREQ(banks.tone_bank_list[4]->entry[0].patch_name, "name#with#hash.pat");
  EXPECT_EQ(banks.tone_bank_list[5], nullptr);
}

// A line longer than 1023 bytes is reported as the line it is and skipped
// whole; the lines after it keep their numbers and are read, and the reading
// fails at its end (the program's status 1).
TEST_F(ConfigTest, LongLinesAreSkippedWhole) {
  const std::string long_comment = "#" + std::string(100000, 'a') + "\n";
  LoadResult skipped = load_text(synth, long_comment + "bank 5\n");
  EXPECT_EQ(skipped.status, -2);
  EXPECT_EQ(skipped.err, "t.cfg: line 1: line too long\n");
  EXPECT_NE(banks.tone_bank_list[5], nullptr);

  clear_bank_tables(banks);
  // 1023 bytes and the line feed: one byte too many.
  LoadResult just_over = load_text(synth, "#" + std::string(1022, 'a') + "\nzzz\n");
  EXPECT_EQ(just_over.err, "t.cfg: line 1: line too long\nt.cfg: line 2: syntax error\n");

  clear_bank_tables(banks);
  std::string fits = "#" + std::string(1021, 'a') + "\n";  // 1023 bytes with its line feed
  LoadResult whole = load_text(synth, fits + "zzz\n");
  EXPECT_EQ(whole.err, "t.cfg: line 2: syntax error\n");

  clear_bank_tables(banks);
  // The last line, without a line feed, fills the buffer exactly.
  LoadResult last = load_text(synth, "bank 6" + std::string(1017, ' '));
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.err, "");
  EXPECT_NE(banks.tone_bank_list[6], nullptr);
}

TEST_F(ConfigTest, SourcedFilesHaveTheirOwnTable) {
  write_file("sub.cfg", "bank 3\n0 y.pat\n");
  write_file("orphan.cfg", "0 z.pat\n");
  LoadResult result = load_text(synth, 
      "bank 2\nsource sub.cfg orphan.cfg missing.cfg\n1 x.pat\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "orphan.cfg: line 1: Must specify tone bank or drum set before assignment\n");
  EXPECT_TRUE(has_message("missing.cfg: No such file or directory"));
  EXPECT_STREQ(banks.tone_bank_list[3]->entry[0].patch_name, "y.pat");
  EXPECT_STREQ(banks.tone_bank_list[2]->entry[1].patch_name, "x.pat");
}

// A file that sources itself (twice) is refused at each such line, once per
// line with the file and line that closes the loop, and read once: not 2^50
// times; the reading fails at its end.
TEST_F(ConfigTest, AFileAlreadyBeingReadIsNotReadAgain) {
  std::string self = path("self.cfg");
  write_file(self, "source " + self + "\nsource " + self + "\ndir /level\n");
  int status = 0;
  ConfigLoad load{&settings, &files, &banks};
  std::string err = stderr_of([&] { status = load_config(load, self.c_str()); });
  EXPECT_EQ(load.depth, 0);
  EXPECT_EQ(status, -2);
  const std::string refusal = "Source loop in configuration files: " + self + " is already being read\n";
  EXPECT_EQ(err, self + ": line 1: " + refusal + self + ": line 2: " + refusal);
  EXPECT_EQ(search_directories(files).size(), 2u);

  // Further down the chain, under another name: a.cfg -> b.cfg -> ./a.cfg.
  write_file(path("a.cfg"), "source " + path("b.cfg") + "\n");
  write_file(path("b.cfg"), "source " + path("./a.cfg") + "\n");
  err = stderr_of([&] { status = load_test_config(synth, path("a.cfg").c_str()); });
  EXPECT_EQ(status, -2);
  EXPECT_EQ(err, path("b.cfg") + ": line 1: Source loop in configuration files: " + path("./a.cfg") +
                     " is already being read\n");

  // The same file sourced twice one after the other is no loop: read twice.
  write_file(path("leaf.cfg"), "dir /leaf\n");
  write_file(path("twice.cfg"), "source " + path("leaf.cfg") + "\nsource " + path("leaf.cfg") + "\n");
  err = stderr_of([&] { status = load_test_config(synth, path("twice.cfg").c_str()); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(count_messages("Trying to open " + path("leaf.cfg")), 2);
}

// A chain of distinct files deeper than 50 is still cut, with one warning
// naming the file and line where it was cut; the reading fails.
TEST_F(ConfigTest, SourceChainDeeperThanFiftyIsRefused) {
  for (int i = 0; i < 60; i++)
    write_file(path("c" + std::to_string(i) + ".cfg"), "source " + path("c" + std::to_string(i + 1) + ".cfg") + "\n");
  int status = 0;
  std::string err = stderr_of([&] { status = load_test_config(synth, path("c0.cfg").c_str()); });
  EXPECT_EQ(status, -2);
  EXPECT_EQ(err, path("c50.cfg") + ": line 1: Probable source loop in configuration files\n");
}

TEST_F(ConfigTest, GzipCompressedFileIsRead) {
  ASSERT_TRUE(write_gzip_file(path("c.cfg.gz"), "bank 6\n0 piano.pat amp=90\n"));
  int status = 0;
  std::string err = stderr_of([&] { status = load_test_config(synth, "c.cfg.gz"); });
  EXPECT_EQ(status, 0) << err;
  ASSERT_NE(banks.tone_bank_list[6], nullptr);
  EXPECT_STREQ(banks.tone_bank_list[6]->entry[0].patch_name, "piano.pat");
  EXPECT_EQ(banks.tone_bank_list[6]->entry[0].opt_amp, 90);
}

TEST_F(ConfigTest, OpenAndReadFailures) {
  int status = 0;
  std::string err = stderr_of([&] { status = load_test_config(synth, "missing.cfg"); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(has_message("missing.cfg: No such file or directory"));

  err = stderr_of([&] { status = load_test_config(synth, "/proc/self/mem"); });
  EXPECT_EQ(status, -2);
  EXPECT_EQ(err, "Can't read /proc/self/mem: Input/output error\n");
}

}  // namespace
