// Fonts whose samples follow each other without the zero points the standard
// puts after each (fonts in the wild do that): loaded lazily, a looped
// sample read at a pitch between its frames stays the level it holds, with
// nothing of the next sample's data past its end or across its loop point,
// and nothing of the guard zeros either; short samples too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sf2_builder.h"
#include "support/smf_builder.h"
#include "support/test_support.h"

namespace {

constexpr int RATE = 22050;
constexpr int WAVE_HEADER_BYTES = 44;
constexpr uint16_t SAMPLE_MODES = 54, SAMPLE_ID = 53, INSTRUMENT = 41;
constexpr int16_t LEVEL = 10000, NEIGHBOUR = -30000;

struct GuardCase {
  const char* name;
  uint32_t frames;  // of the looped sample, which loops over all of them
};

// Samples packed end to end: the looped one between two loud samples of the
// other sign, with no zero frames anywhere.
std::string packed_font(uint32_t frames) {
  Sf2Font font;
  std::vector<int16_t> pcm(64, NEIGHBOUR);
  pcm.insert(pcm.end(), frames, LEVEL);
  pcm.insert(pcm.end(), 64, NEIGHBOUR);
  font.smpl = sf2_pcm(pcm);
  font.samples = {{"before", 0, 64, 0, 64}, {"held", 64, 64 + frames, 64, 64 + frames},
                  {"after", 64 + frames, 128 + frames, 64 + frames, 128 + frames}};
  font.instruments = {{"Held", {{{{SAMPLE_MODES, 1}, {SAMPLE_ID, 1}}, {}}}}};
  font.presets = {{"Held", 0, 0, {{{{INSTRUMENT, 0}}, {}}}}};
  return sf2_file(font);
}

class FontGuard : public ::testing::TestWithParam<GuardCase> {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_P(FontGuard, LoopedSampleKeepsItsLevelAtEveryPitch) {
  write_file(dir_ + "/quavelin.cfg", "");
  write_file(dir_ + "/font.sf2", packed_font(GetParam().frames));
  // Keys around the root (60) and far above it: steps between the frames.
  std::string events;
  for (int key : {61, 66, 67, 79, 90})
    events += smf_event(0, {0x90, uint8_t(key), 127}) + smf_event(96, {0x80, uint8_t(key), 0});
  write_file(dir_ + "/song.mid", smf_file(0, 96, {events + smf_end_of_track()}));
  const RunResult run = run_quavelin({"-L", dir_, "-id", "-Ow", "-s", std::to_string(RATE), "-o", dir_ + "/out.wav",
                                      "--reverb", "off", "--chorus", "off", "--soundfont", dir_ + "/font.sf2", dir_ + "/song.mid"},
                                     dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string bytes = read_file(dir_ + "/out.wav");
  ASSERT_GT(bytes.size(), size_t(WAVE_HEADER_BYTES + 4 * RATE));
  std::vector<int16_t> samples((bytes.size() - WAVE_HEADER_BYTES) / 2);
  std::memcpy(samples.data(), bytes.data() + WAVE_HEADER_BYTES, samples.size() * 2);
  // Each note's held half second (its first and last 20 ms left out, where
  // the attack and the next note are), left channel.
  for (int note = 0; note < 5; note++) {
    const size_t from = size_t(note * RATE / 2 + RATE / 50), to = size_t((note + 1) * RATE / 2 - RATE / 50);
    int16_t low = INT16_MAX, high = INT16_MIN;
    for (size_t f = from; f < to; f++) {
      low = std::min(low, samples[2 * f]);
      high = std::max(high, samples[2 * f]);
    }
    SCOPED_TRACE("note " + std::to_string(note));
    EXPECT_GT(low, 0);
    EXPECT_LE(high - low, 2) << "a dip towards zero or the neighbours' level";
  }
}

const GuardCase GUARD_CASES[] = {{"LongSample", 400}, {"ShortSample", 6}, {"ThreeFrames", 3}};

INSTANTIATE_TEST_SUITE_P(Cases, FontGuard, ::testing::ValuesIn(GUARD_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
