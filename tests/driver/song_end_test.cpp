// Where a song played from a font ends: once its voices have died away (no
// key or pedal holds one and a whole block is inaudible), at most ten seconds
// after its last event, with nothing cut or faded before; the render until
// then is that of the same song followed by silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sf2_builder.h"
#include "support/smf_builder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int RATE = 22050;
constexpr int DIVISION = 96;           // ticks a beat: 120 bpm gives 192 ticks a second
constexpr int WAVE_HEADER_BYTES = 44;  // the program's WAVE files
constexpr uint16_t SAMPLE_MODES = 54, SAMPLE_ID = 53, INSTRUMENT = 41, DECAY = 36, SUSTAIN = 37, RELEASE = 38;

// One preset over every key: a looped square wave whose volume envelope
// decays (timecents) towards the sustain (cB down), and its release.
std::string font_with_envelope(int16_t decay, int16_t sustain, int16_t release) {
  Sf2Font font;
  std::vector<int16_t> pcm;
  for (int i = 0; i < 200; i++) pcm.push_back(int16_t(i % 50 < 25 ? 30000 : -30000));
  for (int i = 0; i < 46; i++) pcm.push_back(0);
  font.smpl = sf2_pcm(pcm);
  font.samples = {{"square", 0, 200, 0, 200}};
  font.instruments = {{"Square",
                       {{{{DECAY, uint16_t(decay)}, {SUSTAIN, uint16_t(sustain)}, {RELEASE, uint16_t(release)},
                          {SAMPLE_MODES, 1}, {SAMPLE_ID, 0}},
                         {}}}}};
  font.presets = {{"Square", 0, 0, {{{{INSTRUMENT, 0}}, {}}}}};
  return sf2_file(font);
}

struct Render {
  std::vector<int16_t> samples;  // stereo pairs
  std::string messages;
  size_t frames() const { return samples.size() / 2; }
};

class SongEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    write_file(dir_ + "/quavelin.cfg", "");  // no patches: the font plays everything
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  Render render(const std::string& font, const std::string& events) {
    write_file(dir_ + "/font.sf2", font);
    write_file(dir_ + "/song.mid", smf_file(0, DIVISION, {events + smf_end_of_track()}));
    const RunResult run = run_quavelin({"-L", dir_, "-idvt", "-Ow", "-s", std::to_string(RATE), "-o",
                                        dir_ + "/out.wav", "--soundfont", dir_ + "/font.sf2", dir_ + "/song.mid"},
                                       dir_);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string bytes = read_file(dir_ + "/out.wav");
    Render r;
    r.messages = run.out + run.err;
    if (bytes.size() < WAVE_HEADER_BYTES) return r;
    r.samples.resize((bytes.size() - WAVE_HEADER_BYTES) / 2);
    std::memcpy(r.samples.data(), bytes.data() + WAVE_HEADER_BYTES, r.samples.size() * 2);
    return r;
  }
  std::string dir_;
};

double peak_db(const Render& r, size_t from, size_t to) {
  int peak = 0;
  for (size_t i = 2 * from; i < 2 * to && i < r.samples.size(); i++) peak = std::max(peak, std::abs(int(r.samples[i])));
  return 20.0 * std::log10(std::max(peak, 1) / 32768.0);
}

const int SECOND = 2 * DIVISION;  // ticks

TEST_F(SongEndTest, NoteHeldToTheEndStopsTenSecondsAfterTheLastEvent) {
  // A held, steady note (no decay) never dies away.
  const Render r = render(font_with_envelope(-12000, 0, -12000), smf_event(0, {0x90, 60, 127}) +
                                                                  smf_event(SECOND / 2, {0xB0, 1, 0}));
  EXPECT_EQ(r.frames(), size_t(RATE / 2 + 10 * RATE));
  EXPECT_NEAR(peak_db(r, r.frames() - RATE / 20, r.frames()), peak_db(r, 0, r.frames()), 0.5);  // cut, not faded
}

TEST_F(SongEndTest, ReleasedNoteEndsOnceInaudibleAsTheSongFollowedBySilence) {
  // Half a second, then a release of about a second (0 timecents).
  const std::string note = smf_event(0, {0x90, 60, 127}) + smf_event(SECOND / 2, {0x80, 60, 0});
  const std::string font = font_with_envelope(-12000, 0, 0);
  const Render short_song = render(font, note);
  // The same with a controller no one reads 12 s later: the song itself is
  // the first part of it, up to where it ended.
  const Render long_song = render(font, note + smf_event(12 * SECOND, {0xB0, 3, 0}));
  ASSERT_GT(short_song.frames(), size_t(RATE));
  EXPECT_LT(short_song.frames(), size_t(RATE / 2 + 10 * RATE)) << "the tail rang for the whole ten seconds";
  ASSERT_GE(long_song.frames(), short_song.frames());
  EXPECT_TRUE(std::equal(short_song.samples.begin(), short_song.samples.end(), long_song.samples.begin()));
  EXPECT_LT(peak_db(short_song, short_song.frames() - RATE / 20, short_song.frames()),
            peak_db(short_song, 0, short_song.frames()) - 60.0);
  // What the longer song has after the shorter one's end is silence.
  EXPECT_LT(peak_db(long_song, short_song.frames(), 12 * RATE), -89.0);
  // The report and the interface's total follow the length it had.
  const int seconds = int(short_song.frames() / RATE);
  EXPECT_NE(short_song.messages.find("Playing time: ~" + std::to_string(seconds) + " seconds"), std::string::npos)
      << short_song.messages;
  char total[64];
  std::snprintf(total, sizeof total, "Total playing time: %3d min %02d s", seconds / 60, seconds % 60);
  EXPECT_EQ(short_song.messages.rfind(total), short_song.messages.rfind("Total playing time")) << short_song.messages;
}

TEST_F(SongEndTest, PedalledChordJustBeforeTheEndRingsOut) {
  // Pedal down, a chord let go with the pedal still down when the song ends:
  // the notes ring on their decay (1 s towards silence) and the song ends
  // when they fall silent.
  const std::string events = smf_event(0, {0xB0, 64, 127}) + smf_event(0, {0x90, 60, 127}) +
                             smf_event(0, {0x90, 64, 127}) + smf_event(0, {0x90, 67, 127}) +
                             smf_event(SECOND / 4, {0x80, 60, 0}) + smf_event(0, {0x80, 64, 0}) +
                             smf_event(0, {0x80, 67, 0});
  const Render r = render(font_with_envelope(0, 1440, 0), events);
  ASSERT_GT(r.frames(), size_t(RATE));
  EXPECT_LT(r.frames(), size_t(RATE / 4 + 10 * RATE));
  EXPECT_LT(peak_db(r, r.frames() - RATE / 20, r.frames()), peak_db(r, 0, r.frames()) - 60.0);
}

}  // namespace
