// The C API through the shared library: whole songs equal to the program's
// WAVE renders, float frames, step sizes, seeking, messages, and bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "library/library_fixture.h"
#include "quavelin/quavelin.h"
#include "support/smf_builder.h"
#include "support/test_support.h"

namespace {

constexpr unsigned RATE = LIBRARY_TEST_RATE;
const std::string& DATA = LIBRARY_DATA;
const std::string SCALE = "smf_c_major_scale.mid";

// Every frame left in a song, rendered in calls of the given size.
std::vector<int16_t> render_rest(quavelin_song* song, long step) {
  std::vector<int16_t> all;
  std::vector<int16_t> frames(size_t(step) * 2);
  for (;;) {
    const long n = quavelin_render_s16(song, frames.data(), step);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << quavelin_error(nullptr);
      break;
    }
    EXPECT_TRUE(n == step || quavelin_render_s16(song, frames.data(), step) == 0) << "short before the end";
    all.insert(all.end(), frames.begin(), frames.begin() + n * 2);
  }
  return all;
}

// A whole song through a synthesizer of its own.
std::vector<int16_t> render_song(const std::string& name, long step = 1000, unsigned rate = RATE) {
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, rate, 0);
  EXPECT_NE(synth, nullptr) << quavelin_error(nullptr);
  if (!synth) return {};
  quavelin_song* song = quavelin_open_file(synth, path_of(name).c_str());
  EXPECT_NE(song, nullptr) << quavelin_error(synth);
  std::vector<int16_t> all;
  if (song) {
    const unsigned long long frames = quavelin_song_frames(song);
    all = render_rest(song, step);
    EXPECT_EQ(all.size(), frames * 2);
    quavelin_close(song);
  }
  quavelin_delete(synth);
  return all;
}

// The samples of the program's WAVE render of the song (after the 44-byte header).
std::vector<int16_t> program_render(const std::string& name, unsigned rate) {
  const std::string out = make_temp_dir() + "/out.wav";
  RunResult run = run_quavelin({"-idq", "-Ow", "-s", std::to_string(rate), "-o", out, path_of(name)}, DATA);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string bytes = read_file(out);
  std::vector<int16_t> samples(bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

std::string first_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return "first difference at value " + std::to_string(i);
  return a.size() == b.size() ? "equal"
                              : "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

struct WholeSongCase {
  std::string song;
  unsigned rate;
};

void PrintTo(const WholeSongCase& song_case, std::ostream* out) {
  *out << song_case.song << " at " << song_case.rate;
}

class WholeSong : public LibraryTest, public ::testing::WithParamInterface<WholeSongCase> {};

// Patches, drums, tempo changes and a song longer than a minute, at two rates.
TEST_P(WholeSong, FramesAreTheProgramsWaveSamples) {
  const std::vector<int16_t> expected = program_render(GetParam().song, GetParam().rate);
  ASSERT_FALSE(expected.empty());
  const std::vector<int16_t> got = render_song(GetParam().song, 1000, GetParam().rate);
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Songs, WholeSong,
                         ::testing::Values(WholeSongCase{SCALE, 22050},
                                           WholeSongCase{"smf_gm_percussion_all.mid", 44100},
                                           WholeSongCase{"smf_tempo_changes_small.mid", 22050},
                                           WholeSongCase{"gm_freedoom_e1m1.mid", 44100}),
                         [](const ::testing::TestParamInfo<WholeSongCase>& song_case) {
                           const std::string& name = song_case.param.song;
                           return name.substr(0, name.size() - 4) + "_" +
                                  std::to_string(song_case.param.rate);
                         });

// Calls of any size give the same frames: the steps follow the blocks, not the calls.
TEST_F(LibraryTest, CallSizeDoesNotChangeTheFrames) {
  const std::vector<int16_t> whole = render_song(SCALE, 100000);
  ASSERT_FALSE(whole.empty());
  for (long step : {1L, 777L, 2047L, 2048L, 2049L}) {
    SCOPED_TRACE(step);
    const std::vector<int16_t> stepped = render_song(SCALE, step);
    EXPECT_TRUE(stepped == whole) << first_difference(stepped, whole);
  }
}

// Floats come from the mix before the 16-bit conversion: each is within the
// 16-bit value's step of it (the 16-bit value is the mix cut to 16 bits and
// held at its limits), finer where the mix has bits the 16-bit frames drop,
// and past full scale where they clip (at 800 % amplification).
TEST_F(LibraryTest, FloatFramesAreTheMixBeforeTheSixteenBitConversion) {
  const std::vector<int16_t> ints = render_song(SCALE);
  ASSERT_FALSE(ints.empty());
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  quavelin_song* song = quavelin_open_file(synth, path_of(SCALE).c_str());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  std::vector<float> floats(ints.size() + 2);
  long frames = 0, n;
  while ((n = quavelin_render_f32(song, floats.data() + frames * 2, 3001)) > 0) {
    frames += n;
    ASSERT_LE(size_t(frames) * 2, ints.size());
  }
  EXPECT_EQ(size_t(frames) * 2, ints.size());
  size_t finer = 0;
  for (size_t i = 0; i < ints.size(); i++) {
    // The 16-bit value is the mix cut to 16 bits: the float lies at most one
    // 16-bit step above it (a float holds 24 bits of the mix's 32).
    const float scaled = floats[i] * 32768.0f;
    if (ints[i] > -32768 && ints[i] < 32767) {
      ASSERT_GE(scaled, float(ints[i]) - 1e-3f) << i;
      ASSERT_LE(scaled, float(ints[i]) + 1.0f + 1e-3f) << i;
    }
    finer += scaled != float(ints[i]);
  }
  EXPECT_GT(finer, ints.size() / 4) << "the floats should carry the mix's finer bits";
  quavelin_delete(synth);  // closes its song

  quavelin_synth* loud = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(loud, nullptr) << quavelin_error(nullptr);
  ASSERT_EQ(quavelin_set_option(loud, QUAVELIN_OPT_AMPLIFICATION, 800), 0);
  quavelin_song* clipping = quavelin_open_file(loud, path_of(SCALE).c_str());
  ASSERT_NE(clipping, nullptr) << quavelin_error(loud);
  float peak = 0;
  while ((n = quavelin_render_f32(clipping, floats.data(), 3001)) > 0)
    for (long i = 0; i < n * 2; i++) peak = std::max(peak, std::abs(floats[size_t(i)]));
  EXPECT_GT(peak, 1.0f) << "past full scale is kept, not clipped";
  quavelin_delete(loud);
}

// The faults a host meets: a render of 0 frames is an error (0 means the
// end); a song none of whose notes finds an instrument is refused at open, as
// the program refuses it; a broken song's error names the song, not the font
// opened before it.
TEST_F(LibraryTest, FaultsAreErrorsThatNameTheirCause) {
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  quavelin_song* song = quavelin_open_file(synth, path_of(SCALE).c_str());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  int16_t frames[4];
  EXPECT_EQ(quavelin_render_s16(song, frames, 0), -1);
  EXPECT_NE(std::string(quavelin_error(synth)).find("at least 1 frame"), std::string::npos) << quavelin_error(synth);
  EXPECT_EQ(quavelin_render_s16(song, frames, 1), 1) << "the song goes on after the refused call";
  quavelin_close(song);

  // Drum note 1 on channel 10: no drum set maps a note that low.
  const std::string lonely = smf_file(0, 96, {smf_event(0, {0x99, 1, 100}) + smf_event(96, {0x89, 1, 0})});
  EXPECT_EQ(quavelin_open_memory(synth, lonely.data(), lonely.size()), nullptr);
  EXPECT_NE(std::string(quavelin_error(synth)).find("No instruments could be loaded for (memory)"),
            std::string::npos)
      << quavelin_error(synth);

  const char* font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  if (access(font, R_OK) == 0) {
    ASSERT_EQ(quavelin_add_soundfont(synth, font), 0) << quavelin_error(synth);
    const char broken[] = "MThd\0\0\0\6\0\1\0\1\0\140MTrk\0\0\0\4\0\xff";
    EXPECT_EQ(quavelin_open_memory(synth, broken, sizeof broken), nullptr);
    const std::string error = quavelin_error(synth);
    EXPECT_EQ(error.find(font), std::string::npos) << error;
    EXPECT_NE(error.find("(memory)"), std::string::npos) << error;
  }
  quavelin_delete(synth);
}

TEST_F(LibraryTest, SongFromMemoryEqualsTheFile) {
  const std::vector<int16_t> from_file = render_song(SCALE);
  const std::string bytes = read_file(path_of(SCALE));
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  quavelin_song* song = quavelin_open_memory(synth, bytes.data(), bytes.size());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  const std::vector<int16_t> from_memory = render_rest(song, 4096);
  EXPECT_TRUE(from_memory == from_file) << first_difference(from_memory, from_file);
  quavelin_close(song);
  quavelin_delete(synth);
}

// A dense song of more bytes than one allocation's limit (800,000 notes at
// tick 0, 2.4 MB) opens from memory with every note.
TEST_F(LibraryTest, LargeSongOpensFromMemory) {
  std::string events = std::string("\x00\x90\x3C\x64", 4);
  for (int i = 1; i < 800000; i++) events += std::string("\x00\x3C\x64", 3);
  const std::string bytes = smf_file(0, 96, {events});
  ASSERT_GT(bytes.size(), size_t(2) << 20);
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  quavelin_song* song = quavelin_open_memory(synth, bytes.data(), bytes.size());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  int16_t frames[2 * 64];
  EXPECT_EQ(quavelin_render_s16(song, frames, 64), 64);
  quavelin_close(song);
  quavelin_delete(synth);
}

// Seeking: back to 0 plays the song afresh; into the tail leaves that many
// frames of silence; past the end is refused.
TEST_F(LibraryTest, SeekGivesTheRestOfTheSong) {
  const std::vector<int16_t> whole = render_song(SCALE);
  ASSERT_FALSE(whole.empty());
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  quavelin_song* song = quavelin_open_file(synth, path_of(SCALE).c_str());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  const unsigned long long total = quavelin_song_frames(song);
  ASSERT_EQ(total * 2, whole.size());

  std::vector<int16_t> frames(2 * 5000);
  ASSERT_EQ(quavelin_render_s16(song, frames.data(), 5000), 5000);
  ASSERT_EQ(quavelin_seek(song, 0), 0);
  std::vector<int16_t> again = render_rest(song, 999);
  EXPECT_TRUE(again == whole) << first_difference(again, whole);

  ASSERT_EQ(quavelin_seek(song, total - 100), 0);
  const std::vector<int16_t> tail = render_rest(song, 64);
  EXPECT_EQ(tail, std::vector<int16_t>(200, 0));
  EXPECT_EQ(quavelin_seek(song, total + 1), -1);
  EXPECT_NE(std::string(quavelin_error(synth)).find("past the end"), std::string::npos);
  EXPECT_EQ(quavelin_seek(song, total), 0);
  EXPECT_EQ(quavelin_render_s16(song, frames.data(), 10), 0);

  quavelin_close(song);
  quavelin_delete(synth);
}

// At a block boundary in a silence, with no note sounding, the rest of the
// song is the rest of a whole render: smf_bank_select.mid is silent from 2.2 s
// to its notes at 3.0 s.
TEST_F(LibraryTest, SeekIntoASilenceGivesTheRestOfAWholeRender) {
  const std::string name = "smf_bank_select.mid";
  const std::vector<int16_t> whole = render_song(name);
  ASSERT_FALSE(whole.empty());
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  quavelin_song* song = quavelin_open_file(synth, path_of(name).c_str());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  const unsigned long long frame = 32 * 2048;
  ASSERT_EQ(quavelin_seek(song, frame), 0);
  const std::vector<int16_t> rest = render_rest(song, 1500);
  const std::vector<int16_t> expected(whole.begin() + long(frame) * 2, whole.end());
  EXPECT_TRUE(rest == expected) << first_difference(rest, expected);
  quavelin_close(song);
  quavelin_delete(synth);
}

// Two synthesizers alive at once on one thread, their calls interleaved,
// each give what they give alone.
TEST_F(LibraryTest, SynthesizersInterleavedAreIndependent) {
  const std::string a_name = SCALE, b_name = "smf_bank_select.mid";
  const std::vector<int16_t> a_alone = render_song(a_name), b_alone = render_song(b_name);
  quavelin_synth* a = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  quavelin_synth* b = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_TRUE(a && b) << quavelin_error(nullptr);
  ASSERT_EQ(quavelin_set_option(b, QUAVELIN_OPT_POLYPHONY, 32), 0);
  quavelin_song* a_song = quavelin_open_file(a, path_of(a_name).c_str());
  quavelin_song* b_song = quavelin_open_file(b, path_of(b_name).c_str());
  ASSERT_TRUE(a_song && b_song);
  std::vector<int16_t> a_all, b_all, frames(2 * 700);
  long n = 1;
  while (n > 0) {
    n = 0;
    for (auto [song, all] : {std::pair{a_song, &a_all}, std::pair{b_song, &b_all}}) {
      const long got = quavelin_render_s16(song, frames.data(), 700);
      all->insert(all->end(), frames.begin(), frames.begin() + std::max(got, 0L) * 2);
      n = std::max(n, got);
    }
  }
  EXPECT_TRUE(a_all == a_alone) << first_difference(a_all, a_alone);
  EXPECT_TRUE(b_all == b_alone) << first_difference(b_all, b_alone);
  quavelin_delete(a);
  quavelin_delete(b);
}

// Synthesizers on separate threads give what each gives alone.
class Threads : public LibraryTest, public ::testing::WithParamInterface<int> {};

const std::vector<std::string> THREAD_SONGS = {SCALE,
                                               "smf_bank_select.mid",
                                               "smf_gm_percussion_all.mid",
                                               "smf_format0_two_tracks.mid",
                                               "smf_tempo_changes_small.mid",
                                               "smf_illegal_sys_status.mid",
                                               "smf_running_status_meta.mid",
                                               "smf_format2_two_tracks.mid"};

TEST_P(Threads, EachSongAsRenderedAlone) {
  const int count = GetParam();
  std::vector<std::vector<int16_t>> alone;
  for (int i = 0; i < count; i++) alone.push_back(render_song(THREAD_SONGS[size_t(i)]));
  std::vector<std::vector<int16_t>> together(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; i++)
    threads.emplace_back(
        [i, &together] { together[size_t(i)] = render_song(THREAD_SONGS[size_t(i)], 512 + 97 * i); });
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < count; i++) {
    SCOPED_TRACE(THREAD_SONGS[size_t(i)]);
    EXPECT_FALSE(alone[size_t(i)].empty());
    EXPECT_TRUE(together[size_t(i)] == alone[size_t(i)])
        << first_difference(together[size_t(i)], alone[size_t(i)]);
  }
}

INSTANTIATE_TEST_SUITE_P(Synthesizers, Threads, ::testing::Values(2, 8),
                         [](const ::testing::TestParamInfo<int>& count) {
                           return std::to_string(count.param) + "_at_once";
                         });

// Options are the program's: -A 200 -p 4 gives the program's samples.
TEST_F(LibraryTest, OptionsAreTheProgramsOptions) {
  const std::string out = make_temp_dir() + "/out.wav";
  RunResult run = run_quavelin(
      {"-idq", "-Ow", "-A", "200", "-p", "4", "-s", "22050", "-o", out, path_of("smf_gm_percussion_all.mid")},
      DATA);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string bytes = read_file(out);
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  ASSERT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_AMPLIFICATION, 200), 0);
  ASSERT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_POLYPHONY, 4), 0);
  quavelin_song* song = quavelin_open_file(synth, path_of("smf_gm_percussion_all.mid").c_str());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  const std::vector<int16_t> got = render_rest(song, 4096);
  std::vector<int16_t> expected((bytes.size() - 44) / 2);
  std::memcpy(expected.data(), bytes.data() + 44, expected.size() * 2);
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
  quavelin_delete(synth);
}

// A SoundFont named through the API plays as --soundfont plays it.
TEST_F(LibraryTest, SoundFontIsTheProgramsSoundFont) {
  const std::string font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  const std::string song_name = "smf_bank_select.mid";
  const std::string out = make_temp_dir() + "/out.wav";
  RunResult run =
      run_quavelin({"-idq", "-Ow", "--soundfont", font, "-s", "22050", "-o", out, path_of(song_name)}, DATA);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string bytes = read_file(out);
  std::vector<int16_t> expected((bytes.size() - 44) / 2);
  std::memcpy(expected.data(), bytes.data() + 44, expected.size() * 2);
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  ASSERT_EQ(quavelin_add_soundfont(synth, font.c_str()), 0);
  quavelin_song* song = quavelin_open_file(synth, path_of(song_name).c_str());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  const std::vector<int16_t> got = render_rest(song, 4096);
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
  EXPECT_FALSE(got == render_song(song_name)) << "the font did not play";
  quavelin_delete(synth);
}

// A font song's length: its last event and the longest tail (10 s) until it
// has been rendered to its end, which comes once its notes have died away;
// then the frames it had. Seeking back plays it to the same end.
TEST_F(LibraryTest, FontSongFramesBecomeExactAtItsEnd) {
  const char* font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  if (access(font, R_OK) != 0) GTEST_SKIP() << font << " is not installed";
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  ASSERT_EQ(quavelin_add_soundfont(synth, font), 0);
  quavelin_song* song = quavelin_open_file(synth, path_of(SCALE).c_str());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  const unsigned long long longest = quavelin_song_frames(song);
  const std::vector<int16_t> first = render_rest(song, 1000);
  const unsigned long long exact = quavelin_song_frames(song);
  EXPECT_EQ(exact, first.size() / 2);
  EXPECT_LT(exact, longest);
  EXPECT_GT(exact + 10ull * RATE, longest) << "the song ended before its last event";
  ASSERT_EQ(quavelin_seek(song, 0), 0);
  EXPECT_TRUE(render_rest(song, 4096) == first);
  EXPECT_EQ(quavelin_song_frames(song), exact);
  quavelin_delete(synth);
}

// What a render call raises (here the report at the song's end) waits for the
// next call that is not a render: the callback never runs inside one.
TEST_F(LibraryTest, MessagesRaisedWhileRenderingComeAtTheNextOtherCall) {
  struct Seen {
    bool rendering = false;
    std::vector<std::string> texts, inside_render;
  } seen;
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  ASSERT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_VERBOSITY, 4), 0);
  quavelin_set_message_callback(
      synth,
      [](void* user, int, const char* text) {
        auto* s = static_cast<Seen*>(user);
        (s->rendering ? s->inside_render : s->texts).push_back(text);
      },
      &seen);
  quavelin_song* song = quavelin_open_file(synth, path_of(SCALE).c_str());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  std::vector<int16_t> frames(2 * 4096);
  seen.rendering = true;
  while (quavelin_render_s16(song, frames.data(), 4096) > 0) {
  }
  seen.rendering = false;
  EXPECT_EQ(seen.inside_render, std::vector<std::string>{});
  auto said = [&](const std::string& start) {
    return std::any_of(seen.texts.begin(), seen.texts.end(),
                       [&](const std::string& t) { return t.rfind(start, 0) == 0; });
  };
  EXPECT_FALSE(said("Playing time")) << "before the next call";
  quavelin_close(song);
  EXPECT_TRUE(said("Playing time: ~")) << "the report at the song's end";
  quavelin_delete(synth);
}

TEST_F(LibraryTest, DeletedInTheMiddleOfASong) {
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr);
  quavelin_song* song = quavelin_open_file(synth, path_of("smf_gm_percussion_all.mid").c_str());
  ASSERT_NE(song, nullptr);
  std::vector<int16_t> frames(2 * 4096);
  ASSERT_EQ(quavelin_render_s16(song, frames.data(), 4096), 4096);
  quavelin_delete(synth);
  EXPECT_EQ(quavelin_render_s16(song, frames.data(), 4096), -1);
  EXPECT_EQ(quavelin_seek(song, 0), -1);
  EXPECT_EQ(quavelin_song_frames(song), 0u);
  quavelin_close(song);  // nothing left to close
}

TEST_F(LibraryTest, BadArgumentsGiveErrorsNotCrashes) {
  EXPECT_EQ(quavelin_new(LIBRARY_CONFIG, 0, 0), nullptr);
  EXPECT_STRNE(quavelin_error(nullptr), "");
  EXPECT_EQ(quavelin_new(LIBRARY_CONFIG, 192001, 0), nullptr);
  EXPECT_EQ(quavelin_new(LIBRARY_CONFIG, RATE, 0x80), nullptr);
  EXPECT_EQ(quavelin_new("no_such_file.cfg", RATE, 0), nullptr);
  EXPECT_NE(std::string(quavelin_error(nullptr)).find("no_such_file.cfg"), std::string::npos)
      << quavelin_error(nullptr);
  EXPECT_EQ(quavelin_open_file(nullptr, "x.mid"), nullptr);
  EXPECT_EQ(quavelin_open_memory(nullptr, "MThd", 4), nullptr);
  EXPECT_EQ(quavelin_render_s16(nullptr, nullptr, 10), -1);
  EXPECT_EQ(quavelin_render_f32(nullptr, nullptr, 10), -1);
  EXPECT_EQ(quavelin_seek(nullptr, 0), -1);
  EXPECT_EQ(quavelin_song_frames(nullptr), 0u);
  EXPECT_EQ(quavelin_set_option(nullptr, QUAVELIN_OPT_POLYPHONY, 8), -1);
  EXPECT_EQ(quavelin_add_soundfont(nullptr, "x.sf2"), -1);
  quavelin_set_message_callback(nullptr, nullptr, nullptr);
  quavelin_close(nullptr);
  quavelin_delete(nullptr);

  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  EXPECT_STREQ(quavelin_error(synth), "");
  EXPECT_EQ(quavelin_open_file(synth, nullptr), nullptr);
  EXPECT_EQ(quavelin_open_file(synth, ""), nullptr);
  EXPECT_EQ(quavelin_open_file(synth, "no_such_song.mid"), nullptr);
  EXPECT_NE(std::string(quavelin_error(synth)).find("no_such_song.mid"), std::string::npos)
      << quavelin_error(synth);
  EXPECT_EQ(quavelin_open_memory(synth, nullptr, 100), nullptr);
  EXPECT_EQ(quavelin_open_memory(synth, "MThd", 0), nullptr);
  const std::string garbage(5000, '\x5a');
  EXPECT_EQ(quavelin_open_memory(synth, garbage.data(), garbage.size()), nullptr);
  EXPECT_STRNE(quavelin_error(synth), "");
  const std::string truncated = read_file(path_of("smf_truncated_missing_byte.mid"));
  quavelin_song* cut = quavelin_open_memory(synth, truncated.data(), truncated.size());
  if (cut) quavelin_close(cut);  // the reader may keep what it read: either way no crash
  const std::string big((size_t(64) << 20) + 1, '\x5a');
  EXPECT_EQ(quavelin_open_memory(synth, big.data(), big.size()), nullptr);  // too big to copy
  EXPECT_NE(std::string(quavelin_error(synth)).find("at most"), std::string::npos) << quavelin_error(synth);
  EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_POLYPHONY, 0), -1);
  EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_AMPLIFICATION, 801), -1);
  EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_VERBOSITY, 5), -1);
  EXPECT_EQ(quavelin_set_option(synth, 999, 1), -1);
  EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_POLYPHONY, 16), 0);
  EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_FONT_VOICES, 15), -1);
  EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_FONT_VOICES, 1025), -1);
  EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_FONT_VOICES, 1024), 0);  // sized when the song opens
  EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_INTERPOLATION, 3), -1);
  EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_INTERPOLATION, 2), 0);
  EXPECT_EQ(quavelin_add_soundfont(synth, nullptr), -1);
  EXPECT_EQ(quavelin_add_soundfont(synth, ""), -1);

  const std::string bytes = read_file(path_of(SCALE));
  quavelin_song* song = quavelin_open_memory(synth, bytes.data(), bytes.size());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  EXPECT_EQ(quavelin_open_memory(synth, bytes.data(), bytes.size()), nullptr);  // one song at a time
  EXPECT_EQ(quavelin_render_s16(song, nullptr, 10), -1);
  int16_t frames[20];
  EXPECT_EQ(quavelin_render_s16(song, frames, -1), -1);
  EXPECT_EQ(quavelin_render_s16(song, frames, 0), -1);  // 0 would mean the end of the song
  quavelin_close(song);
  EXPECT_EQ(quavelin_render_s16(song, frames, 10), -1);  // closed
  EXPECT_EQ(quavelin_seek(song, 0), -1);
  quavelin_close(song);  // twice: nothing
  quavelin_delete(synth);
  EXPECT_EQ(quavelin_open_file(synth, "x.mid"), nullptr);  // deleted
  quavelin_delete(synth);                                  // twice: nothing
  EXPECT_STREQ(quavelin_version(), QUAVELIN_VERSION);
}

struct Line {
  int type;
  std::string text;
};

void keep_line(void* user, int type, const char* text) {
  static_cast<std::vector<Line>*>(user)->push_back({type, text});
}

bool has_line(const std::vector<Line>& lines, int type, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const Line& l) { return l.type == type && l.text == text; });
}

// A song with texts that the patch set plays (its notes find instruments).
constexpr const char* TEXTS_SONG = "smf_illegal_sys_status.mid";

// Messages come whole through the callback: errors always, the rest by verbosity.
TEST_F(LibraryTest, MessagesGoToTheCallback) {
  std::vector<Line> lines;
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr);
  quavelin_set_message_callback(synth, keep_line, &lines);
  EXPECT_EQ(quavelin_open_file(synth, "no_such_song.mid"), nullptr);
  EXPECT_TRUE(has_line(lines, QUAVELIN_MSG_ERROR, "no_such_song.mid: No such file or directory"));
  EXPECT_STREQ(quavelin_error(synth), "no_such_song.mid: No such file or directory");

  lines.clear();
  quavelin_song* song = quavelin_open_file(synth, path_of(TEXTS_SONG).c_str());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  render_rest(song, 4096);
  quavelin_close(song);
  // Verbosity 0: errors and the warnings the program shows by default, no texts or reports.
  EXPECT_FALSE(has_line(lines, QUAVELIN_MSG_INFO, "Notes lost totally: 0"));
  for (const Line& line : lines) EXPECT_NE(line.type, QUAVELIN_MSG_TEXT) << line.text;

  ASSERT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_VERBOSITY, 1), 0);
  song = quavelin_open_file(synth, path_of(TEXTS_SONG).c_str());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);
  render_rest(song, 4096);
  quavelin_close(song);
  quavelin_delete(synth);
  EXPECT_TRUE(has_line(lines, QUAVELIN_MSG_INFO, "MIDI file: " + path_of(TEXTS_SONG)));
  EXPECT_TRUE(has_line(lines, QUAVELIN_MSG_INFO, "Notes lost totally: 0"));
  EXPECT_TRUE(
      std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.type == QUAVELIN_MSG_TEXT; }));
}

// NULL reads the installed configuration wherever the host runs: a folder's
// own quavelin.cfg (here a broken one) is not read instead.
TEST(LibraryConfiguration, NullReadsTheInstalledConfigurationNotTheCurrentFolders) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/quavelin.cfg", "this is no configuration\n");
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  ::testing::internal::CaptureStderr();
  quavelin_synth* synth = quavelin_new(nullptr, RATE, 0);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  const std::string error = synth ? "" : quavelin_error(nullptr);
  quavelin_delete(synth);
  EXPECT_EQ(chdir(here), 0);
  EXPECT_EQ(printed.find("quavelin.cfg: line 1"), std::string::npos) << printed;
  if (!synth) {
    EXPECT_NE(error.find(std::string(QUAVELIN_DATA_DIR) + "/quavelin.cfg"), std::string::npos) << error;
  }
}

}  // namespace
