// The effects' options through the library: on by default for a font song,
// switched off and on in the middle of a song without touching the dry
// sound, the reverb's decay at 96000 Hz as at 44100 Hz, and voices sending
// in many ways as the sum of each alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "library/library_fixture.h"
#include "quavelin/quavelin.h"
#include "support/smf_builder.h"

namespace {

const char* const FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr long STEP = 1024;

// A note every half second for `seconds` (piano, channel 1).
std::string repeated_notes(int seconds) {
  std::string events;
  for (int i = 0; i < 2 * seconds; i++)
    events += smf_event(i == 0 ? 0 : 48, {0x90, 60 + i % 12, 100}) + smf_event(48, {0x80, 60 + i % 12, 0});
  return smf_file(0, 96, {events + smf_end_of_track()});
}

struct Switch {
  long frame;
  int option;
  long value;
};

// The song's 16-bit frames, with options set at given frames (in STEP units).
std::vector<int16_t> render_with(const std::string& song_bytes, unsigned rate, const std::vector<Switch>& switches) {
  std::vector<int16_t> all;
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, rate, 0);
  EXPECT_NE(synth, nullptr) << quavelin_error(nullptr);
  if (!synth) return all;
  EXPECT_EQ(quavelin_add_soundfont(synth, FONT), 0);
  for (const Switch& s : switches) {
    if (s.frame == 0) {
      EXPECT_EQ(quavelin_set_option(synth, s.option, s.value), 0);
    }
  }
  quavelin_song* song = quavelin_open_memory(synth, song_bytes.data(), song_bytes.size());
  EXPECT_NE(song, nullptr) << quavelin_error(synth);
  std::vector<int16_t> frames(2 * STEP);
  for (long at = 0; song;) {
    for (const Switch& s : switches) {
      if (s.frame != 0 && s.frame == at) {
        EXPECT_EQ(quavelin_set_option(synth, s.option, s.value), 0);
      }
    }
    const long n = quavelin_render_s16(song, frames.data(), STEP);
    if (n <= 0) break;
    all.insert(all.end(), frames.begin(), frames.begin() + 2 * n);
    at += n;
  }
  if (song) quavelin_close(song);
  quavelin_delete(synth);
  return all;
}

double rms(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to && i < x.size(); i++) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(to - from));
}

// The level of a - b over values from..to, against b's: how much the effects add.
double added(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to && i < a.size() && i < b.size(); i++) sum += double(a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum / double(to - from)) / rms(b, from, to);
}

class EffectsLibraryTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    if (access(FONT, R_OK) != 0) GTEST_SKIP() << FONT << " is not installed";
  }
};

// Off from 4 s to 12 s: from 9 s (the reverb's tail gone) the render is the
// dry one bit for bit; before 4 s and after 12 s it has the reverb on top.
TEST_F(EffectsLibraryTest, SwitchingOffAndOnMidSongLeavesTheDrySoundAsItIs) {
  constexpr unsigned rate = 22050;
  const std::string song = repeated_notes(16);
  const std::vector<int16_t> dry = render_with(song, rate, {{0, QUAVELIN_OPT_REVERB, 0}, {0, QUAVELIN_OPT_CHORUS, 0}});
  const long off = 4 * long(rate) / STEP * STEP, on = 12 * long(rate) / STEP * STEP;
  const std::vector<int16_t> switched =
      render_with(song, rate, {{off, QUAVELIN_OPT_REVERB, 0}, {off, QUAVELIN_OPT_CHORUS, 0},
                               {on, QUAVELIN_OPT_REVERB, -1}, {on, QUAVELIN_OPT_CHORUS, -1}});
  ASSERT_GT(switched.size(), size_t(2 * on));
  const size_t settled = size_t(2 * 9 * rate);
  EXPECT_TRUE(std::equal(switched.begin() + long(settled), switched.begin() + 2 * on, dry.begin() + long(settled)))
      << "the dry sound changed where the effects were off";
  // Where it is on, the reverb is there (at least -30 dB of the dry sound).
  EXPECT_GT(added(switched, dry, size_t(2 * rate), size_t(2 * off)), 0.03);
  EXPECT_GT(added(switched, dry, size_t(2 * (on + rate)), size_t(2 * (on + 3 * rate))), 0.03);
}

// Channels `first` to `last` (of 0..5) each holding a chord of two notes for
// a second, each channel at sends of its own: the voices send in many ways
// of a few voices each.
std::string chords_sending_apart(int first, int last) {
  std::string events;
  for (int c = first; c <= last; c++)
    events += smf_event(0, {0xB0 | c, 91, 20 * (c + 1)}) + smf_event(0, {0xB0 | c, 93, 15 * c}) +
              smf_event(0, {0x90 | c, 48 + 5 * c, 40}) + smf_event(0, {0x90 | c, 55 + 5 * c, 40});
  events += smf_event(96, {0xB0, 123, 0});
  for (int c = first; c <= last; c++)
    events += smf_event(0, {0x80 | c, 48 + 5 * c, 0}) + smf_event(0, {0x80 | c, 55 + 5 * c, 0});
  return smf_file(0, 96, {events + smf_end_of_track()});
}

// The effects are linear, so channels sending in many ways together sound as
// the sum of each one alone (which sends one way), up to each render's
// rounding to 16 bits; and their effects are heard.
TEST_F(EffectsLibraryTest, VoicesSendingManyWaysSoundAsEachAlone) {
  constexpr unsigned rate = 22050;
  const std::vector<Switch> no_limiter = {{0, QUAVELIN_OPT_LIMITER, 0}};
  const std::vector<int16_t> together = render_with(chords_sending_apart(0, 5), rate, no_limiter);
  std::vector<int> sum(together.size(), 0);
  for (int c = 0; c <= 5; c++) {
    const std::vector<int16_t> alone = render_with(chords_sending_apart(c, c), rate, no_limiter);
    for (size_t i = 0; i < alone.size() && i < sum.size(); i++) sum[i] += alone[i];
  }
  ASSERT_GT(together.size(), size_t(2 * rate));
  int worst = 0;
  for (size_t i = 0; i < together.size(); i++) worst = std::max(worst, std::abs(sum[i] - together[i]));
  EXPECT_LE(worst, 6) << "six renders' rounding at most";
  const std::vector<int16_t> dry = render_with(chords_sending_apart(0, 5), rate,
                                               {{0, QUAVELIN_OPT_REVERB, 0}, {0, QUAVELIN_OPT_CHORUS, 0}});
  EXPECT_GT(added(together, dry, 0, size_t(2 * rate)), 0.03);
}

// The reverb through a whole song: the tail's fall (a note's release and its
// reverb) lasts as long at 96000 Hz as at 44100 Hz, within 5 %.
TEST_F(EffectsLibraryTest, TailLastsAsLongAtEveryRate) {
  const std::string song = repeated_notes(1);
  double seconds[2];
  int i = 0;
  for (unsigned rate : {44100u, 96000u}) {
    const std::vector<int16_t> x = render_with(song, rate, {{0, QUAVELIN_OPT_CHORUS, 0}});
    // From the last frame above -40 dBFS to the last above -70 dBFS.
    size_t loud = 0, quiet = 0;
    for (size_t k = 0; k < x.size(); k++) {
      if (std::abs(x[k]) > 328) loud = k;
      if (std::abs(x[k]) > 10) quiet = k;
    }
    seconds[i++] = double(quiet - loud) / 2 / rate;
  }
  EXPECT_GT(seconds[0], 0.2);
  EXPECT_NEAR(seconds[1], seconds[0], 0.05 * seconds[0]);
}

}  // namespace
