// Whole renders through the built program: MIDI files and patch files written
// by the test, a configuration in a temporary directory, and the WAVE file
// that comes out, measured.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <numbers>
#include <sndfile.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace {

// ---- Writing Standard MIDI Files ----

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string be16(uint32_t v) { return {char(v >> 8), char(v)}; }

// One track's events: delta ticks (one byte, < 128) and the message bytes.
struct Track {
  std::string bytes;
  Track& event(int delta, std::initializer_list<int> message) {
    bytes += char(delta);
    for (int b : message) bytes += char(b);
    return *this;
  }
  std::string chunk() const {
    const std::string body = bytes + std::string("\x00\xFF\x2F\x00", 4);  // end of track
    return "MTrk" + be32(uint32_t(body.size())) + body;
  }
};

// Format 0, 96 ticks per quarter, 120 bpm by default: one tick is 1/192 s.
std::string smf(const Track& track) {
  return "MThd" + be32(6) + be16(0) + be16(1) + be16(96) + track.chunk();
}

// ---- Writing patch files ----

struct PatchWave {
  std::vector<int16_t> data;
  int32_t loop_start = 0, loop_end = 0;  // in samples
  uint16_t rate = 22050;
  int32_t low = 0, high = 20000000, root = 440000;  // milli-Hz
  uint8_t balance = 7;
  uint8_t rates[6] = {63, 63, 63, 63, 63, 63};
  uint8_t offsets[6] = {250, 250, 250, 0, 0, 0};
  uint8_t modes = 1;  // 16-bit signed, no loop, no envelope
};

std::string le(uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; i++) out += char(v >> (8 * i));
  return out;
}

std::string patch_file(const std::vector<PatchWave>& waves) {
  std::string header(239, '\0');
  std::memcpy(&header[0], "GF1PATCH110", 12);
  std::memcpy(&header[12], "ID#000002", 10);
  header[82] = 1;   // instruments
  header[151] = 1;  // layers
  header[198] = char(waves.size());
  std::string file = header;
  for (const PatchWave& w : waves) {
    std::string s(7, '\0');
    s += '\0';  // loop fractions
    s += le(uint32_t(w.data.size() * 2), 4);
    s += le(uint32_t(w.loop_start * 2), 4);
    s += le(uint32_t(w.loop_end * 2), 4);
    s += le(w.rate, 2);
    s += le(uint32_t(w.low), 4) + le(uint32_t(w.high), 4) + le(uint32_t(w.root), 4);
    s += le(0, 2);  // tune
    s += char(w.balance);
    for (uint8_t r : w.rates) s += char(r);
    for (uint8_t o : w.offsets) s += char(o);
    s += std::string(6, '\0');  // no tremolo, no vibrato
    s += char(w.modes);
    s += std::string(40, '\0');
    for (int16_t x : w.data) s += le(uint16_t(x), 2);
    file += s;
  }
  return file;
}

// A sine of the given period in samples, at three quarters of full scale.
std::vector<int16_t> sine(int length, double period) {
  std::vector<int16_t> data(size_t(length), 0);
  for (int i = 0; i < length; i++)
    data[size_t(i)] = int16_t(std::lround(24000.0 * std::sin(2 * std::numbers::pi * i / period)));
  return data;
}

// ---- Reading the WAVE output ----

struct Wave {
  int channels = 0;
  int rate = 0;
  std::vector<int16_t> samples;  // interleaved
  size_t frames() const { return channels ? samples.size() / size_t(channels) : 0; }
};

Wave read_wave(const std::string& path) {
  const std::string bytes = read_file(path);
  Wave wave;
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return wave;
  auto u16 = [&](size_t at) { return int(uint8_t(bytes[at])) | int(uint8_t(bytes[at + 1])) << 8; };
  wave.channels = u16(22);
  wave.rate = u16(24) | u16(26) << 16;
  for (size_t at = 44; at + 1 < bytes.size(); at += 2) wave.samples.push_back(int16_t(u16(at)));
  return wave;
}

// Strongest frequency between low and high Hz (0.05 Hz grid) in a Hann-windowed
// stretch of one channel, by Goertzel.
double peak_frequency(const Wave& wave, int channel, size_t first, size_t count, double low,
                      double high) {
  std::vector<double> x(count);
  for (size_t i = 0; i < count; i++) {
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(count - 1));
    x[i] = hann * wave.samples[(first + i) * size_t(wave.channels) + size_t(channel)];
  }
  double best = 0, best_power = -1;
  for (double f = low; f <= high; f += 0.05) {
    const double w = 2 * std::numbers::pi * f / wave.rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double v : x) {
      const double s0 = v + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (power > best_power) {
      best_power = power;
      best = f;
    }
  }
  return best;
}

// The song length in samples from the "%d supported events, %d samples" line.
long reported_length(const std::string& out) {
  const size_t at = out.find(" supported events, ");
  if (at == std::string::npos) return -1;
  return std::strtol(out.c_str() + at + 19, nullptr, 10);
}

// A temporary directory with quavelin.cfg and patch files written by the test.
class RenderTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    QuavelinTest::TearDown();
  }
  void write(const std::string& name, const std::string& bytes) { write_file(dir + "/" + name, bytes); }
  RunResult render(const std::string& midi_name, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"-idv", "-Ow", "-s", "22050", "-o", dir + "/out.wav"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir + "/" + midi_name);
    return run_quavelin(args, dir);
  }
  // A plain looped sine at 440 Hz on program 0 and drum 36.
  void write_simple_setup() {
    PatchWave wave;
    wave.data = sine(2000, 50.0);  // 441 Hz at 22050 Hz
    wave.root = 441000;
    wave.loop_start = 0;
    wave.loop_end = 2000;
    wave.modes = 1 | 4;  // 16-bit, looped
    write("sine.pat", patch_file({wave}));
    write("quavelin.cfg", "dir " + dir + "\nbank 0\n0 sine\ndrumset 0\n36 sine\n");
  }
  std::string dir;
};

// Note 69 on channel 1 for half a second; the track ends at one second.
Track one_note(std::initializer_list<int> before = {}) {
  Track track;
  if (before.size()) track.event(0, before);
  track.event(0, {0x90, 69, 100}).event(96, {0x80, 69, 0}).event(96, {0xB0, 7, 100});
  return track;
}

TEST_F(RenderTest, WaveHoldsSongLengthPlusTwoSeconds) {
  write_simple_setup();
  write("song.mid", smf(one_note()));
  const RunResult run = render("song.mid");
  ASSERT_EQ(run.status, 0) << run.err;
  const long length = reported_length(run.out);
  EXPECT_EQ(length, 22050) << run.out;
  const Wave wave = read_wave(dir + "/out.wav");
  EXPECT_EQ(wave.channels, 2);
  EXPECT_NE(run.out.find("Playing time: ~5 seconds"), std::string::npos) << run.out;
  ASSERT_EQ(wave.frames(), size_t(length + 2 * 22050));
  // The note is heard: a 441 Hz sine at the output rate.
  EXPECT_NEAR(peak_frequency(wave, 0, 1000, 8000, 400, 480), 441.0, 441.0 * 0.005);
}

TEST_F(RenderTest, HardLeftPanLeavesRightSilent) {
  write_simple_setup();
  write("song.mid", smf(one_note({0xB0, 10, 0})));
  const RunResult run = render("song.mid");
  ASSERT_EQ(run.status, 0) << run.err;
  const Wave wave = read_wave(dir + "/out.wav");
  ASSERT_GT(wave.frames(), 22050u);
  int left_peak = 0, right_peak = 0;
  for (size_t f = 0; f < wave.frames(); f++) {
    left_peak = std::max(left_peak, std::abs(int(wave.samples[2 * f])));
    right_peak = std::max(right_peak, std::abs(int(wave.samples[2 * f + 1])));
  }
  EXPECT_GT(left_peak, 1000);
  EXPECT_EQ(right_peak, 0);
}

TEST_F(RenderTest, SameSongRendersByteIdentical) {
  write_simple_setup();
  Track track = one_note({0xB0, 10, 30});
  track.event(0, {0x99, 36, 90}).event(10, {0xE0, 0, 80}).event(10, {0x90, 72, 60});
  write("song.mid", smf(track));
  ASSERT_EQ(render("song.mid").status, 0);
  const std::string first = read_file(dir + "/out.wav");
  ASSERT_EQ(render("song.mid").status, 0);
  EXPECT_EQ(read_file(dir + "/out.wav"), first);
  EXPECT_GT(first.size(), 44u);
}

TEST_F(RenderTest, SongsInARowSoundAlikeWithAndWithoutUnloading) {
  write_simple_setup();
  Track track = one_note({0xB0, 10, 30});
  track.event(0, {0x99, 36, 90});
  write("song.mid", smf(track));
  for (bool unload : {false, true}) {
    std::vector<std::string> args = {"-idv", "-Ow", "-s", "22050", "-o", dir + "/out.wav"};
    if (unload) args.push_back("-U");
    args.insert(args.end(), {dir + "/song.mid", dir + "/song.mid"});
    const RunResult run = run_quavelin(args, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    const Wave wave = read_wave(dir + "/out.wav");
    const size_t song_values = 2 * size_t(22050 + 2 * 22050);
    ASSERT_EQ(wave.samples.size(), 2 * song_values) << (unload ? "-U" : "");
    EXPECT_TRUE(std::equal(wave.samples.begin(), wave.samples.begin() + long(song_values),
                           wave.samples.begin() + long(song_values)))
        << (unload ? "-U" : "");
  }
}

// The other songs still play; the program ends with status 1 so that a script
// rendering many files notices.
TEST_F(RenderTest, FileThatFailsToReadIsSkippedAndEndsWithStatusOne) {
  write_simple_setup();
  write("bad.mid", "MThd this is not a song");
  write("song.mid", smf(one_note()));
  for (const char* failing : {"bad.mid", "missing.mid"}) {
    SCOPED_TRACE(failing);
    const RunResult run = run_quavelin(
        {"-idv", "-Ow", "-s", "22050", "-o", dir + "/out.wav", dir + "/" + failing, dir + "/song.mid"}, dir);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find(dir + "/" + failing + ": "), std::string::npos) << run.out;
    EXPECT_EQ(read_wave(dir + "/out.wav").frames(), size_t(22050 + 2 * 22050));
  }
  const RunResult good = run_quavelin({"-id", "-Ow", "-o", dir + "/out.wav", dir + "/song.mid"}, dir);
  EXPECT_EQ(good.status, 0) << good.out;
}

// Not one instrument the notes need could be loaded (no patch set, a wrong
// folder): one line that says what to do, and status 1. A song that misses
// only some of its instruments plays as before.
TEST_F(RenderTest, NoInstrumentAtAllIsReportedWithStatusOne) {
  write_simple_setup();
  write("none.cfg", "dir " + dir + "/nowhere\nbank 0\n0 piano\n1 sine\ndrumset 0\n36 drum\n");
  Track notes;
  notes.event(0, {0x90, 60, 100}).event(0, {0x99, 36, 100}).event(96, {0x80, 60, 0});
  write("notes.mid", smf(notes));
  const std::string advice = ": install freepats (or a General MIDI SoundFont) or name a patch folder with -L\n";
  const RunResult none = run_quavelin(
      {"-id", "-Ow", "-c", dir + "/none.cfg", "-o", dir + "/out.wav", dir + "/notes.mid"}, dir);
  EXPECT_EQ(none.status, 1) << none.out;
  const size_t at = none.out.find("No instruments could be loaded for " + dir + "/notes.mid" + advice);
  ASSERT_NE(at, std::string::npos) << none.out;
  EXPECT_GT(at, none.out.rfind("Couldn't load instrument")) << none.out;  // after them

  // Program 0 plays sine.pat, found along the search path: only the drum is missing.
  write("some.cfg", "dir " + dir + "\nbank 0\n0 sine\ndrumset 0\n36 drum\n");
  const RunResult some = run_quavelin(
      {"-id", "-Ow", "-c", dir + "/some.cfg", "-o", dir + "/out.wav", dir + "/notes.mid"}, dir);
  EXPECT_EQ(some.status, 0) << some.out;
  EXPECT_EQ(some.out.find("No instruments"), std::string::npos) << some.out;
  EXPECT_NE(some.out.find("Couldn't load instrument drum"), std::string::npos) << some.out;

  // A song without notes needs no instrument.
  Track quiet;
  quiet.event(0, {0xB0, 7, 100}).event(96, {0xB0, 7, 90});
  write("quiet.mid", smf(quiet));
  const RunResult silent = run_quavelin(
      {"-id", "-Ow", "-c", dir + "/none.cfg", "-o", dir + "/out.wav", dir + "/quiet.mid"}, dir);
  EXPECT_EQ(silent.status, 0) << silent.out;
}

TEST_F(RenderTest, BadInputRendersWithoutCrash) {
  PatchWave normal;
  normal.data = sine(500, 50.0);
  PatchWave single;
  single.data = {12000};
  PatchWave zero_loop;
  zero_loop.data = sine(800, 40.0);
  zero_loop.loop_start = zero_loop.loop_end = 300;
  zero_loop.modes = 1 | 4 | 64;  // looped, with envelope
  PatchWave bidir_zero = zero_loop;
  bidir_zero.modes = 1 | 4 | 8;
  PatchWave empty;
  empty.data = {};
  write("normal.pat", patch_file({normal}));
  write("single.pat", patch_file({single}));
  write("zeroloop.pat", patch_file({zero_loop}));
  write("bidirzero.pat", patch_file({bidir_zero}));
  write("empty.pat", patch_file({empty}));
  write("nosamples.pat", patch_file({}));
  write("quavelin.cfg", "dir " + dir +
                            "\nbank 0\n0 normal\n1 single\n2 zeroloop\n3 empty\n4 nosamples\n"
                            "5 bidirzero\n6 missing\ndrumset 0\n36 single\n");
  Track track;
  // Huge bend range by RPN 0/0, then full bends both ways.
  track.event(0, {0xB0, 101, 0}).event(0, {0xB0, 100, 0}).event(0, {0xB0, 6, 127});
  track.event(0, {0xE0, 127, 127});
  for (int program = 0; program < 10; program++) {  // 6 missing, 7..9 unmapped
    track.event(0, {0xC0, program}).event(0, {0x90, 127, 127}).event(0, {0x90, 0, 127});
    track.event(5, {0xE0, 0, 0}).event(5, {0xE0, 127, 127});
  }
  track.event(0, {0xB0, 0, 42}).event(0, {0x90, 60, 100});           // undefined bank
  track.event(0, {0xC9, 77}).event(0, {0x99, 36, 100});              // undefined drum set
  track.event(0, {0xC9, 0}).event(0, {0x99, 36, 100}).event(0, {0x99, 99, 100});
  track.event(50, {0xB0, 123, 0}).event(50, {0xB0, 120, 0}).event(50, {0xB0, 121, 0});
  write("bad.mid", smf(track));
  for (const char* ratio : {"1", "255"}) {
    const RunResult run = render("bad.mid", {"-C", ratio, "-p", "48", "-A", "800"});
    ASSERT_EQ(run.status, 0) << "-C " << ratio << "\n" << run.err;
    const long length = reported_length(run.out);
    ASSERT_GT(length, 0) << run.out;
    EXPECT_EQ(read_wave(dir + "/out.wav").frames(), size_t(length + 2 * 22050)) << "-C " << ratio;
  }
}

TEST_F(RenderTest, DeltaThatGoesBackTakesTheUnsignedSampleTime) {
  write_simple_setup();
  // Note 60 on at 0, off after 144 ticks; the delta 8F FF FF FF 50 (2^32 - 48)
  // goes 48 ticks back: note 55 on at tick 96, off 144 ticks later at 240. In
  // samples the step back is taken in unsigned 32-bit arithmetic, as the play
  // list takes every step: it moves the time on by 60024 samples.
  Track track;
  track.event(0, {0x90, 60, 100});
  track.bytes += std::string("\x81\x10\x80\x3C\x00", 5);
  track.bytes += std::string("\x8F\xFF\xFF\xFF\x50\x90\x37\x64", 8);
  track.bytes += std::string("\x81\x10\x80\x37\x00", 5);
  write("back.mid", smf(track));
  const RunResult run = render("back.mid");
  ASSERT_EQ(run.status, 0) << run.err;
  // 16537 + 60024 + 16537 samples, and the tail of 2 s.
  EXPECT_EQ(reported_length(run.out), 93098) << run.out;
  EXPECT_EQ(read_wave(dir + "/out.wav").frames(), size_t(93098 + 2 * 22050));
}

// More events than one 2 MiB allocation holds: two notes a millisecond (on two
// keys of eight, 4 ms each) for 65.55 s, 262,200 note events in all. Every note
// is played: its label says so, and it starts where it was written.
TEST_F(RenderTest, SongOfManyEventsPlaysEveryNote) {
  write_simple_setup();
  constexpr int TICKS = 65550;  // 1 ms each: 500 ticks a quarter at 120 bpm
  constexpr int LENGTH = 4;
  std::string events;
  int delta = 0;
  auto add = [&](int note, int velocity) {  // note-on, and under running status after the first
    events += char(delta);
    if (events.size() == 1) events += '\x90';
    events += char(60 + note % 8);
    events += char(velocity);
    delta = 0;
  };
  for (int tick = 0; tick < TICKS + LENGTH; tick++, delta++) {
    for (int k = 0; k < 2 && tick >= LENGTH; k++) add(2 * (tick - LENGTH) + k, 0);  // the notes that end
    for (int k = 0; k < 2 && tick < TICKS; k++) add(2 * tick + k, 100);
  }
  write("many.mid", "MThd" + be32(6) + be16(0) + be16(1) + be16(500) + "MTrk" +
                         be32(uint32_t(events.size() + 4)) + events + std::string("\x00\xFF\x2F\x00", 4));
  const RunResult run = run_quavelin(
      {"-idv", "-Ow", "-s", "8000", "-p", "16", "--labels", "-o", dir + "/out", dir + "/many.mid"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string labels = read_file(dir + "/out/many.notes.csv");
  size_t rows = 0, played = 0;
  long last_onset = -1;
  bool in_order = true;
  for (size_t at = labels.find('\n') + 1; at < labels.size(); at = labels.find('\n', at) + 1) {
    const std::string row = labels.substr(at, labels.find('\n', at) - at);
    rows++;
    if (row.ends_with(",played")) played++;
    size_t field = 0;  // the onset is the seventh
    for (int comma = 0; comma < 6 && field != std::string::npos; comma++) field = row.find(',', field) + 1;
    const long onset = std::strtol(row.c_str() + field, nullptr, 10);
    in_order = in_order && onset >= last_onset;
    last_onset = onset;
  }
  EXPECT_EQ(rows, size_t(2 * TICKS));
  EXPECT_EQ(played, size_t(2 * TICKS));
  EXPECT_TRUE(in_order);
  EXPECT_NEAR(double(last_onset), (TICKS - 1) * 8.0, 8.0);  // 8 frames a millisecond
}

TEST_F(RenderTest, SongOfTooManyEventsIsSkipped) {
  write_simple_setup();
  // A header, a track header and zeros, compressed: every three bytes are one
  // more event (delta 0, note-off under running status), more than a song may
  // have, from a file of about 25 KB.
  const std::string plain = dir + "/zeros.mid";
  {
    FILE* gzip = popen(("gzip -c >" + plain + ".gz").c_str(), "w");
    ASSERT_NE(gzip, nullptr);
    const std::string head = smf(Track()).substr(0, 22);
    std::fwrite(head.data(), 1, head.size(), gzip);
    const std::string zeros(3 * 4096, '\0');
    for (int written = 0; written < (1 << 23); written += 4096) std::fwrite(zeros.data(), 1, zeros.size(), gzip);
    ASSERT_EQ(pclose(gzip), 0);
  }
  write("song.mid", smf(one_note()));
  const RunResult run = run_quavelin(
      {"-id", "-Ow", "-s", "22050", "-o", dir + "/out.wav", plain + ".gz", dir + "/song.mid"}, dir);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find(plain + ".gz: Too many events\n"), std::string::npos) << run.out;
  EXPECT_EQ(read_wave(dir + "/out.wav").frames(), size_t(22050 + 2 * 22050));
}

// ---- Compressed files ----

struct Decoded {
  int channels = 0, rate = 0;
  std::vector<int16_t> samples;  // interleaved
  std::string title, copyright;
  size_t frames() const { return channels ? samples.size() / size_t(channels) : 0; }
};

Decoded decode(const std::string& path) {
  Decoded out;
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return out;
  out.channels = info.channels;
  out.rate = info.samplerate;
  std::vector<int16_t> chunk(4096 * size_t(info.channels));
  sf_count_t got;
  while ((got = sf_readf_short(file, chunk.data(), 4096)) > 0)
    out.samples.insert(out.samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
  const char* title = sf_get_string(file, SF_STR_TITLE);
  const char* copyright = sf_get_string(file, SF_STR_COPYRIGHT);
  out.title = title ? title : "";
  out.copyright = copyright ? copyright : "";
  sf_close(file);
  return out;
}

// The song of one_note with a name in its first track and a copyright notice.
std::string named_song() {
  Track track;
  track.event(0, {0xFF, 0x03, 9, 'M', 'a', 'p', 'l', 'e', ' ', 'R', 'a', 'g'});
  track.event(0, {0xFF, 0x02, 6, '(', 'c', ')', ' ', 'M', 'e'});
  track.event(0, {0x90, 69, 100}).event(96, {0x80, 69, 0}).event(96, {0xB0, 7, 100});
  return smf(track);
}

struct CompressedCase {
  const char* name;
  std::vector<std::string> options;  // after -idv
  const char* file;
  int channels;
};

// FLAC is lossless: its samples are the WAVE render's, to the bit, whether
// chosen by letter or by the output name's ending, stereo or mono.
TEST_F(RenderTest, FlacDecodesToTheWaveRendersSamples) {
  write_simple_setup();
  write("song.mid", named_song());
  const CompressedCase cases[] = {
      {"letter", {"-Of"}, "out.flac", 2},
      {"ending", {"-Ow"}, "out.FLAC", 2},
      {"mono", {"-OfM"}, "out.flac", 1},
  };
  for (const CompressedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wave_mode = c.channels == 1 ? "-OwM" : "-Ow";
    const RunResult wave_run =
        run_quavelin({"-id", wave_mode, "-s", "22050", "-o", dir + "/ref.wav", dir + "/song.mid"}, dir);
    ASSERT_EQ(wave_run.status, 0) << wave_run.out;
    std::vector<std::string> args = {"-id"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-s", "22050", "-o", dir + "/" + c.file, dir + "/song.mid"});
    const RunResult run = run_quavelin(args, dir);
    ASSERT_EQ(run.status, 0) << run.out;
    const Wave wave = read_wave(dir + "/ref.wav");
    const Decoded flac = decode(dir + "/" + c.file);
    EXPECT_EQ(flac.channels, c.channels);
    EXPECT_EQ(flac.rate, 22050);
    ASSERT_EQ(flac.samples.size(), wave.samples.size());
    EXPECT_TRUE(flac.samples == wave.samples);
    EXPECT_EQ(flac.title, "Maple Rag");
    EXPECT_EQ(flac.copyright, "(c) Me");
  }
}

// Ogg Vorbis and Opus are lossy: the render plays (the note's pitch is there)
// and lasts as long as the WAVE render, within one 20 ms frame.
TEST_F(RenderTest, OggRendersPlayAndLastAsLongAsTheWave) {
  write_simple_setup();
  write("song.mid", named_song());
  struct OggCase {
    const char* name;
    const char* mode;
    const char* file;
    int rate;
  };
  const OggCase cases[] = {
      {"vorbis", "-Ov", "out.ogg", 22050},
      {"vorbis_by_ending", "-Ow", "out.oga", 44100},
      {"opus", "-Oo", "out.opus", 48000},
  };
  for (const OggCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rate = std::to_string(c.rate);
    const RunResult wave_run =
        run_quavelin({"-id", "-Ow", "-s", rate, "-o", dir + "/ref.wav", dir + "/song.mid"}, dir);
    ASSERT_EQ(wave_run.status, 0) << wave_run.out;
    const RunResult run =
        run_quavelin({"-id", c.mode, "-s", rate, "-o", dir + "/" + c.file, dir + "/song.mid"}, dir);
    ASSERT_EQ(run.status, 0) << run.out;
    const Wave wave = read_wave(dir + "/ref.wav");
    const Decoded ogg = decode(dir + "/" + c.file);
    ASSERT_EQ(ogg.channels, 2);
    ASSERT_EQ(ogg.rate, c.rate);
    const long frame = c.rate / 50;  // 20 ms
    EXPECT_LE(std::labs(long(ogg.frames()) - long(wave.frames())), frame)
        << ogg.frames() << " against " << wave.frames();
    Wave heard;
    heard.channels = ogg.channels;
    heard.rate = ogg.rate;
    heard.samples = ogg.samples;
    EXPECT_NEAR(peak_frequency(heard, 0, size_t(c.rate / 10), size_t(c.rate / 3), 400, 480), 441.0, 441.0 * 0.01);
    EXPECT_EQ(ogg.title, "Maple Rag");
  }
}

// The Opus encoder takes five rates only: any other is refused before a file
// is made, as an output that cannot be opened.
TEST_F(RenderTest, OpusAtARateItCannotTakeIsRefused) {
  write_simple_setup();
  write("song.mid", named_song());
  const RunResult run =
      run_quavelin({"-id", "-Oo", "-s", "44100", "-o", dir + "/out.opus", dir + "/song.mid"}, dir);
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  const std::string all = run.out + run.err;
  EXPECT_NE(all.find("Ogg Opus takes 8000, 12000, 16000, 24000 or 48000 Hz, not 44100 Hz"), std::string::npos)
      << all;
  EXPECT_NE(all.find("Couldn't open Ogg Opus file\n"), std::string::npos) << all;
  EXPECT_FALSE(std::filesystem::exists(dir + "/out.opus"));
}

// ---- Bad use of the command line, signals and full disks ----

TEST_F(RenderTest, OutputThatIsAMidiInputIsRefused) {
  write_simple_setup();
  const std::string song = smf(one_note());
  write("song.mid", song);
  std::filesystem::create_hard_link(dir + "/song.mid", dir + "/linked.wav");
  std::filesystem::create_directory(dir + "/lib");
  write("lib/found.mid", song);
  struct Case {
    const char* output;
    std::vector<std::string> inputs;
    const char* named;
  };
  const Case cases[] = {
      {"song.mid", {"song.mid"}, "song.mid"},
      {"./song.mid", {"other.mid", "song.mid"}, "song.mid"},
      {"linked.wav", {"song.mid"}, "song.mid"},
      {"lib/found.mid", {"found.mid"}, "found.mid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {"-id", "-L", dir + "/lib", "-Ow", "-o", c.output};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const RunResult run = run_quavelin(args, dir);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, std::string("Output file ") + c.output + " is the MIDI file " + c.named +
                           "\nCouldn't open RIFF WAVE file\n");
    EXPECT_EQ(read_file(dir + "/song.mid"), song);
    EXPECT_EQ(read_file(dir + "/lib/found.mid"), song);
  }
  // Standard input read from the output file is refused too; a new file is no MIDI file.
  EXPECT_EQ(wait_status(start_quavelin({"-id", "-Ow", "-o", "song.mid", "-"}, dir, dir + "/song.mid")), 2);
  EXPECT_EQ(read_file(dir + "/song.mid"), song);
  EXPECT_EQ(run_quavelin({"-id", "-Ow", "-o", "new.wav", "song.mid"}, dir).status, 0);
}

TEST_F(RenderTest, FailedWritesEndThePlayWithStatusTwo) {
  write_simple_setup();
  write("song.mid", smf(one_note()));
  for (const char* mode : {"-Ow", "-Or", "-Of", "-Ov"}) {
    SCOPED_TRACE(mode);
    const RunResult run =
        run_quavelin({"-idv", mode, "-o", "/dev/full", dir + "/song.mid", dir + "/song.mid"}, dir);
    EXPECT_EQ(run.status, 2) << run.err;
    size_t at = run.out.find("/dev/full: No space left on device\n");
    EXPECT_NE(at, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("/dev/full", at + 1), std::string::npos) << run.out;  // once
    EXPECT_EQ(run.out.find("Playing time"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Playing " + dir + "/song.mid"), run.out.rfind("Playing " + dir + "/song.mid"))
        << run.out;  // the second song is not started
  }
}

uint32_t le32_at(const std::string& bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
         uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

TEST_F(RenderTest, StopSignalEndsAtABlockWithTheWaveComplete) {
  write_simple_setup();
  // The slowest tempo: each 127-tick step lasts half a minute, so the render
  // is still running when the signal comes.
  Track track;
  track.event(0, {0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF}).event(0, {0x90, 69, 100});
  for (int i = 0; i < 40; i++) track.event(127, {0xB0, 7, 100});
  write("long.mid", smf(track));
  std::signal(SIGHUP, SIG_DFL);  // the program started below takes it as this test has it
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    std::filesystem::remove(dir + "/out.wav");
    pid_t child = start_quavelin({"-id", "-Ow", "-o", "out.wav", "long.mid"}, dir);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_for_size(dir + "/out.wav", 44 + 8 * 8192, std::chrono::seconds(60)));
    kill(child, number);
    EXPECT_EQ(wait_status(child), 128 + number);  // an exit, not a death by the signal
    const std::string wave = read_file(dir + "/out.wav");
    ASSERT_GT(wave.size(), 44u);
    const uint32_t data = uint32_t(wave.size() - 44);
    EXPECT_EQ(data % (2048 * 4), 0u) << data;  // whole blocks of 2048 stereo frames
    EXPECT_EQ(le32_at(wave, 4), data + 36);
    EXPECT_EQ(le32_at(wave, 40), data);
  }
}

// ---- With the real patch set ----

TEST_F(RenderTest, PianoA4MeasuresFourHundredForty) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  Track track;
  track.event(0, {0xC0, 0}).event(0, {0x90, 69, 100}).event(127, {0x80, 69, 0});
  write("a4.mid", smf(track));
  const RunResult run = run_quavelin(
      {"-L", data, "-idv", "-Ow", "-s", "44100", "-o", dir + "/out.wav", dir + "/a4.mid"}, data);
  ASSERT_EQ(run.status, 0) << run.err;
  const Wave wave = read_wave(dir + "/out.wav");
  ASSERT_EQ(wave.rate, 44100);
  ASSERT_GT(wave.frames(), 44100u);
  const double f = peak_frequency(wave, 0, 4410, 22050, 400, 480);
  EXPECT_NEAR(f, 440.0, 440.0 * 0.005) << run.out;
}

}  // namespace
