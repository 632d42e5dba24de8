// The anti-aliasing filter: its design values, its output against a naive
// filter, the edges and the saturation report.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "support/test_support.h"

#include "instruments/instruments_internal.h"
#include "base/message.h"

namespace {

class AntialiasTest : public QuavelinTest {
 protected:
  // Filters values as a sample recorded at rate, for the output rate.
  std::vector<int> filter(const std::vector<int>& values, int32_t rate, int32_t output_rate) {
    PatchSample s{};
    s.recorded_rate = rate;
    s.data_end = int32_t(values.size()) * 2;  // bytes, as during loading
    std::vector<int16_t> pcm(values.size() + PCM_GUARD_SAMPLES, 0);
    for (size_t i = 0; i < values.size(); i++) pcm[i] = int16_t(values[i]);
    s.pcm = pcm.data();
    antialias_sample(&s, output_rate, nullptr);
    return std::vector<int>(pcm.begin(), pcm.begin() + long(values.size()));
  }

  // One output computed the slow way: taps over in[i - 10] .. in[i + 9], zeros outside.
  static double naive_sum(const std::vector<int>& in, const float* taps, int i) {
    double sum = 0.0;
    for (int k = 0; k < ANTIALIAS_TAPS; k++) {
      int m = i - ANTIALIAS_HALF + k;
      double value = (m >= 0 && m < int(in.size())) ? in[size_t(m)] : 0;
      sum += double(taps[k]) * value;
    }
    return sum;
  }
};

TEST_F(AntialiasTest, BesselSeriesMatchesTheLibraryFunction) {
  EXPECT_NEAR(bessel_i0(4.12258768), 12.5675, 1e-4);
  for (double x : {0.0, 0.5, 1.0, 2.5, 4.12258768})
    EXPECT_NEAR(bessel_i0(x), std::cyl_bessel_i(0.0, x), 1e-7 * std::cyl_bessel_i(0.0, x)) << x;
}

TEST_F(AntialiasTest, KaiserWindowValues) {
  float window[ANTIALIAS_HALF];
  kaiser_half_window(window);
  EXPECT_NEAR(window[0], 0.995053, 1e-6);
  EXPECT_NEAR(window[9], 0.079570, 1e-6);
  for (int j = 1; j < ANTIALIAS_HALF; j++) EXPECT_LT(window[j], window[j - 1]) << j;
}

TEST_F(AntialiasTest, TapsAreSymmetricAndSumTo1_0015048AtHalfRate) {
  float taps[ANTIALIAS_TAPS];
  antialias_taps(0.5, taps);
  float sum = 0.0f;
  for (int k = 0; k < ANTIALIAS_TAPS; k++) {
    EXPECT_EQ(taps[k], taps[ANTIALIAS_TAPS - 1 - k]) << k;
    sum += taps[k];
  }
  EXPECT_NEAR(sum, 1.0015048, 2e-7);
}

TEST_F(AntialiasTest, ConstantRunOf1000Becomes1001AwayFromTheEnds) {
  std::vector<int> out = filter(std::vector<int>(300, 1000), 44100, 22050);
  for (int i = ANTIALIAS_HALF; i <= 300 - ANTIALIAS_HALF; i++) EXPECT_EQ(out[size_t(i)], 1001) << i;
  EXPECT_LT(out[0], 1000);  // zeros stand in before the data
  EXPECT_LT(out[299], 1000);
  EXPECT_TRUE(has_message("Antialiasing: Fsample=44KHz", MSG_INFO));
  EXPECT_TRUE(has_message("Antialiasing: cutoff=50.000000%", MSG_INFO));
}

TEST_F(AntialiasTest, NoChangeAtOrAboveTheRecordedRate) {
  std::vector<int> data = {30000, -30000, 123, 0, 32767, -32768};
  for (int32_t output_rate : {22050, 44100}) {
    recording_log.messages.clear();
    EXPECT_EQ(filter(data, 22050, output_rate), data);
    ASSERT_EQ(recording_log.messages.size(), 1u) << recorded_text();
    EXPECT_EQ(recording_log.messages[0].text, "Antialiasing: Fsample=22KHz");
    EXPECT_EQ(recording_log.messages[0].level, LVL_NOISY);
  }
}

TEST_F(AntialiasTest, ImpulseLandsHalfASampleBeforeTheCentre) {
  std::vector<int> in(100, 0);
  in[50] = 10000;
  std::vector<int> out = filter(in, 44100, 22050);
  float taps[ANTIALIAS_TAPS];
  antialias_taps(0.5, taps);
  for (int i = 0; i < 100; i++) {
    int k = 60 - i;  // out[i] takes in[50] with tap k = 50 - (i - 10)
    int expected = (k >= 0 && k < ANTIALIAS_TAPS) ? int(double(taps[k]) * 10000) : 0;
    EXPECT_EQ(out[size_t(i)], expected) << i;
  }
}

TEST_F(AntialiasTest, MatchesNaiveFilterForAnyLength) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> value(-20000, 20000);
  for (int length : {1, 5, 19, 20, 21, 257}) {
    for (int32_t rate : {32000, 44100, 48000}) {
      std::vector<int> in(static_cast<size_t>(length));
      for (int& v : in) v = value(random);
      float taps[ANTIALIAS_TAPS];
      antialias_taps(22050.0 / rate, taps);
      std::vector<int> out = filter(in, rate, 22050);
      for (int i = 0; i < length; i++)
        EXPECT_EQ(out[size_t(i)], int(naive_sum(in, taps, i))) << length << " " << rate << " " << i;
    }
  }
}

TEST_F(AntialiasTest, ClippedShareIsReported) {
  std::vector<int> in(100, 32767);
  for (int i = 60; i < 100; i++) in[size_t(i)] = -32768;
  float taps[ANTIALIAS_TAPS];
  antialias_taps(0.5, taps);
  int clipped = 0;
  std::vector<int> expected;
  for (int i = 0; i < 100; i++) {
    double sum = naive_sum(in, taps, i);
    clipped += sum > 32767.0 || sum < -32768.0;
    expected.push_back(sum > 32767.0 ? 32767 : sum < -32768.0 ? -32768 : int(sum));
  }
  ASSERT_GT(clipped, 0);
  EXPECT_EQ(filter(in, 44100, 22050), expected);
  char text[64];
  std::snprintf(text, sizeof text, "Saturation %2.3f %%.", 100.0 * clipped / 100);
  EXPECT_TRUE(has_message(text, MSG_ERROR)) << recorded_text();
}

TEST_F(AntialiasTest, SilenceStaysSilentWithoutReport) {
  std::vector<int> zeros(64, 0);
  EXPECT_EQ(filter(zeros, 44100, 8000), zeros);
  for (const auto& m : recording_log.messages) EXPECT_NE(m.type, MSG_ERROR) << m.text;
}

}  // namespace
