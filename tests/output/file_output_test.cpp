// The WAVE and raw file output modes: headers, format reduction, sample bytes,
// size fix-up, standard output, failures and file permissions.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/stream_capture.h"
#include "support/test_support.h"

#include "output/output_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t P28 = 1 << 28;

uint32_t le32(const std::string& data, size_t at) {
  return uint32_t(uint8_t(data[at])) | uint32_t(uint8_t(data[at + 1])) << 8 |
         uint32_t(uint8_t(data[at + 2])) << 16 | uint32_t(uint8_t(data[at + 3])) << 24;
}
uint32_t le16(const std::string& data, size_t at) {
  return uint32_t(uint8_t(data[at])) | uint32_t(uint8_t(data[at + 1])) << 8;
}
Bytes bytes_from(const std::string& data, size_t at) {
  return at < data.size() ? Bytes(data.begin() + long(at), data.end()) : Bytes{};
}

class FileOutputTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    directory_ = make_temp_dir();
    ASSERT_FALSE(directory_.empty());
  }
  void TearDown() override {
    wave_output.close(&wave_output);
    raw_output.close(&raw_output);
    std::string command = "rm -rf '" + directory_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    QuavelinTest::TearDown();
  }
  // A path in the test's directory; kept alive for the mode's file_name.
  const char* path(const std::string& name) {
    paths_.push_back(directory_ + "/" + name);
    return paths_.back().c_str();
  }
  static void apply_letters(OutputMode* mode, const char* letters) {
    for (const char* c = letters; *c; c++) ASSERT_EQ(apply_format_letter(mode, *c), 0) << *c;
  }

  std::string directory_;
  std::deque<std::string> paths_;
};

// Two frames of full-scale top, full-scale bottom, zero and -1 (stereo), or of
// the first two (mono).
int32_t sample_block[4];
void fill_sample_block() {
  sample_block[0] = P28;
  sample_block[1] = -P28;
  sample_block[2] = 0;
  sample_block[3] = -1;
}

// ---- WAVE ----
struct WaveCase {
  const char* letters;  // applied to the default format, as after -Ow
  int32_t sample_rate;
  int32_t format_after_open;
  uint32_t channels, bytes_per_second, block_align, bits;
  Bytes data;  // the two frames of sample_block as written
};

// clang-format off
const WaveCase wave_cases[] = {
    {"",    22050, DEFAULT_FORMAT,         2, 88200, 4, 16, {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF}},
    {"M8",  22050, FMT_MONO,               1, 22050, 1, 8,  {0xFF, 0x00}},  // 8-bit is unsigned
    {"8",   22050, 0,                      2, 44100, 2, 8,  {0xFF, 0x00, 0x80, 0x7F}},
    {"M",   44100, FMT_MONO | DEFAULT_FORMAT, 1, 88200, 2, 16, {0xFF, 0x7F, 0x00, 0x80}},
    {"U",   22050, DEFAULT_FORMAT,         2, 88200, 4, 16, {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF}},
    {"8U",  22050, 0,                      2, 44100, 2, 8,  {0xFF, 0x00, 0x80, 0x7F}},
    {"x",   22050, DEFAULT_FORMAT,         2, 88200, 4, 16, {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF}},
    {"u",   22050, DEFAULT_FORMAT,         2, 88200, 4, 16, {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF}},
    {"8s",  8000,  0,                      2, 16000, 2, 8,  {0xFF, 0x00, 0x80, 0x7F}},
};
// clang-format on

TEST_F(FileOutputTest, WaveHeaderAndSamplesForEachFormat) {
  for (const WaveCase& c : wave_cases) {
    SCOPED_TRACE(std::string("letters '") + c.letters + "'");
    reset_wave_output();
    apply_letters(&wave_output, c.letters);
    wave_output.sample_rate = c.sample_rate;
    wave_output.file_name = path("out.wav");
    ASSERT_EQ(wave_output.open(&wave_output), 0);
    EXPECT_EQ(wave_output.format, c.format_after_open);

    std::string header = read_file(wave_output.file_name);
    ASSERT_EQ(header.size(), 44u);
    EXPECT_EQ(header.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(header, 4), 0xFFFFFFFFu);
    EXPECT_EQ(header.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(header, 16), 16u);
    EXPECT_EQ(le16(header, 20), 1u);
    EXPECT_EQ(le16(header, 22), c.channels);
    EXPECT_EQ(le32(header, 24), uint32_t(c.sample_rate));
    EXPECT_EQ(le32(header, 28), c.bytes_per_second);
    EXPECT_EQ(le16(header, 32), c.block_align);
    EXPECT_EQ(le16(header, 34), c.bits);
    EXPECT_EQ(header.substr(36, 4), "data");
    EXPECT_EQ(le32(header, 40), 0xFFFFFFFFu);

    fill_sample_block();
    wave_output.write_samples(&wave_output, sample_block, 2);
    wave_output.close(&wave_output);
    EXPECT_EQ(wave_output.handle, -1);
    std::string file = read_file(wave_output.file_name);
    EXPECT_EQ(bytes_from(file, 44), c.data);
    EXPECT_EQ(le32(file, 40), c.data.size());
    EXPECT_EQ(le32(file, 4), c.data.size() + 36);
  }
}

TEST_F(FileOutputTest, WaveSizesAfterAThousandStereoFrames) {
  wave_output.file_name = path("long.wav");
  ASSERT_EQ(wave_output.open(&wave_output), 0);
  std::vector<int32_t> block(2 * 600);
  for (int32_t frames : {600, 399, 1}) {  // 1000 frames in three blocks
    for (size_t i = 0; i < block.size(); i++) block[i] = int32_t(i) << 13;
    wave_output.write_samples(&wave_output, block.data(), frames);
  }
  wave_output.drain(&wave_output);
  wave_output.discard(&wave_output);
  wave_output.close(&wave_output);
  std::string file = read_file(wave_output.file_name);
  ASSERT_EQ(file.size(), 44u + 4000u);
  EXPECT_EQ(le32(file, 4), 4036u);
  EXPECT_EQ(le32(file, 40), 4000u);
  EXPECT_EQ(le16(file, 44 + 2 * 5), 5u);  // sample 5 of the first block kept its value
}

// Data past what the 32-bit size fields can hold keeps them "unknown" instead
// of wrapping around to a small wrong size.
TEST_F(FileOutputTest, WaveSizesBeyondThirtyTwoBits) {
  struct Case {
    uint64_t counted;
    uint32_t riff_size, data_size;
  };
  const Case cases[] = {
      {0xFFFFFFDBu, 0xFFFFFFFFu, 0xFFFFFFDBu},  // the largest count that still fits
      {0xFFFFFFDCu, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {0x100000010u, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    wave_output.file_name = path("huge.wav");
    ASSERT_EQ(wave_output.open(&wave_output), 0);
    wave_output.file.file_bytes_taken = c.counted + 44;  // the header and the data
    wave_output.close(&wave_output);
    std::string file = read_file(wave_output.file_name);
    EXPECT_EQ(le32(file, 4), c.riff_size) << c.counted;
    EXPECT_EQ(le32(file, 40), c.data_size) << c.counted;
  }
}

TEST_F(FileOutputTest, WaveToStandardOutputKeepsUnknownSizes) {
  wave_output.file_name = "-";
  StreamCapture capture;
  int opened = wave_output.open(&wave_output);
  int handle = wave_output.handle;
  std::vector<int32_t> block(2 * 10, 8192);
  wave_output.write_samples(&wave_output, block.data(), 10);
  wave_output.close(&wave_output);
  int still_open = fcntl(STDOUT_FILENO, F_GETFD);
  capture.finish();

  EXPECT_EQ(opened, 0);
  EXPECT_EQ(handle, 1);
  EXPECT_NE(still_open, -1) << "standard output was closed";
  ASSERT_EQ(capture.out.size(), 44u + 40u);
  EXPECT_EQ(capture.out.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(capture.out, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le32(capture.out, 40), 0xFFFFFFFFu);
  EXPECT_EQ(le16(capture.out, 44), 1u);
  EXPECT_EQ(capture.err, "");
}

// ---- Raw ----
struct RawCase {
  const char* letters;
  int32_t format_after_open;
  Bytes data;  // the two frames of sample_block
};

// clang-format off
const RawCase raw_cases[] = {
    {"",    DEFAULT_FORMAT,              {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF}},
    {"U",   FMT_SIGNED | FMT_ULAW,       {0x80, 0x00, 0xFF, 0x7E}},
    {"1U",  FMT_SIGNED | FMT_ULAW,       {0x80, 0x00, 0xFF, 0x7E}},
    {"xU",  FMT_SIGNED | FMT_ULAW,       {0x80, 0x00, 0xFF, 0x7E}},  // no swap left on 8-bit
    {"8x",  FMT_SIGNED,                  {0x7F, 0x80, 0x00, 0xFF}},
    {"8u",  0,                           {0xFF, 0x00, 0x80, 0x7F}},
    {"x",   DEFAULT_FORMAT | FMT_BYTESWAP, {0x7F, 0xFF, 0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
    {"u",   FMT_16BIT,                   {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x7F}},
    {"ux",  FMT_16BIT | FMT_BYTESWAP,    {0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00, 0x7F, 0xFF}},
    {"M8",  FMT_MONO | FMT_SIGNED,       {0x7F, 0x80}},
    {"MU",  FMT_MONO | FMT_SIGNED | FMT_ULAW, {0x80, 0x00}},
};
// clang-format on

TEST_F(FileOutputTest, RawFormats) {
  for (const RawCase& c : raw_cases) {
    SCOPED_TRACE(std::string("letters '") + c.letters + "'");
    reset_raw_output();
    apply_letters(&raw_output, c.letters);
    raw_output.file_name = path("out.raw");
    ASSERT_EQ(raw_output.open(&raw_output), 0);
    EXPECT_EQ(raw_output.format, c.format_after_open);
    fill_sample_block();
    raw_output.write_samples(&raw_output, sample_block, 2);
    raw_output.close(&raw_output);
    EXPECT_EQ(raw_output.handle, -1);
    EXPECT_EQ(bytes_from(read_file(raw_output.file_name), 0), c.data);
  }
}

TEST_F(FileOutputTest, RawTruncatesAnExistingFile) {
  raw_output.file_name = path("old.raw");
  write_file(raw_output.file_name, std::string(100, 'z'));
  ASSERT_EQ(raw_output.open(&raw_output), 0);
  fill_sample_block();
  raw_output.write_samples(&raw_output, sample_block, 1);
  raw_output.close(&raw_output);
  EXPECT_EQ(bytes_from(read_file(raw_output.file_name), 0), (Bytes{0xFF, 0x7F, 0x00, 0x80}));
}

TEST_F(FileOutputTest, RawToStandardOutput) {
  raw_output.file_name = "-";
  StreamCapture capture;
  int opened = raw_output.open(&raw_output);
  fill_sample_block();
  raw_output.write_samples(&raw_output, sample_block, 1);
  raw_output.close(&raw_output);
  int still_open = fcntl(STDOUT_FILENO, F_GETFD);
  capture.finish();
  EXPECT_EQ(opened, 0);
  EXPECT_NE(still_open, -1);
  EXPECT_EQ(capture.out, std::string("\xFF\x7F\x00\x80", 4));
}

// ---- Both modes ----
TEST_F(FileOutputTest, UnopenablePathReportsAndFails) {
  for (OutputMode* mode : {&wave_output, &raw_output}) {
    SCOPED_TRACE(mode->description);
    recording_log.messages.clear();
    const char* name = path("missing/out");
    mode->file_name = name;
    EXPECT_EQ(mode->open(mode), -1);
    EXPECT_EQ(mode->handle, -1);
    EXPECT_TRUE(has_message(std::string(name) + ": No such file or directory", MSG_ERROR))
        << recorded_text();
    ASSERT_EQ(recording_log.messages.size(), 1u);
    EXPECT_EQ(recording_log.messages[0].level, LVL_NORMAL);
    mode->close(mode);  // harmless after a failed open
  }
}

TEST_F(FileOutputTest, FirstFailedWriteIsReportedOnce) {
  // /dev/full takes every write with ENOSPC: the WAVE header already fails.
  for (OutputMode* mode : {&wave_output, &raw_output}) {
    SCOPED_TRACE(mode->description);
    recording_log.messages.clear();
    mode->write_error = 0;
    mode->file_name = "/dev/full";
    ASSERT_EQ(mode->open(mode), 0);
    fill_sample_block();
    mode->write_samples(mode, sample_block, 2);
    fill_sample_block();
    mode->write_samples(mode, sample_block, 2);
    mode->close(mode);
    EXPECT_EQ(mode->write_error, ENOSPC);
    EXPECT_EQ(count_messages("/dev/full: No space left on device"), 1) << recorded_text();
    EXPECT_TRUE(has_message("/dev/full: No space left on device", MSG_ERROR));
  }
}

// A disk that fills up in the middle of a block: the file-size limit stands in
// for it (the write past it is cut short, the next one fails). The header's
// sizes count the bytes that reached the file, not the bytes handed over.
TEST_F(FileOutputTest, WaveSizesOnAFullDiskCountWhatWasWritten) {
  constexpr rlim_t LIMIT = 10000;  // not a whole number of blocks after the header
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, saved_action;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved_action);
  struct rlimit limit = saved;
  limit.rlim_cur = LIMIT;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  wave_output.file_name = path("full.wav");
  const bool opened = wave_output.open(&wave_output) == 0;
  std::vector<int32_t> block(2 * 1000, 1 << 20);
  for (int i = 0; opened && i < 5; i++) {
    std::fill(block.begin(), block.end(), 1 << 20);
    wave_output.write_samples(&wave_output, block.data(), 1000);
  }
  wave_output.close(&wave_output);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &saved_action, nullptr);

  ASSERT_TRUE(opened);
  EXPECT_EQ(wave_output.write_error, EFBIG);
  const std::string file = read_file(wave_output.file_name);
  ASSERT_EQ(file.size(), size_t(LIMIT));
  EXPECT_EQ(le32(file, 40), LIMIT - 44);
  EXPECT_EQ(le32(file, 4), LIMIT - 8);
}

// A regular file takes its samples in chunks that end on whole multiples of
// FILE_CHUNK_BYTES (the first one after the WAVE header, written at open, is
// that much shorter), and at close the rest: the file on disk grows a chunk
// at a time and ends with every byte handed over, in order.
TEST_F(FileOutputTest, FilesAreWrittenInWholeChunks) {
  for (OutputMode* mode : {&raw_output, &wave_output}) {
    SCOPED_TRACE(mode->description);
    mode->file_name = path(std::string("chunks.") + mode->letter);
    mode->format = DEFAULT_FORMAT;  // 16-bit stereo: 4 bytes a frame
    ASSERT_EQ(mode->open(mode), 0);
    const size_t header = mode == &wave_output ? 44 : 0;
    std::string expected;
    struct stat status;
    constexpr int32_t FRAMES = 1000;
    std::vector<int32_t> block(2 * FRAMES);
    for (int call = 0; call < 140; call++) {
      for (int32_t k = 0; k < 2 * FRAMES; k++)
        block[size_t(k)] = ((call * 7919 + k * 31) % 65536 - 32768) * 8192;
      for (int32_t value : block) {
        uint16_t sample = uint16_t(value / 8192);
        expected.push_back(char(sample & 0xFF));
        expected.push_back(char(sample >> 8));
      }
      mode->write_samples(mode, block.data(), FRAMES);
      ASSERT_EQ(stat(mode->file_name, &status), 0);
      const size_t whole_chunks = (header + expected.size()) / FILE_CHUNK_BYTES;
      EXPECT_EQ(size_t(status.st_size), whole_chunks > 0 ? whole_chunks * FILE_CHUNK_BYTES : header)
          << "call " << call;
    }
    mode->close(mode);
    std::string file = read_file(mode->file_name);
    ASSERT_EQ(file.size(), header + expected.size());
    EXPECT_TRUE(file.compare(header, std::string::npos, expected) == 0);
    if (mode == &wave_output) {
      EXPECT_EQ(le32(file, 40), expected.size());
    }
  }
}

// Through a pipe the bytes go out with each block, as a listener at the other
// end needs them.
TEST_F(FileOutputTest, PipesTakeEachBlockAtOnce) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  raw_output.handle = ends[1];
  raw_output.file_name = "pipe";
  fill_sample_block();
  raw_output.write_samples(&raw_output, sample_block, 2);
  char bytes[64];
  EXPECT_EQ(read(ends[0], bytes, sizeof bytes), 8);
  raw_output.close(&raw_output);
  close(ends[0]);
}

TEST(WriteOutput, CountsTheBytesTheSystemTook) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  close(pipe_ends[0]);
  struct sigaction ignore = {}, saved_action;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved_action);
  size_t accepted = 99;
  EXPECT_EQ(write_output(pipe_ends[1], "abcd", 4, &accepted), EPIPE);
  EXPECT_EQ(accepted, 0u);
  sigaction(SIGPIPE, &saved_action, nullptr);
  close(pipe_ends[1]);
}

TEST_F(FileOutputTest, ClosedPipeIsNotAWriteFailure) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  auto* saved = std::signal(SIGPIPE, SIG_IGN);  // so the write returns EPIPE
  raw_output.handle = ends[1];
  raw_output.file_name = "pipe";
  fill_sample_block();
  raw_output.write_samples(&raw_output, sample_block, 2);
  std::signal(SIGPIPE, saved);
  raw_output.close(&raw_output);
  EXPECT_EQ(output.current_output->write_error, 0);
  EXPECT_TRUE(recording_log.messages.empty()) << recorded_text();
}

TEST_F(FileOutputTest, CreatedWithMode0644) {
  for (mode_t mask : {mode_t(022), mode_t(0)}) {
    for (OutputMode* mode : {&wave_output, &raw_output}) {
      SCOPED_TRACE(std::string(mode->description) + " umask " + std::to_string(mask));
      mode->file_name = path(std::string("perm-") + mode->letter + std::to_string(mask));
      mode_t saved = umask(mask);
      int opened = mode->open(mode);
      umask(saved);
      ASSERT_EQ(opened, 0);
      mode->close(mode);
      struct stat info;
      ASSERT_EQ(stat(mode->file_name, &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0644u);
    }
  }
}

// The program's fatal path closes and discards whatever was selected, opened or not.
TEST_F(FileOutputTest, OperationsWithNothingOpenAreHarmless) {
  for (OutputMode* mode : {&wave_output, &raw_output, &device_output}) {
    fill_sample_block();
    mode->write_samples(mode, sample_block, 2);
    mode->drain(mode);
    mode->discard(mode);
    mode->close(mode);
    mode->close(mode);
    EXPECT_EQ(mode->handle, -1) << mode->description;
  }
  EXPECT_EQ(sample_block[0], P28);  // nothing converted for a closed file
}

// ---- Writing through signals ----
std::atomic<int> alarms{0};
void count_alarm(int) { alarms++; }

// A slow reader behind a one-page pipe makes the writer block many times while
// a timer interrupts it: every byte must still arrive, in order.
TEST(WriteOutput, RepeatsInterruptedAndShortWrites) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  fcntl(ends[1], F_SETPIPE_SZ, 4096);
  std::vector<unsigned char> sent(1 << 20);
  for (size_t i = 0; i < sent.size(); i++) sent[i] = uint8_t(i * 7 + (i >> 12));

  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);  // the reader inherits the block
  std::vector<unsigned char> received;
  std::thread reader([&] {
    unsigned char chunk[1024];
    ssize_t got;
    while ((got = read(ends[0], chunk, sizeof chunk)) > 0) {
      received.insert(received.end(), chunk, chunk + got);
      if (received.size() % (64 * 1024) == 0) usleep(1000);
    }
  });
  struct sigaction action = {};
  action.sa_handler = count_alarm;  // no SA_RESTART: writes fail with EINTR or come back short
  struct sigaction saved;
  sigaction(SIGALRM, &action, &saved);
  itimerval every = {{0, 200}, {0, 200}};
  setitimer(ITIMER_REAL, &every, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);

  write_output(ends[1], sent.data(), sent.size());

  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &saved, nullptr);
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_GT(alarms.load(), 0);
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

}  // namespace
