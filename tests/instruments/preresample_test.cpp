// Pre-resampling of fixed-pitch one-shot samples: lengths, values against the
// cubic through four points, the edge rules and the note report.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "support/test_support.h"

#include "base/files.h"
#include "base/sample_memory.h"
#include "instruments/instruments_internal.h"
#include "base/message.h"

namespace {

class PreResampleTest : public QuavelinTest {
 protected:
  void TearDown() override {
    sample_memory_free(sample_.pcm);
    QuavelinTest::TearDown();
  }

  // A one-shot sample recorded at rate whose root is the frequency of root_note.
  PatchSample& make(const std::vector<int>& values, int32_t rate, int note, int root_note) {
    auto count = int32_t(values.size());
    sample_ = PatchSample{};
    sample_.pcm = static_cast<int16_t*>(checked_alloc((size_t(count) + PCM_GUARD_SAMPLES) * 2));
    for (int32_t i = 0; i < count; i++) sample_.pcm[i] = int16_t(values[size_t(i)]);
    for (int g = 0; g < PCM_GUARD_SAMPLES; g++) sample_.pcm[count + g] = 0;
    sample_.data_end = count << 12;
    sample_.recorded_rate = rate;
    sample_.fixed_note = int8_t(note);
    sample_.key_root = key_freq_table[root_note];
    return sample_;
  }

  std::vector<int> data(int extra = 0) const {
    std::vector<int> values;
    for (int i = 0; i < (sample_.data_end >> 12) + extra; i++) values.push_back(sample_.pcm[i]);
    return values;
  }

  PatchSample sample_{};
};

// The cubic through (-1, ym), (0, y0), (1, y1), (2, y2) at x, in Lagrange form.
double lagrange(double ym, double y0, double y1, double y2, double x) {
  return -ym * x * (x - 1) * (x - 2) / 6 + y0 * (x + 1) * (x - 1) * (x - 2) / 2 -
         y1 * (x + 1) * x * (x - 2) / 2 + y2 * (x + 1) * x * (x - 1) / 6;
}

TEST_F(PreResampleTest, DrumAtItsRootForHalfTheRateHalvesItsLength) {
  memory_output.sample_rate = 22050;
  std::vector<int> ramp;
  for (int i = 0; i < 1000; i++) ramp.push_back(10 * i - 5000);
  PatchSample& s = make(ramp, 44100, 38, 38);
  s.loop_from = 100 << 12;
  s.loop_to = (900 << 12) | 0x800;
  fix_pitch_resample(&s, memory_output.sample_rate, nullptr);

  EXPECT_EQ(s.recorded_rate, 0);
  EXPECT_EQ(s.data_end, 500 << 12);
  EXPECT_EQ(s.loop_from, 50 << 12);
  EXPECT_EQ(s.loop_to, (450 << 12) | 0x400);
  int32_t step = (1000 * 4096 - 4096) / 499;
  std::vector<int> out = data(PCM_GUARD_SAMPLES);
  EXPECT_EQ(out[0], -5000);
  for (int k = 1; k <= 497; k++) {
    double ideal = -5000 + 10.0 * k * step / 4096;  // a cubic follows a ramp exactly
    EXPECT_NEAR(out[size_t(k)], ideal, 1.0) << k;
  }
  int32_t p = 498 * step;  // the last computed sample, linear between its neighbours
  int x = ramp[size_t(p >> 12)];
  EXPECT_EQ(out[498], x + ((10 * (p & 4095)) >> 12));
  EXPECT_EQ(out[499], out[498]);
  EXPECT_EQ(out[500], 0);
  EXPECT_EQ(out[501], 0);
}

TEST_F(PreResampleTest, MatchingRateAndRootCopiesTheData) {
  memory_output.sample_rate = 22050;
  std::mt19937 random(3);
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<int> in(50);
  for (int& v : in) v = value(random);
  PatchSample& s = make(in, 22050, 69, 69);
  fix_pitch_resample(&s, memory_output.sample_rate, nullptr);
  std::vector<int> expected = in;
  expected.back() = in[48];  // the last new sample repeats the one before
  EXPECT_EQ(data(), expected);
  EXPECT_EQ(s.data_end, 50 << 12);
  EXPECT_EQ(s.recorded_rate, 0);
}

TEST_F(PreResampleTest, NeighboursOutsideTheDataAreTheEdgeSamples) {
  memory_output.sample_rate = 44100;
  PatchSample& s = make(std::vector<int>(7, 1234), 22050, 60, 60);
  fix_pitch_resample(&s, memory_output.sample_rate, nullptr);
  EXPECT_EQ(s.data_end, 14 << 12);
  EXPECT_EQ(data(), std::vector<int>(14, 1234));
}

TEST_F(PreResampleTest, CubicValuesKeepTheirLow16Bits) {
  memory_output.sample_rate = 44100;
  std::vector<int> in;
  for (int i = 0; i < 40; i++) in.push_back((i / 2) % 2 ? -32768 : 32767);
  PatchSample& s = make(in, 33075, 50, 50);  // 0.75 old samples per new sample
  fix_pitch_resample(&s, memory_output.sample_rate, nullptr);
  auto count = s.data_end >> 12;
  ASSERT_EQ(count, 53);
  int32_t step = (40 * 4096 - 4096) / (count - 1);
  auto at = [&](int i) { return in[size_t(std::clamp(i, 0, 39))]; };
  int wrapped = 0;
  for (int k = 1; k <= count - 3; k++) {
    int32_t p = k * step;
    int i = p >> 12;
    double value = lagrange(at(i - 1), at(i), at(i + 1), at(i + 2), (p & 4095) / 4096.0);
    auto expected = int16_t(int32_t(value));
    wrapped += value > 32767 || value < -32768;
    EXPECT_LE(std::abs(int16_t(s.pcm[k] - expected)), 1) << k << " " << value;
  }
  EXPECT_GT(wrapped, 10);
}

TEST_F(PreResampleTest, ReportsNoteNameAndOctave) {
  struct Case {
    int note;
    const char* text;
  };
  memory_output.sample_rate = 22050;
  for (Case c : {Case{60, " * pre-resampling for note 60 (C5)"},
                 Case{61, " * pre-resampling for note 61 (C#5)"},
                 Case{12, " * pre-resampling for note 12 (C1)"},
                 Case{69, " * pre-resampling for note 69 (A5)"},
                 Case{127, " * pre-resampling for note 127 (G10)"}}) {
    recording_log.messages.clear();
    sample_memory_free(sample_.pcm);
    PatchSample& s = make(std::vector<int>(10, 0), 22050, c.note, c.note);
    fix_pitch_resample(&s, memory_output.sample_rate, nullptr);
    ASSERT_EQ(recording_log.messages.size(), 1u);
    EXPECT_EQ(recording_log.messages[0].text, c.text);
    EXPECT_EQ(recording_log.messages[0].level, LVL_NOISY);
  }
}

TEST_F(PreResampleTest, SamplesThatCannotBeConvertedAreLeftAlone) {
  struct Case {
    const char* label;
    int count;
    int32_t rate;
    int32_t root;  // milli-Hz
  };
  memory_output.sample_rate = 22050;
  for (Case c : {Case{"shrinks_to_2", 5, 44100, key_freq_table[60]},
                 Case{"empty", 0, 22050, key_freq_table[60]},
                 Case{"zero_root", 10, 22050, 0}, Case{"zero_rate", 10, 0, key_freq_table[60]},
                 Case{"too_long", 10000, 11025, key_freq_table[127]}}) {
    sample_memory_free(sample_.pcm);
    std::vector<int> in(size_t(c.count), 77);
    PatchSample& s = make(in, c.rate, 60, 60);
    s.key_root = c.root;
    const int16_t* before = s.pcm;
    fix_pitch_resample(&s, memory_output.sample_rate, nullptr);
    EXPECT_EQ(s.pcm, before) << c.label;
    EXPECT_EQ(s.recorded_rate, c.rate) << c.label;
    EXPECT_EQ(s.data_end, c.count << 12) << c.label;
  }
}

TEST_F(PreResampleTest, ThreeNewSamplesIsEnough) {
  memory_output.sample_rate = 22050;
  PatchSample& s = make({100, 200, 300, 400, 500, 600}, 44100, 60, 60);
  fix_pitch_resample(&s, memory_output.sample_rate, nullptr);
  EXPECT_EQ(s.data_end, 3 << 12);
  // One step of (5 x 4096) / 2 reaches 2.5: sample 1 is linear between 300 and 400.
  EXPECT_EQ(data(), (std::vector<int>{100, 350, 350}));
}

}  // namespace
