// Song control through the C API: the tempo factor against the song's tempo
// map, transposition, mutes, gain, position, fonts from memory and loops in
// each convention against the same song written out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "library/library_fixture.h"
#include "quavelin/quavelin.h"
#include "support/smf_builder.h"
#include "support/test_support.h"

namespace {

constexpr unsigned RATE = LIBRARY_TEST_RATE;  // 22050
constexpr long TAIL = 2 * long(RATE);         // a patch song's tail
// At 60 beats a minute and 2205 ticks a quarter a tick is 10 frames exactly,
// so a tempo event and a change of factor fall on whole frames.
constexpr int DIVISION = 2205;
constexpr uint32_t SLOW_TEMPO = 1000000;  // microseconds per quarter
constexpr long FRAMES_PER_TICK = 10;
__extension__ typedef unsigned __int128 Wide;  // sums of ticks x tempo

struct Note {
  uint32_t tick;
  uint32_t length;
  int key;
};

// One track of notes on channel 1 (events in time order), with extra events
// (ticks absolute, bytes raw) merged in.
struct Timed {
  uint32_t tick;
  std::string bytes;  // a whole event without its delta
};

std::string raw(std::initializer_list<int> bytes) { return smf_bytes(bytes); }

std::string meta_bytes(int type, const std::string& data) {
  return raw({0xFF, type}) + smf_vlq(uint32_t(data.size())) + data;
}

std::string tempo_bytes(uint32_t tempo) {
  return meta_bytes(0x51, raw({int(tempo >> 16 & 0xFF), int(tempo >> 8 & 0xFF), int(tempo & 0xFF)}));
}

std::string track_of(std::vector<Timed> events) {
  std::stable_sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) { return a.tick < b.tick; });
  std::string out;
  uint32_t now = 0;
  for (const Timed& e : events) {
    out += smf_vlq(e.tick - now) + e.bytes;
    now = e.tick;
  }
  return out;
}

std::vector<Timed> note_events(const std::vector<Note>& notes, int channel = 0) {
  std::vector<Timed> events;
  for (const Note& n : notes) {
    events.push_back({n.tick, raw({0x90 | channel, n.key, 100})});
    events.push_back({n.tick + n.length, raw({0x80 | channel, n.key, 0})});
  }
  return events;
}

std::string song_of(std::vector<Timed> events, int division = DIVISION, uint32_t tempo = SLOW_TEMPO) {
  events.insert(events.begin(), {0, tempo_bytes(tempo)});
  return smf_file(0, division, {track_of(events)});
}

class SongControlTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    synth_ = quavelin_new(LIBRARY_CONFIG, RATE, 0);
    ASSERT_NE(synth_, nullptr) << quavelin_error(nullptr);
  }
  void TearDown() override {
    quavelin_delete(synth_);
    LibraryTest::TearDown();
  }

  quavelin_song* open(const std::string& bytes) {
    quavelin_song* song = quavelin_open_memory(synth_, bytes.data(), bytes.size());
    EXPECT_NE(song, nullptr) << quavelin_error(synth_);
    return song;
  }

  // Frames from the song, count of them or to its end (count < 0), in calls of step.
  static std::vector<int16_t> render(quavelin_song* song, long count = -1, long step = 1024) {
    std::vector<int16_t> all;
    std::vector<int16_t> frames(size_t(step) * 2);
    while (count < 0 || long(all.size() / 2) < count) {
      const long want = count < 0 ? step : std::min(step, count - long(all.size() / 2));
      const long n = quavelin_render_s16(song, frames.data(), want);
      if (n <= 0) break;
      all.insert(all.end(), frames.begin(), frames.begin() + n * 2);
    }
    return all;
  }

  // A whole song, with a setting made right after it opens.
  template <typename Setting>
  std::vector<int16_t> render_song(const std::string& bytes, Setting&& setting) {
    quavelin_song* song = open(bytes);
    if (!song) return {};
    setting(song);
    std::vector<int16_t> all = render(song);
    quavelin_close(song);
    return all;
  }
  std::vector<int16_t> render_song(const std::string& bytes) {
    return render_song(bytes, [](quavelin_song*) {});
  }

  // Renders a song whose tempo doubles at frame 10240 by a call, and the same
  // song with a tempo event there: the same frames.
  void expect_change_in_the_middle_retimes_later_events();

  quavelin_synth* synth_ = nullptr;
  bool with_font_ = false;
};

std::string first_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return "first difference at frame " + std::to_string(i / 2);
  return a.size() == b.size() ? "equal"
                              : "frames " + std::to_string(a.size() / 2) + " and " + std::to_string(b.size() / 2);
}

// The frequency of the left channel over frames [from, to), from the mean
// spacing of its upward zero crossings (interpolated between samples).
double measured_frequency(const std::vector<int16_t>& frames, long from, long to) {
  double first = -1, last = -1;
  int crossings = 0;
  for (long i = from + 1; i < to; i++) {
    const int a = frames[size_t(i - 1) * 2], b = frames[size_t(i) * 2];
    if (a < 0 && b >= 0) {
      const double at = double(i - 1) + double(-a) / double(b - a);
      if (first < 0) first = at;
      last = at;
      crossings++;
    }
  }
  return crossings > 1 ? (crossings - 1) * double(RATE) / (last - first) : 0.0;
}

// ---- Tempo ----

TEST_F(SongControlTest, FactorTwoHalvesTheSongToTheFrame) {
  const std::string song = song_of(note_events({{0, 4410, 60}, {4410, 4410, 64}, {8820, 2205, 67}}));
  const long written = (8820 + 2205) * FRAMES_PER_TICK;
  quavelin_song* handle = open(song);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(quavelin_song_frames(handle), (unsigned long long)(written + TAIL));
  ASSERT_EQ(quavelin_set_tempo(handle, 2.0), 0) << quavelin_error(synth_);
  EXPECT_EQ(quavelin_song_frames(handle), (unsigned long long)(written / 2 + TAIL));
  EXPECT_EQ(long(render(handle).size() / 2), written / 2 + TAIL);
  quavelin_close(handle);
}

TEST_F(SongControlTest, FactorTwoKeepsThePitch) {
  // One A held for four seconds as written: two at factor 2.
  const std::string song = song_of(note_events({{0, 8820, 69}}));
  const std::vector<int16_t> as_written = render_song(song);
  const std::vector<int16_t> twice = render_song(song, [](quavelin_song* s) { quavelin_set_tempo(s, 2.0); });
  const long window_end = RATE * 3 / 2;
  const double written_hz = measured_frequency(as_written, RATE / 2, window_end);
  const double fast_hz = measured_frequency(twice, RATE / 2, window_end);
  EXPECT_NEAR(written_hz, 440.0, 440.0 * 0.025);  // A4, within a quarter of a semitone
  EXPECT_NEAR(fast_hz, written_hz, written_hz * 0.001) << "as written " << written_hz << " Hz, at 2: " << fast_hz;
  // Until the note-off the frames are the same ones.
  ASSERT_GE(twice.size(), size_t(2 * RATE * 2));
  EXPECT_TRUE(std::equal(twice.begin(), twice.begin() + 2 * RATE * 2, as_written.begin()));
}

// A change of factor in the middle retimes only what follows: the render is
// the song with a tempo event where the change came, sample for sample.
void SongControlTest::expect_change_in_the_middle_retimes_later_events() {
  const std::vector<Note> notes = {{0, 400, 60}, {500, 400, 62}, {1000, 400, 64},
                                   {1500, 400, 65}, {2000, 400, 67}, {2500, 600, 72}};
  const uint32_t change_tick = 1024;  // 10240 frames: five whole blocks
  const long change_frame = change_tick * FRAMES_PER_TICK;
  std::vector<Timed> with_tempo = note_events(notes);
  with_tempo.push_back({change_tick, tempo_bytes(SLOW_TEMPO / 2)});
  const std::vector<int16_t> expected = render_song(song_of(with_tempo));
  ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](int16_t v) { return v != 0; }));

  quavelin_song* song = open(song_of(note_events(notes)));
  ASSERT_NE(song, nullptr);
  std::vector<int16_t> got = render(song, change_frame);
  ASSERT_EQ(quavelin_set_tempo(song, 2.0), 0) << quavelin_error(synth_);
  const std::vector<int16_t> rest = render(song);
  got.insert(got.end(), rest.begin(), rest.end());
  quavelin_set_tempo(song, 1.0);
  quavelin_close(song);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
  const long written_end = (2500 + 600) * FRAMES_PER_TICK;
  if (!with_font_) {  // a font song's tail ends when its voices have died away
    EXPECT_EQ(long(got.size() / 2), change_frame + (written_end - change_frame) / 2 + TAIL);
  }
}

TEST_F(SongControlTest, FactorChangedInTheMiddleRetimesOnlyLaterEvents) {
  expect_change_in_the_middle_retimes_later_events();
}

TEST_F(SongControlTest, FactorChangedInTheMiddleWithAFontRetimesOnlyLaterEvents) {
  const std::string font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  if (access(font.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << font;
  ASSERT_EQ(quavelin_add_soundfont(synth_, font.c_str()), 0);
  with_font_ = true;
  expect_change_in_the_middle_retimes_later_events();
}

// Ten thousand tempo changes, each a tempo that no whole number of frames a
// tick fits: at factor 1.5 the song ends where its tempo map says, to a frame.
TEST_F(SongControlTest, TenThousandTempoEventsEndOnTheTempoMap) {
  constexpr int division = 480;
  constexpr int changes = 10000;
  std::vector<Timed> events;
  uint32_t tick = 0, tempo = 500000, seed = 12345;
  Wide beats = 0;  // ticks x microseconds per quarter
  for (int i = 0; i < changes; i++) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t delta = 1 + (seed >> 16) % 13;
    beats += (Wide)delta * tempo;
    tick += delta;
    tempo = 300001 + (seed >> 8) % 400000;
    events.push_back({tick, tempo_bytes(tempo)});
  }
  beats += (Wide)7 * tempo;
  events.push_back({0, raw({0x90, 60, 100})});
  events.push_back({tick + 7, raw({0x80, 60, 0})});
  std::vector<Timed> track;
  track.push_back({0, tempo_bytes(500000)});
  track.insert(track.end(), events.begin(), events.end());
  const std::string bytes = smf_file(0, division, {track_of(track)});
  // frames = beats x rate / (division x 10^6 x 1.5), rounded down
  const auto exact = long(beats * RATE * 2 / ((Wide)division * 1000000 * 3));

  quavelin_song* song = open(bytes);
  ASSERT_NE(song, nullptr);
  ASSERT_EQ(quavelin_set_tempo(song, 1.5), 0);
  const long length = long(quavelin_song_frames(song)) - TAIL;
  EXPECT_LE(std::labs(length - exact), 1) << "tempo map " << exact << ", song " << length;
  EXPECT_EQ(long(render(song, -1, 4096).size() / 2), length + TAIL);
  quavelin_close(song);
}

TEST_F(SongControlTest, TempoOutOfRangeIsRefusedWithTheReason) {
  quavelin_song* song = open(song_of(note_events({{0, 100, 60}})));
  ASSERT_NE(song, nullptr);
  for (double factor : {0.0, 0.2, 4.5, -1.0, std::nan("")}) {
    EXPECT_EQ(quavelin_set_tempo(song, factor), -1) << factor;
    EXPECT_NE(std::string(quavelin_error(synth_)).find("tempo factor"), std::string::npos) << factor;
  }
  EXPECT_EQ(quavelin_set_tempo(song, 0.25), 0);
  EXPECT_EQ(quavelin_set_tempo(song, 4.0), 0);
  EXPECT_EQ(quavelin_set_tempo(nullptr, 1.0), -1);
  quavelin_close(song);
}

TEST_F(SongControlTest, TempoStaysForTheNextSong) {
  const std::string bytes = song_of(note_events({{0, 2205, 60}}));
  quavelin_song* song = open(bytes);
  ASSERT_NE(song, nullptr);
  ASSERT_EQ(quavelin_set_tempo(song, 2.0), 0);
  quavelin_close(song);
  song = open(bytes);
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(quavelin_song_frames(song), (unsigned long long)(2205 * FRAMES_PER_TICK / 2 + TAIL));
  quavelin_close(song);
}

// ---- Transposition, mutes, gain, position, fonts from memory ----

std::vector<Timed> control_events(int channel, int controller, int value, uint32_t tick) {
  return {{tick, raw({0xB0 | channel, controller, value})}};
}

std::vector<Timed> joined(std::vector<Timed> a, const std::vector<Timed>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SongControlTest, TransposeMovesTheNotesButNotTheDrums) {
  const std::vector<Note> drums = {{0, 300, 36}, {600, 300, 38}};
  const std::string song = song_of(joined(note_events({{0, 900, 60}, {400, 500, 64}}), note_events(drums, 9)));
  const std::string written = song_of(joined(note_events({{0, 900, 72}, {400, 500, 76}}), note_events(drums, 9)));
  const std::vector<int16_t> expected = render_song(written);
  const std::vector<int16_t> got = render_song(song, [](quavelin_song* s) { quavelin_set_transpose(s, 12); });
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
  // The transposition stays for the synthesizer's next songs, until set back.
  const std::vector<int16_t> still = render_song(song);
  EXPECT_TRUE(still == got);
  EXPECT_FALSE(render_song(song, [](quavelin_song* s) { quavelin_set_transpose(s, 0); }) == got);
}

// A note sounding when the transposition changes ends at its own note-off,
// and the notes after it are moved.
TEST_F(SongControlTest, TransposeChangedWhileANoteSoundsLeavesNoneStuck) {
  const std::vector<int16_t> expected = render_song(song_of(note_events({{0, 1500, 60}, {1600, 400, 69}})));
  EXPECT_FALSE(expected == render_song(song_of(note_events({{0, 1500, 60}, {1600, 400, 64}}))));
  quavelin_song* song = open(song_of(note_events({{0, 1500, 60}, {1600, 400, 64}})));
  ASSERT_NE(song, nullptr);
  std::vector<int16_t> got = render(song, 10240);
  ASSERT_EQ(quavelin_set_transpose(song, 5), 0);
  const std::vector<int16_t> rest = render(song);
  got.insert(got.end(), rest.begin(), rest.end());
  quavelin_close(song);
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
}

TEST_F(SongControlTest, TransposeOutOfRangeIsRefused) {
  quavelin_song* song = open(song_of(note_events({{0, 100, 60}})));
  ASSERT_NE(song, nullptr);
  for (int semitones : {-25, 25, 1000}) {
    EXPECT_EQ(quavelin_set_transpose(song, semitones), -1);
    EXPECT_NE(std::string(quavelin_error(synth_)).find("transposition"), std::string::npos);
  }
  EXPECT_EQ(quavelin_set_transpose(song, -24), 0);
  EXPECT_EQ(quavelin_set_transpose(song, 24), 0);
  EXPECT_EQ(quavelin_set_transpose(song, 0), 0);
  quavelin_close(song);
}

// Muting at frame 10240 (tick 1024) ends channel 2's note there; while muted
// its program and volume change; after unmuting its next note has them.
TEST_F(SongControlTest, MuteReleasesAndUnmutePlaysTheChannelAsTheSongSetIt) {
  const std::vector<Timed> first = note_events({{0, 3000, 60}});
  const std::vector<Timed> changes = joined({{1200, raw({0xC1, 40})}}, control_events(1, 7, 50, 1300));
  const std::vector<Timed> later = note_events({{2500, 500, 67}}, 1);
  const std::string song = song_of(joined(joined(joined(first, note_events({{0, 3000, 64}}, 1)), changes), later));
  const std::string written =
      song_of(joined(joined(joined(first, note_events({{0, 1024, 64}}, 1)), changes), later));
  const std::vector<int16_t> expected = render_song(written);

  quavelin_song* handle = open(song);
  ASSERT_NE(handle, nullptr);
  std::vector<int16_t> got = render(handle, 10240);
  ASSERT_EQ(quavelin_mute_channel(handle, 1, 1), 0);
  std::vector<int16_t> part = render(handle, 10240);
  got.insert(got.end(), part.begin(), part.end());
  ASSERT_EQ(quavelin_mute_channel(handle, 1, 0), 0);
  part = render(handle);
  got.insert(got.end(), part.begin(), part.end());
  quavelin_close(handle);
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
  EXPECT_FALSE(got == render_song(song)) << "muting changed nothing";
  EXPECT_EQ(quavelin_mute_channel(nullptr, 1, 1), -1);
}

TEST_F(SongControlTest, MuteNamesChannelsFromZeroToFifteen) {
  quavelin_song* song = open(song_of(note_events({{0, 100, 60}})));
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(quavelin_mute_channel(song, 16, 1), -1);
  EXPECT_EQ(quavelin_mute_channel(song, -1, 1), -1);
  EXPECT_EQ(quavelin_mute_channel(song, 15, 1), 0);
  quavelin_close(song);
}

// The gain is the amplification: 0.5 plays as -A 35, and 1.0 as the default.
TEST_F(SongControlTest, GainIsTheAmplificationAsALinearFactor) {
  const std::string song = song_of(note_events({{0, 900, 60}, {300, 900, 67}}));
  const std::vector<int16_t> as_is = render_song(song);
  ASSERT_EQ(quavelin_set_option(synth_, QUAVELIN_OPT_AMPLIFICATION, 35), 0);
  const std::vector<int16_t> at_35 = render_song(song);
  ASSERT_FALSE(at_35 == as_is);
  ASSERT_EQ(quavelin_set_gain(synth_, 0.5), 0);
  EXPECT_TRUE(render_song(song) == at_35);
  ASSERT_EQ(quavelin_set_gain(synth_, 1.0), 0);
  EXPECT_TRUE(render_song(song) == as_is);
  EXPECT_EQ(quavelin_set_gain(synth_, -0.1), -1);
  EXPECT_EQ(quavelin_set_gain(synth_, 12.0), -1);
  EXPECT_EQ(quavelin_set_gain(synth_, std::nan("")), -1);
  EXPECT_NE(std::string(quavelin_error(synth_)).find("gain"), std::string::npos);
}

TEST_F(SongControlTest, GainChangedWhilePlayingChangesTheFramesAfter) {
  const std::string song = song_of(note_events({{0, 2000, 60}}));
  const std::vector<int16_t> loud = render_song(song);
  quavelin_song* handle = open(song);
  ASSERT_NE(handle, nullptr);
  const std::vector<int16_t> before = render(handle, 4096);
  ASSERT_EQ(quavelin_set_gain(synth_, 0.0), 0);
  const std::vector<int16_t> after = render(handle, 4096);
  quavelin_close(handle);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), loud.begin()));
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](int16_t v) { return v == 0; }));
}

TEST_F(SongControlTest, PositionCountsTheMillisecondsHandedOver) {
  quavelin_song* song = open(song_of(note_events({{0, 8820, 60}})));
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(quavelin_position_ms(song), 0);
  render(song, 22050, 1000);
  EXPECT_EQ(quavelin_position_ms(song), 1000);
  render(song, 11025 + 22, 1000);
  EXPECT_EQ(quavelin_position_ms(song), 1500);  // 1500.99 ms, rounded down
  ASSERT_EQ(quavelin_seek(song, 4410), 0);
  EXPECT_EQ(quavelin_position_ms(song), 200);
  // At twice the tempo a second of frames is two seconds of the song.
  ASSERT_EQ(quavelin_seek(song, 0), 0);
  ASSERT_EQ(quavelin_set_tempo(song, 2.0), 0);
  render(song, 22050, 1000);
  EXPECT_EQ(quavelin_position_ms(song), 2000);
  quavelin_set_tempo(song, 1.0);
  quavelin_close(song);
  EXPECT_EQ(quavelin_position_ms(song), -1);
}

TEST_F(SongControlTest, FontFromMemoryPlaysAsTheSameFile) {
  const std::string font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  const std::string bytes = read_file(font);
  if (bytes.empty()) GTEST_SKIP() << "no " << font;
  const std::string song = song_of(joined(note_events({{0, 900, 60}, {300, 900, 67}}), note_events({{0, 300, 38}}, 9)));
  ASSERT_EQ(quavelin_add_soundfont(synth_, font.c_str()), 0);
  const std::vector<int16_t> from_file = render_song(song);
  quavelin_delete(synth_);
  synth_ = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth_, nullptr);
  std::string copy = bytes;
  ASSERT_EQ(quavelin_add_soundfont_memory(synth_, copy.data(), copy.size()), 0);
  std::fill(copy.begin(), copy.end(), '\0');  // the library keeps its own copy
  const std::vector<int16_t> from_memory = render_song(song);
  ASSERT_TRUE(std::any_of(from_file.begin(), from_file.end(), [](int16_t v) { return v != 0; }));
  EXPECT_TRUE(from_memory == from_file) << first_difference(from_memory, from_file);
  EXPECT_EQ(quavelin_add_soundfont_memory(synth_, nullptr, 10), -1);
  EXPECT_EQ(quavelin_add_soundfont_memory(synth_, bytes.data(), 0), -1);
}

// ---- Loops ----

// The loop section [start, end) of a song's notes, in ticks.
struct LoopSpan {
  uint32_t start;
  uint32_t end;
};

// The notes and other events with the loop section played `plays` times:
// each pass but the last ends the notes it holds at the loop's end, and what
// follows the loop comes after the last pass.
std::vector<Timed> written_out(const std::vector<Note>& notes, LoopSpan loop, int plays,
                               const std::vector<Timed>& others = {}) {
  const uint32_t length = loop.end - loop.start;
  std::vector<Timed> events;
  for (const Timed& e : others) {
    if (e.tick < loop.start) events.push_back(e);
    if (e.tick >= loop.end) events.push_back({e.tick + (plays - 1) * length, e.bytes});
    if (e.tick < loop.start || e.tick >= loop.end) continue;
    for (int pass = 0; pass < plays; pass++) events.push_back({e.tick + pass * length, e.bytes});
  }
  for (const Note& n : notes) {
    const uint32_t off = n.tick + n.length;
    if (n.tick < loop.start) {
      const uint32_t shifted_off = off >= loop.end ? off + (plays - 1) * length : off;
      events.push_back({n.tick, raw({0x90, n.key, 100})});
      events.push_back({shifted_off, raw({0x80, n.key, 0})});
      continue;
    }
    if (n.tick >= loop.end) {
      events.push_back({n.tick + (plays - 1) * length, raw({0x90, n.key, 100})});
      events.push_back({off + (plays - 1) * length, raw({0x80, n.key, 0})});
      continue;
    }
    for (int pass = 0; pass < plays; pass++) {
      const uint32_t shift = pass * length;
      const bool last = pass == plays - 1;
      events.push_back({n.tick + shift, raw({0x90, n.key, 100})});
      const uint32_t end_of_pass = loop.end + shift;
      events.push_back({off < loop.end ? off + shift : last ? off + shift : end_of_pass, raw({0x80, n.key, 0})});
    }
  }
  // Each tick's note-offs go first, as the turn ends the held notes before the loop starts again.
  std::stable_sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) {
    return a.tick < b.tick || (a.tick == b.tick && (a.bytes[0] & 0xF0) == 0x80 && (b.bytes[0] & 0xF0) != 0x80);
  });
  return events;
}

// Notes before, in and after the loop, one held across its end.
const std::vector<Note> LOOP_NOTES = {{0, 800, 55},    {1000, 500, 60}, {1600, 800, 64},
                                      {2500, 1000, 67}, {3600, 400, 72}};
constexpr LoopSpan LOOP = {1000, 3000};
// CC111 loops to the song's last event.
constexpr LoopSpan LOOP_TO_END = {1000, 4000};

struct ConventionCase {
  const char* name;
  const char* style;  // null: the default
  std::vector<Timed> marks;
  LoopSpan loop;
};

std::string marker(const char* text) { return meta_bytes(6, text); }

std::vector<ConventionCase> convention_cases() {
  return {
      {"Markers", nullptr, {{LOOP.start, marker("loopStart")}, {LOOP.end, marker("loopEnd")}}, LOOP},
      {"MarkersAnyCase", "markers", {{LOOP.start, marker("LOOPSTART")}, {LOOP.end, marker("loopend")}}, LOOP},
      {"Controller111", nullptr, {{LOOP_TO_END.start, raw({0xB0, 111, 0})}}, LOOP_TO_END},
      {"Controllers110And111", "cc110", {{LOOP.start, raw({0xB0, 110, 0})}, {LOOP.end, raw({0xB0, 111, 0})}}, LOOP},
      {"TrackLoop116And117", nullptr, {{LOOP.start, raw({0xB3, 116, 0})}, {LOOP.end, raw({0xB3, 117, 127})}}, LOOP},
      {"GlobalLoop118And119", "cc118", {{LOOP.start, raw({0xB0, 118, 0})}, {LOOP.end, raw({0xB0, 119, 127})}}, LOOP},
  };
}

class LoopConventionTest : public SongControlTest, public ::testing::WithParamInterface<ConventionCase> {};

std::vector<Timed> notes_with(const std::vector<Timed>& marks) {
  std::vector<Timed> events = marks;  // a mark goes ahead of the notes at its tick
  const std::vector<Timed> notes = note_events(LOOP_NOTES);
  events.insert(events.end(), notes.begin(), notes.end());
  return events;
}

// Played three times, the loop renders as the song written out with three
// passes, sample for sample, across both turns.
TEST_P(LoopConventionTest, TurnsRenderAsTheSongWrittenOut) {
  const ConventionCase& c = GetParam();
  const std::vector<int16_t> expected = render_song(song_of(written_out(LOOP_NOTES, c.loop, 3)));
  const std::vector<int16_t> got = render_song(song_of(notes_with(c.marks)), [&](quavelin_song* song) {
    if (c.style) {
      ASSERT_EQ(quavelin_set_loop_style(song, c.style), 0);
    }
    ASSERT_EQ(quavelin_set_loops(song, 3), 0);
    EXPECT_EQ(quavelin_song_frames(song),
              (unsigned long long)((4000 + 2 * (c.loop.end - c.loop.start)) * FRAMES_PER_TICK + TAIL));
  });
  EXPECT_EQ(got.size() / 2, expected.size() / 2);
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
}

// The callback comes once a turn, with the frame of the loop's end.
TEST_P(LoopConventionTest, CallbackFiresOncePerTurnAtItsFrame) {
  const ConventionCase& c = GetParam();
  std::vector<unsigned long long> turns;
  render_song(song_of(notes_with(c.marks)), [&](quavelin_song* song) {
    if (c.style) quavelin_set_loop_style(song, c.style);
    quavelin_set_loops(song, 4);
    quavelin_set_loop_callback(
        song, [](void* user, unsigned long long frame) { static_cast<decltype(turns)*>(user)->push_back(frame); },
        &turns);
  });
  const unsigned long long length = (c.loop.end - c.loop.start) * FRAMES_PER_TICK;
  const unsigned long long first = c.loop.end * FRAMES_PER_TICK;
  EXPECT_EQ(turns, (std::vector<unsigned long long>{first, first + length, first + 2 * length}));
}

INSTANTIATE_TEST_SUITE_P(Conventions, LoopConventionTest, ::testing::ValuesIn(convention_cases()),
                         [](const ::testing::TestParamInfo<ConventionCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(SongControlTest, LoopsPlayAsWrittenUntilAsked) {
  const std::string song = song_of(notes_with({{LOOP.start, marker("loopStart")}, {LOOP.end, marker("loopEnd")}}));
  const std::vector<int16_t> plain = render_song(song_of(note_events(LOOP_NOTES)));
  EXPECT_TRUE(render_song(song) == plain);
}

// A song with markers and a 111: the default takes the markers, cc111 the controller.
TEST_F(SongControlTest, LoopStyleChoosesAmongConventions) {
  const std::string song = song_of(notes_with({{500, raw({0xB0, 111, 0})},
                                               {LOOP.start, marker("loopStart")},
                                               {LOOP.end, marker("loopEnd")}}));
  auto frames_with = [&](const char* style) {
    quavelin_song* handle = open(song);
    if (style) {
      EXPECT_EQ(quavelin_set_loop_style(handle, style), 0);
    }
    quavelin_set_loops(handle, 2);
    const unsigned long long frames = quavelin_song_frames(handle);
    quavelin_close(handle);
    return (long long)(frames) - TAIL - 4000 * FRAMES_PER_TICK;
  };
  EXPECT_EQ(frames_with(nullptr), (LOOP.end - LOOP.start) * FRAMES_PER_TICK);
  EXPECT_EQ(frames_with("markers"), (LOOP.end - LOOP.start) * FRAMES_PER_TICK);
  EXPECT_EQ(frames_with("cc111"), (4000 - 500) * FRAMES_PER_TICK);
  EXPECT_EQ(frames_with("none"), 0);
  quavelin_song* handle = open(song);
  EXPECT_EQ(quavelin_set_loop_style(handle, "cc99"), -1);
  EXPECT_NE(std::string(quavelin_error(synth_)).find("loop style"), std::string::npos);
  EXPECT_EQ(quavelin_set_loops(handle, -2), -1);
  quavelin_close(handle);
}

// Count 0 plays the loop as often as the song's 116 says.
TEST_F(SongControlTest, LoopCountZeroTakesTheSongsCount) {
  const std::string song =
      song_of(notes_with({{LOOP.start, raw({0xB0, 116, 3})}, {LOOP.end, raw({0xB0, 117, 127})}}));
  const std::vector<int16_t> expected = render_song(song_of(written_out(LOOP_NOTES, LOOP, 3)));
  EXPECT_TRUE(render_song(song, [](quavelin_song* s) { quavelin_set_loops(s, 0); }) == expected);
}

// ---- Track loops: 116 / 117 loop their own track ----

// A melody on channel 1 in the first track, a bass on channel 2 in the second.
const std::vector<Note> BASS_NOTES = {{0, 700, 40}, {900, 1500, 43}, {2600, 900, 45}, {3700, 1000, 47}};
constexpr LoopSpan BASS_LOOP = {500, 1500};

std::string two_track_song(const std::vector<Timed>& melody, const std::vector<Timed>& bass) {
  std::vector<Timed> first = melody;
  first.insert(first.begin(), {0, tempo_bytes(SLOW_TEMPO)});
  return smf_file(1, DIVISION, {track_of(first), track_of(bass)});
}

std::vector<Timed> on_channel(std::vector<Timed> events, int channel) {
  for (Timed& e : events)
    if ((uint8_t(e.bytes[0]) & 0xF0) != 0xF0) e.bytes[0] = char((uint8_t(e.bytes[0]) & 0xF0) | channel);
  return events;
}

struct TrackLoopCase {
  const char* name;
  int melody_count, bass_count;  // the 116 values; a bass count of -1: the bass does not loop
  int loops;                     // quavelin_set_loops
  int melody_plays, bass_plays;  // what that makes of them
};

class TrackLoopTest : public SongControlTest, public ::testing::WithParamInterface<TrackLoopCase> {};

// Each track repeats its own loop as often as its count (or the count set)
// says while the other plays on: the render equals the two tracks written
// out, each with its loop repeated, sample for sample across every turn.
TEST_P(TrackLoopTest, EachTrackLoopsOnItsOwnAsTheTracksWrittenOut) {
  const TrackLoopCase& c = GetParam();
  std::vector<Timed> melody = {{LOOP.start, raw({0xB0, 116, c.melody_count})}, {LOOP.end, raw({0xB0, 117, 127})}};
  melody = joined(melody, note_events(LOOP_NOTES));
  std::vector<Timed> bass = note_events(BASS_NOTES, 1);
  if (c.bass_count >= 0)
    bass = joined({{BASS_LOOP.start, raw({0xB1, 116, c.bass_count})}, {BASS_LOOP.end, raw({0xB1, 117, 127})}}, bass);
  const std::vector<Timed> bass_out = c.bass_count >= 0 ? on_channel(written_out(BASS_NOTES, BASS_LOOP, c.bass_plays), 1)
                                                       : note_events(BASS_NOTES, 1);
  const std::string written = two_track_song(written_out(LOOP_NOTES, LOOP, c.melody_plays), bass_out);
  const std::vector<int16_t> expected = render_song(written);
  std::vector<unsigned long long> turns;
  const std::vector<int16_t> got = render_song(two_track_song(melody, bass), [&](quavelin_song* song) {
    ASSERT_EQ(quavelin_set_loops(song, c.loops), 0);
    quavelin_set_loop_callback(
        song, [](void* user, unsigned long long frame) { static_cast<decltype(turns)*>(user)->push_back(frame); },
        &turns);
  });
  const size_t frames = std::min(got.size(), expected.size()) / 2;
  EXPECT_EQ(got.size() / 2, expected.size() / 2);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(frames) * 2, expected.begin()))
      << first_difference(got, expected);
  // A turn of each loop but the last pass's end, at the frame where it ends.
  std::vector<unsigned long long> wanted;
  for (int k = 1; k < c.melody_plays; k++) wanted.push_back((LOOP.end + (k - 1) * (LOOP.end - LOOP.start)) * FRAMES_PER_TICK);
  for (int k = 1; c.bass_count >= 0 && k < c.bass_plays; k++)
    wanted.push_back((BASS_LOOP.end + (k - 1) * (BASS_LOOP.end - BASS_LOOP.start)) * FRAMES_PER_TICK);
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(turns, wanted);
}

INSTANTIATE_TEST_SUITE_P(Counts, TrackLoopTest,
                         ::testing::Values(TrackLoopCase{"TheMelodysCountWhileTheBassPlaysOn", 3, -1, 0, 3, 1},
                                           TrackLoopCase{"EachTrackItsOwnCount", 3, 2, 0, 3, 2},
                                           TrackLoopCase{"TheCountSetForEveryTrack", 3, 5, 2, 2, 2}),
                         [](const ::testing::TestParamInfo<TrackLoopCase>& param) {
                           return std::string(param.param.name);
                         });

// A track loop that plays forever (116 at 0, as the song says) loops the
// whole song, there being no end to write out.
TEST_F(SongControlTest, ATrackLoopForeverLoopsTheWholeSong) {
  std::vector<Timed> melody = {{LOOP.start, raw({0xB0, 116, 0})}, {LOOP.end, raw({0xB0, 117, 127})}};
  quavelin_song* song = open(two_track_song(joined(melody, note_events(LOOP_NOTES)), note_events(BASS_NOTES, 1)));
  ASSERT_NE(song, nullptr);
  ASSERT_EQ(quavelin_set_loops(song, 0), 0);
  EXPECT_EQ(quavelin_song_frames(song), UINT64_MAX);
  quavelin_close(song);
}

// Loops written out stay within a song list's size: played 100000 times, a
// track's loop loops the whole song instead (turns take no memory).
TEST_F(SongControlTest, ATrackLoopTooLongToWriteOutLoopsTheWholeSong) {
  std::vector<Timed> melody = {{LOOP.start, raw({0xB0, 116, 0})}, {LOOP.end, raw({0xB0, 117, 127})}};
  quavelin_song* song = open(two_track_song(joined(melody, note_events(LOOP_NOTES)), note_events(BASS_NOTES, 1)));
  ASSERT_NE(song, nullptr);
  ASSERT_EQ(quavelin_set_loops(song, 100000), 0);
  const unsigned long long last_event = 4700;  // the bass's last note-off
  EXPECT_EQ(quavelin_song_frames(song),
            (last_event + 99999ULL * (LOOP.end - LOOP.start)) * FRAMES_PER_TICK + (unsigned long long)(TAIL));
  quavelin_close(song);
}

// A tempo factor holds across the turns: at 2 each pass takes half the frames.
TEST_F(SongControlTest, TempoFactorHoldsAcrossTurns) {
  const std::string song = song_of(notes_with({{LOOP.start, marker("loopStart")}, {LOOP.end, marker("loopEnd")}}));
  std::vector<unsigned long long> turns;
  const std::vector<int16_t> got = render_song(song, [&](quavelin_song* s) {
    quavelin_set_tempo(s, 2.0);
    quavelin_set_loops(s, 3);
    quavelin_set_loop_callback(
        s, [](void* user, unsigned long long frame) { static_cast<decltype(turns)*>(user)->push_back(frame); },
        &turns);
  });
  quavelin_song* reset = open(song);
  quavelin_set_tempo(reset, 1.0);
  quavelin_close(reset);
  const unsigned long long half_pass = (LOOP.end - LOOP.start) * FRAMES_PER_TICK / 2;
  const unsigned long long first = LOOP.end * FRAMES_PER_TICK / 2;
  EXPECT_EQ(turns, (std::vector<unsigned long long>{first, first + half_pass}));
  EXPECT_EQ(long(got.size() / 2), (4000 + 2 * 2000) * FRAMES_PER_TICK / 2 + TAIL);
}

long resident_kilobytes() {
  const std::string statm = read_file("/proc/self/statm");
  long size = 0, resident = 0;
  if (std::sscanf(statm.c_str(), "%ld %ld", &size, &resident) != 2) return 0;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A thousand turns of a one-second loop take no memory.
TEST_F(SongControlTest, ThousandTurnsOfAOneSecondLoopKeepTheMemory) {
  const std::vector<Note> notes = {{0, 1000, 60}, {1102, 1000, 64}};
  std::vector<Timed> events = {{0, marker("loopStart")}, {2205, marker("loopEnd")}};
  const std::vector<Timed> played = note_events(notes);
  events.insert(events.end(), played.begin(), played.end());
  quavelin_song* song = open(song_of(events));
  ASSERT_NE(song, nullptr);
  ASSERT_EQ(quavelin_set_loops(song, -1), 0);
  EXPECT_EQ(quavelin_song_frames(song), ~0ULL);
  long turns = 0;
  quavelin_set_loop_callback(song, [](void* user, unsigned long long) { ++*static_cast<long*>(user); }, &turns);
  std::vector<int16_t> frames(4096 * 2);
  while (turns < 10) ASSERT_EQ(quavelin_render_s16(song, frames.data(), 4096), 4096);
  const long before = resident_kilobytes();
  while (turns < 1010) ASSERT_EQ(quavelin_render_s16(song, frames.data(), 4096), 4096);
  const long grown = resident_kilobytes() - before;
  EXPECT_LT(grown, 1024) << grown << " kB more after 1000 turns";
  ASSERT_EQ(quavelin_set_loops(song, 1), 0);  // then the song goes on to its end
  long tail = 0;
  for (long n; (n = quavelin_render_s16(song, frames.data(), 4096)) > 0;) tail += n;
  EXPECT_LE(tail, 22050 + TAIL);
  quavelin_close(song);
}

// A font loads the zones of the keys a song plays: moved notes need the zones
// of the keys they move to.
TEST_F(SongControlTest, TransposeWithAFontPlaysTheZonesOfTheMovedKeys) {
  const std::string font = "/usr/share/sounds/sf2/FluidR3_GM.sf2";  // a sample every few keys
  if (access(font.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << font;
  ASSERT_EQ(quavelin_add_soundfont(synth_, font.c_str()), 0);
  // Moved first, while only the song's own keys are loaded.
  quavelin_song* handle = open(song_of(note_events({{0, 900, 60}, {1000, 900, 64}})));
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(quavelin_set_transpose(handle, -20), 0);
  std::vector<int16_t> got = render(handle, 8192);
  ASSERT_EQ(quavelin_set_transpose(handle, 24), 0);
  const std::vector<int16_t> rest = render(handle);
  got.insert(got.end(), rest.begin(), rest.end());
  quavelin_close(handle);
  const std::vector<int16_t> expected = render_song(song_of(note_events({{0, 900, 40}, {1000, 900, 88}})),
                                                    [](quavelin_song* s) { quavelin_set_transpose(s, 0); });
  ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](int16_t v) { return v != 0; }));
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
}

// With a font the loop's controllers are also controllers the font's voices
// may read; the turns render as the song written out all the same.
TEST_F(SongControlTest, LoopWithAFontRendersAsTheSongWrittenOut) {
  const std::string font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  if (access(font.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << font;
  ASSERT_EQ(quavelin_add_soundfont(synth_, font.c_str()), 0);
  const std::vector<Timed> mark = {{LOOP_TO_END.start, raw({0xB0, 111, 0})}};
  // Written out, the song holds its controller in each pass: a font may read it.
  const std::vector<int16_t> expected = render_song(song_of(written_out(LOOP_NOTES, LOOP_TO_END, 2, mark)),
                                                    [](quavelin_song* song) { quavelin_set_loop_style(song, "none"); });
  const std::vector<int16_t> got = render_song(song_of(notes_with(mark)),
                                               [](quavelin_song* song) { quavelin_set_loops(song, 2); });
  ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](int16_t v) { return v != 0; }));
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
}

// Loop marks that make no loop, or odd ones: each song ends, and it hands
// over exactly the frames quavelin_song_frames counted at its start.
struct OddLoopCase {
  const char* name;
  std::vector<Timed> marks;
  long extra_frames;  // beyond the song as written (from its first note, tick 100), with two plays
};

class OddLoopTest : public SongControlTest, public ::testing::WithParamInterface<OddLoopCase> {};

TEST_P(OddLoopTest, EndsWithTheFramesCounted) {
  std::vector<Timed> events = GetParam().marks;
  const std::vector<Timed> notes = note_events({{100, 800, 60}, {1000, 500, 64}});
  events.insert(events.end(), notes.begin(), notes.end());
  quavelin_song* song = open(song_of(events));
  ASSERT_NE(song, nullptr);
  ASSERT_EQ(quavelin_set_loops(song, 2), 0);
  const unsigned long long counted = quavelin_song_frames(song);
  EXPECT_EQ(long(counted), 1400 * FRAMES_PER_TICK + TAIL + GetParam().extra_frames);
  EXPECT_EQ((unsigned long long)(render(song, 60 * long(RATE)).size() / 2), counted);
  quavelin_close(song);
}

INSTANTIATE_TEST_SUITE_P(
    Marks, OddLoopTest,
    ::testing::Values(
        OddLoopCase{"EndBeforeStart", {{900, marker("loopEnd")}, {1000, marker("loopStart")}}, 500 * FRAMES_PER_TICK},
        OddLoopCase{"StartAndEndOnOneTick", {{1000, marker("loopStart")}, {1000, marker("loopEnd")}}, 0},
        // The first pass runs to the loop's end, the last one to the song's.
        OddLoopCase{"EndPastTheLastEvent", {{1000, marker("loopStart")}, {2000, marker("loopEnd")}}, 1000 * FRAMES_PER_TICK},
        OddLoopCase{"StartPastTheLastEvent", {{3000, marker("loopStart")}}, 0},
        OddLoopCase{"EndOnlyAfterStartCounts", {{200, raw({0xB0, 117, 0})}, {600, raw({0xB0, 116, 0})},
                                                {1100, raw({0xB0, 117, 0})}}, 500 * FRAMES_PER_TICK},
        OddLoopCase{"BeforeTheFirstNote", {{0, marker("loopStart")}, {50, marker("loopEnd")}}, 0}),
    [](const ::testing::TestParamInfo<OddLoopCase>& param) { return std::string(param.param.name); });

// Changes while a loop plays for ever: tempo both ways, a seek, then the end.
TEST_F(SongControlTest, ChangesWhileLoopingForEverKeepItGoing) {
  const std::string song = song_of(notes_with({{LOOP.start, marker("loopStart")}, {LOOP.end, marker("loopEnd")}}));
  quavelin_song* handle = open(song);
  ASSERT_NE(handle, nullptr);
  long turns = 0;
  quavelin_set_loop_callback(handle, [](void* user, unsigned long long) { ++*static_cast<long*>(user); }, &turns);
  ASSERT_EQ(quavelin_set_loops(handle, -1), 0);
  EXPECT_EQ(long(render(handle, 100000).size() / 2), 100000);
  ASSERT_EQ(quavelin_set_tempo(handle, 4.0), 0);
  EXPECT_EQ(long(render(handle, 100000).size() / 2), 100000);
  ASSERT_EQ(quavelin_set_tempo(handle, 0.25), 0);
  EXPECT_EQ(long(render(handle, 300000).size() / 2), 300000);
  ASSERT_EQ(quavelin_seek(handle, 5000), 0);
  EXPECT_EQ(long(render(handle, 100000).size() / 2), 100000);
  const long before_end = turns;
  EXPECT_GE(before_end, 4);
  ASSERT_EQ(quavelin_set_loops(handle, 1), 0);
  ASSERT_EQ(quavelin_set_tempo(handle, 1.0), 0);
  const long left = long(quavelin_song_frames(handle));
  EXPECT_LT(left, 10 * long(RATE));
  render(handle);
  EXPECT_EQ(turns, before_end);
  quavelin_close(handle);
}

// The pedal held down across the loop's end: the turn's note-offs leave the
// notes to the pedal, as note-offs written at the end would.
TEST_F(SongControlTest, PedalHeldAcrossTheTurnRendersAsTheSongWrittenOut) {
  const std::vector<Timed> pedal = {{900, raw({0xB0, 64, 127})}, {3200, raw({0xB0, 64, 0})}};
  const std::vector<int16_t> expected = render_song(song_of(written_out(LOOP_NOTES, LOOP, 2, pedal)));
  std::vector<Timed> events = {{LOOP.start, marker("loopStart")}, {LOOP.end, marker("loopEnd")}};
  events.insert(events.end(), pedal.begin(), pedal.end());
  const std::vector<Timed> notes = note_events(LOOP_NOTES);
  events.insert(events.end(), notes.begin(), notes.end());
  const std::vector<int16_t> got = render_song(song_of(events), [](quavelin_song* song) { quavelin_set_loops(song, 2); });
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
}

}  // namespace
