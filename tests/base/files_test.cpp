// File access: search order, joined names, decompressor pipes, skipping and
// the guarded allocator.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>

#include "base/sample_memory.h"
#include "driver/driver.h"
#include "driver/driver_fixture.h"
#include "output/output.h"
#include "ui/ui.h"

namespace {

using FilesTest = DriverTest;

// Everything the stream gives until its end.
std::string read_all(InputStream* stream) {
  std::string bytes;
  char chunk[4096];
  size_t got;
  while ((got = read_input(stream, chunk, sizeof chunk)) > 0) bytes.append(chunk, got);
  return bytes;
}

std::vector<std::string> tried_names() {
  std::vector<std::string> names;
  for (const auto& text : messages_starting_with("Trying to open "))
    names.push_back(text.substr(std::strlen("Trying to open ")));
  return names;
}

std::vector<std::string> error_texts() {
  std::vector<std::string> texts;
  for (const auto& m : recording_log.messages)
    if (m.type == MSG_ERROR) texts.push_back(m.text);
  return texts;
}

std::string some_bytes(size_t count) {
  std::string bytes;
  for (size_t i = 0; i < count; i++) bytes.push_back(char('a' + i * 7 % 26));
  return bytes;
}

// ---- Search order and names ----

TEST_F(FilesTest, RelativeNameTriedAsGivenThenNewestDirectoryFirst) {
  prepend_search_dir(&files, "a");
  prepend_search_dir(&files, "b");
  EXPECT_EQ(locate_and_open(&files, "missing.cfg", 1, 2), nullptr);
  EXPECT_EQ(tried_names(),
            (std::vector<std::string>{"missing.cfg", "b/missing.cfg", "a/missing.cfg",
                                      QUAVELIN_DATA_DIR "/missing.cfg"}));
  EXPECT_EQ(error_texts(), std::vector<std::string>{"missing.cfg: No such file or directory"});
  EXPECT_STREQ(files.last_opened_name, "");
}

TEST_F(FilesTest, AbsoluteNameTriedOnlyAsGiven) {
  prepend_search_dir(&files, "a");
  EXPECT_EQ(locate_and_open(&files, "/nowhere/x.pat", 1, 2), nullptr);
  EXPECT_EQ(tried_names(), std::vector<std::string>{"/nowhere/x.pat"});
}

TEST_F(FilesTest, DirectoryAndNameJoinedWithOneSlash) {
  struct Case {
    const char* directory;
    const char* joined;
  };
  const Case cases[] = {
      {"lib", "lib/p.pat"},
      {"lib/", "lib/p.pat"},
      {"/", "/p.pat"},
      {"", "p.pat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    reset_search_path(&files);
    recording_log.messages.clear();
    prepend_search_dir(&files, c.directory);
    locate_and_open(&files, "p.pat", 1, 0);
    ASSERT_GE(tried_names().size(), 2u);
    EXPECT_EQ(tried_names()[1], c.joined);
  }
}

TEST_F(FilesTest, FoundAlongThePathKeepsTheJoinedName) {
  std::filesystem::create_directory("lib");
  write_file("lib/p.pat", "patch");
  prepend_search_dir(&files, "elsewhere");
  prepend_search_dir(&files, "lib/");
  InputStream* stream = locate_and_open(&files, "p.pat", 1, 2);
  ASSERT_NE(stream, nullptr);
  EXPECT_STREQ(files.last_opened_name, "lib/p.pat");
  EXPECT_EQ(read_all(stream), "patch");
  close_input(stream);
  EXPECT_EQ(error_texts(), std::vector<std::string>{});
}

TEST_F(FilesTest, NoiseLevelsForAFileMissingEverywhere) {
  struct Case {
    int noise;
    size_t errors;
  };
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}}) {
    SCOPED_TRACE(c.noise);
    recording_log.messages.clear();
    EXPECT_EQ(locate_and_open(&files, "gone.pat", 1, c.noise), nullptr);
    EXPECT_EQ(error_texts().size(), c.errors);
  }
}

// a/p.pat exists but cannot be read as a file; b/p.pat is fine.
TEST_F(FilesTest, UnreadableFileStopsTheSearchUnlessSilent) {
  std::filesystem::create_directories("a/p.pat");
  std::filesystem::create_directory("b");
  write_file("b/p.pat", "good");
  prepend_search_dir(&files, "b");
  prepend_search_dir(&files, "a");

  EXPECT_EQ(locate_and_open(&files, "p.pat", 1, 1), nullptr);
  EXPECT_EQ(error_texts(), std::vector<std::string>{"a/p.pat: Is a directory"});
  EXPECT_EQ(tried_names().back(), "a/p.pat");

  recording_log.messages.clear();
  InputStream* stream = locate_and_open(&files, "p.pat", 1, 0);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(read_all(stream), "good");
  close_input(stream);
}

TEST_F(FilesTest, NamelessFileIsRefused) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    recording_log.messages.clear();
    EXPECT_EQ(locate_and_open(&files, name, 1, 0), nullptr);
    EXPECT_EQ(error_texts(), std::vector<std::string>{"Attempted to open nameless file."});
  }
}

// last_opened_name holds 1023 characters: longer names are never tried cut.
TEST_F(FilesTest, NamesThatDoNotFitAreSkippedNotCut) {
  std::string long_directory;  // 1017 characters in parts the system accepts
  for (int i = 0; i < 10; i++) long_directory += std::string(99, 'd') + "/";
  long_directory += std::string(17, 'd');  // + "/" + "x.pat" = 1023 characters
  prepend_search_dir(&files, "short");
  prepend_search_dir(&files, long_directory.c_str());
  prepend_search_dir(&files, (long_directory + "e").c_str());  // 1024: skipped
  locate_and_open(&files, "x.pat", 1, 2);
  EXPECT_EQ(tried_names(), (std::vector<std::string>{"x.pat", long_directory + "/x.pat",
                                                     "short/x.pat",
                                                     QUAVELIN_DATA_DIR "/x.pat"}));

  recording_log.messages.clear();
  std::string long_name(1024, 'n');
  EXPECT_EQ(locate_and_open(&files, long_name.c_str(), 1, 1), nullptr);
  EXPECT_EQ(tried_names(), std::vector<std::string>{});
  EXPECT_EQ(error_texts(), std::vector<std::string>{long_name + ": File name too long"});
  EXPECT_STREQ(files.last_opened_name, "");
}

// ---- Decompressors ----

TEST_F(FilesTest, CompressedFileIsReadThroughGzipAndTheChildReaped) {
  std::string plain = some_bytes(200000);  // more than a pipe holds
  ASSERT_TRUE(write_gzip_file(path("song.mid.gz"), plain));
  InputStream* stream = locate_and_open(&files, "song.mid.gz", 1, 2);
  ASSERT_NE(stream, nullptr);
  pid_t child = stream->child;
  EXPECT_GT(child, 0);
  EXPECT_EQ(read_all(stream), plain);
  EXPECT_EQ(input_error(stream), 0);
  close_input(stream);
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(FilesTest, ClosingBeforeTheEndDoesNotWaitForever) {
  ASSERT_TRUE(write_gzip_file(path("big.gz"), std::string(2000000, 'z')));
  InputStream* stream = locate_and_open(&files, "big.gz", 1, 2);
  ASSERT_NE(stream, nullptr);
  char first[10];
  EXPECT_EQ(read_input(stream, first, sizeof first), sizeof first);
  pid_t child = stream->child;
  close_input(stream);
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
}

// Which files go through gzip: the ending must be exact and follow a name.
TEST_F(FilesTest, EndingsDecideWhatIsDecompressed) {
  std::string plain = "MThd plain bytes";
  ASSERT_TRUE(write_gzip_file(path("gzipped"), plain));
  std::string gzipped = read_file(path("gzipped"));
  std::filesystem::create_directory("lib");
  struct Case {
    const char* file;      // written with the gzip bytes
    const char* open_as;
    int decompress;
    bool expect_plain;     // read back as the plain text (else the gzip bytes)
  };
  const Case cases[] = {
      {"song.mid.gz", "song.mid.gz", 1, true},
      {"song.mid.Z", "song.mid.Z", 1, true},
      {"song.MID.GZ", "song.MID.GZ", 1, false},
      {"song.mid.gz", "song.mid.gz", 0, false},
      {".gz", ".gz", 1, false},
      {"lib/.gz", ".gz", 1, false},  // found along the path, still only an ending
      {"lib/deep.gz", "deep.gz", 1, true},  // missing here, found in lib, then piped
  };
  prepend_search_dir(&files, "lib");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove(".gz");
    write_file(c.file, gzipped);
    InputStream* stream = locate_and_open(&files, c.open_as, c.decompress, 2);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->child > 0, c.expect_plain);
    EXPECT_EQ(read_all(stream), c.expect_plain ? plain : gzipped);
    close_input(stream);
  }
}

TEST_F(FilesTest, MissingCompressedFileIsNeverPiped) {
  prepend_search_dir(&files, "lib");
  EXPECT_EQ(locate_and_open(&files, "x.gz", 1, 2), nullptr);
  EXPECT_EQ(tried_names(),
            (std::vector<std::string>{"x.gz", "lib/x.gz", QUAVELIN_DATA_DIR "/x.gz"}));
  EXPECT_EQ(error_texts(), std::vector<std::string>{"x.gz: No such file or directory"});
}

// The name reaches gzip as one argument; a shell would have run touch.
TEST_F(FilesTest, NameWithShellCharactersIsOneArgument) {
  const std::string name = "a b;touch pwned$(x).gz";
  const std::string plain = "dir /x\n";
  ASSERT_TRUE(write_gzip_file(path(name), plain));
  InputStream* stream = locate_and_open(&files, name.c_str(), 1, 2);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(read_all(stream), plain);
  close_input(stream);
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{name});
}

TEST_F(FilesTest, DecompressorThatCannotStartIsAFailedOpen) {
  std::filesystem::create_directory("lib");
  write_file("lib/song.lzh", "anything");
  write_file("lib/other.lzh", "anything");
  prepend_search_dir(&files, "lib");
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir.c_str(), 1);  // no lha here
  InputStream* noisy = locate_and_open(&files, "song.lzh", 1, 1);
  InputStream* silent = locate_and_open(&files, "other.lzh", 1, 0);
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(noisy, nullptr);
  EXPECT_EQ(silent, nullptr);
  // The file was found, so the search stops there, naming the program that
  // could not be started (the file itself is there).
  EXPECT_EQ(error_texts(),
            std::vector<std::string>{"lib/song.lzh: can't run lha: No such file or directory"});
}

TEST_F(FilesTest, DecompressorThatFailsGivesAnEmptyStream) {
  write_file("broken.gz", "this is not gzip data");
  std::string err = stderr_of([&] {
    InputStream* stream = locate_and_open(&files, "broken.gz", 1, 2);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_all(stream), "");
    close_input(stream);
  });
  EXPECT_NE(err.find("gzip"), std::string::npos);  // gzip's own complaint
}

// ---- Reading and skipping ----

TEST_F(FilesTest, SkipPastTheEndReportsOncePerChunk) {
  std::string bytes = some_bytes(2100);
  InputStream* stream = memory_input(bytes.data(), bytes.size());
  std::snprintf(files.last_opened_name, sizeof files.last_opened_name, "song.mid");
  char buffer[2000];
  ASSERT_EQ(read_input(stream, buffer, 2000), 2000u);
  skip_input(&files, stream, 3000);  // 100 bytes left: 1024 + 1024 + 952, every chunk short
  EXPECT_EQ(count_messages("song.mid: skip: Unexpected end of file"), 3);
  EXPECT_EQ(recording_log.messages.size(), 3u);
  close_input(stream);
}

TEST_F(FilesTest, SkipWithinTheStreamIsSilent) {
  std::string bytes = some_bytes(5000);
  InputStream* stream = memory_input(bytes.data(), bytes.size());
  skip_input(&files, stream, 3001);
  char next = 0;
  ASSERT_EQ(read_input(stream, &next, 1), 1u);
  EXPECT_EQ(next, bytes[3001]);
  skip_input(&files, stream, 0);
  skip_input(&files, stream, -5);
  EXPECT_EQ(recording_log.messages.size(), 0u);
  close_input(stream);
}

TEST_F(FilesTest, SeekingForwardOnlyWhereTheStreamCanSeek) {
  std::string plain = some_bytes(200000);
  ASSERT_TRUE(write_gzip_file(path("font.gz"), plain));
  InputStream* piped = locate_and_open(&files, "font.gz", 1, 2);
  ASSERT_NE(piped, nullptr);
  EXPECT_EQ(seek_forward(piped, 1000), -1);  // the caller reads through a pipe
  close_input(piped);

  InputStream* memory = memory_input(plain.data(), plain.size());
  ASSERT_EQ(seek_forward(memory, 150001), 0);
  char next = 0;
  ASSERT_EQ(read_input(memory, &next, 1), 1u);
  EXPECT_EQ(next, plain[150001]);
  close_input(memory);
}

TEST_F(FilesTest, ReadErrorIsKeptWithTheStream) {
  InputStream* stream = locate_and_open(&files, "/proc/self/mem", 0, 2);
  ASSERT_NE(stream, nullptr);
  char byte;
  EXPECT_EQ(read_input(stream, &byte, 1), 0u);
  errno = 0;
  EXPECT_EQ(input_error(stream), EIO);
  close_input(stream);
}

// ---- Allocation ----

TEST_F(FilesTest, AllocationLimitIsInclusive) {
  void* block = checked_alloc(ALLOC_LIMIT);
  ASSERT_NE(block, nullptr);
  static_cast<char*>(block)[ALLOC_LIMIT - 1] = 1;
  std::free(block);
}

// The real default interface and output mode are current and nothing is open:
// ending the program must still be clean.
using FilesDeathTest = FilesTest;

TEST_F(FilesDeathTest, AllocationAboveTheLimitEndsWithStatus10) {
  reset_interfaces();
  reset_output_modes();
  EXPECT_EXIT(checked_alloc(ALLOC_LIMIT + 1), ::testing::ExitedWithCode(EXIT_ALLOC_FAILURE),
              "^Strange, I feel like allocating 2097153 bytes\\. This must be a bug\\.\n$");
  EXPECT_EXIT(checked_sample_alloc(ALLOC_LIMIT + 1), ::testing::ExitedWithCode(EXIT_ALLOC_FAILURE),
              "^Strange, I feel like allocating 2097153 bytes\\. This must be a bug\\.\n$");
}

TEST_F(FilesDeathTest, ExhaustedMemoryEndsWithStatus10) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address space limits and the address sanitizer do not mix";
#else
  reset_interfaces();
  reset_output_modes();
  auto exhaust = [] {
    rlimit limit = {0, 0};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = 64u << 20;  // far below what 2 MB blocks will need
    setrlimit(RLIMIT_AS, &limit);
    for (int i = 0; i < 64; i++) checked_alloc(ALLOC_LIMIT);
  };
  EXPECT_EXIT(exhaust(), ::testing::ExitedWithCode(EXIT_ALLOC_FAILURE),
              "Sorry\\. Couldn't malloc 2097152 bytes\\.");
#endif
}

}  // namespace
