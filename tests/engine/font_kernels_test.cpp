// SoundFont voice kernels: every set this CPU runs gives the portable set's
// floats bit for bit (vector bodies and scalar tails alike), the interpolation
// and the gain ramp give known values exactly, and the filter taken in blocks
// of eight follows the per-sample recurrence (in double) to within float
// rounding, however a run is cut into calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/font_voice.h"
#include "engine/voice_kernels.h"

namespace {

constexpr float RATE = 44100.0f;
// Lengths around the vector width and the control period: tails alone, one
// vector, one vector and a tail, and a whole period.
constexpr int32_t LENGTHS[] = {0, 1, 7, 8, 9, 17, 63, 64};

std::string set_name(const testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"Portable", "Sse2", "Sse41", "Avx2", "Avx512"};
  return names[info.param];
}

struct Inputs {
  std::vector<int32_t> pairs;
  std::vector<uint32_t> fractions;
  std::vector<float> samples, bus;
  std::vector<int16_t> data;  // a sample's data, guard frames included
};

// Steps in 32.32 frames: below one frame, one, the widest one window of
// sixteen frames holds and one past it, the same for eight frames, two
// windows' widest for sixteen and for eight, and far apart.
constexpr uint64_t RUN_STEPS[] = {0x5E000000ull,  0x100000000ull, 0x200000000ull, 0x200000001ull,
                                  0x224924924ull, 0x224924925ull, 0x422222222ull, 0x46DB6DB6Dull,
                                  0x2540000000ull};
constexpr int32_t GUARD = 4;

Inputs random_inputs(uint32_t seed) {
  std::mt19937 random(seed);
  Inputs in;
  for (int k = 0; k < 64; k++) {
    in.pairs.push_back(int32_t(random()));
    in.fractions.push_back(uint32_t(random()));
    in.samples.push_back(float(int32_t(random() % 65536) - 32768));
  }
  for (int k = 0; k < 128; k++) in.bus.push_back(float(int32_t(random() % 2000001) - 1000000));
  for (int k = 0; k < 4096; k++) in.data.push_back(int16_t(random()));
  for (int k = 0; k < GUARD; k++) in.data.push_back(0);
  return in;
}

// Every kernel's output for one set, in one vector of floats.
std::vector<float> everything(const VoiceKernels& kernels, const Inputs& in) {
  std::vector<float> all;
  FontFilterBlock filter;
  font_lowpass(&filter, 2500.0f, 120.0f, RATE);
  for (int32_t n : LENGTHS) {
    std::vector<float> x(64), stereo = in.bus, mono = in.bus;
    kernels.font_interpolate(in.pairs.data(), in.fractions.data(), x.data(), n);
    all.insert(all.end(), x.begin(), x.end());
    for (uint64_t step : RUN_STEPS) {
      // Runs from an odd position up to the last pair of the data.
      const uint64_t last = uint64_t(in.data.size() - GUARD - 2) << 32 | 0xFFFFFFFFull;
      for (uint64_t pos : {uint64_t(0x3123456789ull), last - uint64_t(n > 0 ? n - 1 : 0) * step}) {
        kernels.font_interpolate_run(in.data.data(), int32_t(in.data.size()), pos, step, x.data(), n);
        all.insert(all.end(), x.begin(), x.begin() + n);
      }
    }
    FontFilterState state{3.0f, -2.0f, 100.0f, 50.0f};
    x = in.samples;
    kernels.font_filter(&filter, &state, x.data(), n);
    all.insert(all.end(), x.begin(), x.end());
    all.insert(all.end(), {state.x1, state.x2, state.y1, state.y2});
    kernels.font_mix_stereo(in.samples.data(), stereo.data(), n, 0.3f, -0.001f, 1234.5f, 987.25f);
    kernels.font_mix_mono(in.samples.data(), mono.data(), n, 0.7f, 0.0023f, 4321.0f);
    all.insert(all.end(), stereo.begin(), stereo.end());
    all.insert(all.end(), mono.begin(), mono.end());
  }
  return all;
}

class FontKernelSet : public testing::TestWithParam<int> {};

TEST_P(FontKernelSet, SameFloatsAsThePortableSet) {
  const VoiceKernels* kernels = kernel_set(GetParam());
  if (!kernels) GTEST_SKIP() << "this CPU does not run the set";
  for (uint32_t seed : {1u, 2u, 3u}) {
    const Inputs in = random_inputs(seed);
    const std::vector<float> expected = everything(*kernel_set(KERNELS_PORTABLE), in);
    const std::vector<float> got = everything(*kernels, in);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_EQ(std::memcmp(&got[i], &expected[i], sizeof(float)), 0)
          << "seed " << seed << ", value " << i << ": " << got[i] << " against " << expected[i];
  }
}

TEST_P(FontKernelSet, InterpolationAndGainRampGiveKnownValues) {
  const VoiceKernels* kernels = kernel_set(GetParam());
  if (!kernels) GTEST_SKIP() << "this CPU does not run the set";
  // Pairs (low half the earlier sample) with fractions of 0, 1/4, 1/2, 3/4,
  // repeated past one vector so that the tail is checked too.
  auto pair = [](int16_t a, int16_t b) { return int32_t(uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16); };
  const int32_t pairs[4] = {pair(0, 4096), pair(-32768, 32767), pair(100, -100), pair(-8, 8)};
  const uint32_t fractions[4] = {0x80000000u, 0, 0x40000000u, 0xC0000000u};
  const float expected[4] = {2048.0f, -32768.0f, 50.0f, 4.0f};
  int32_t p[11];
  uint32_t f[11];
  for (int k = 0; k < 11; k++) p[k] = pairs[k % 4], f[k] = fractions[k % 4];
  float x[11];
  kernels->font_interpolate(p, f, x, 11);
  for (int k = 0; k < 11; k++) EXPECT_EQ(x[k], expected[k % 4]) << "frame " << k;

  // Gain 0.5 rising by 0.25 a frame, left 2 and right 3: all exact in floats.
  float ones[11], out[22] = {}, mono[11] = {};
  for (float& one : ones) one = 1.0f;
  kernels->font_mix_stereo(ones, out, 11, 0.5f, 0.25f, 2.0f, 3.0f);
  kernels->font_mix_mono(ones, mono, 11, 0.5f, 0.25f, 4.0f);
  for (int k = 0; k < 11; k++) {
    const float gain = 0.5f + 0.25f * float(k);
    EXPECT_EQ(out[2 * k], 2.0f * gain) << "frame " << k;
    EXPECT_EQ(out[2 * k + 1], 3.0f * gain) << "frame " << k;
    EXPECT_EQ(mono[k], 4.0f * gain) << "frame " << k;
  }
}

// A run gives what font_interpolate gives for the pairs and fractions of its
// positions, taken one by one.
TEST_P(FontKernelSet, RunInterpolatesThePairsAtItsPositions) {
  const VoiceKernels* kernels = kernel_set(GetParam());
  if (!kernels) GTEST_SKIP() << "this CPU does not run the set";
  const Inputs in = random_inputs(4);
  for (uint64_t step : RUN_STEPS) {
    uint64_t pos = 0x1080000000ull;
    int32_t pairs[64];
    uint32_t fractions[64];
    for (int k = 0; k < 64; k++, pos += step) {
      std::memcpy(&pairs[k], &in.data[size_t(pos >> 32)], sizeof pairs[k]);
      fractions[k] = uint32_t(pos);
    }
    float expected[64], got[64];
    kernel_set(KERNELS_PORTABLE)->font_interpolate(pairs, fractions, expected, 64);
    kernels->font_interpolate_run(in.data.data(), int32_t(in.data.size()), 0x1080000000ull, step, got, 64);
    for (int k = 0; k < 64; k++) EXPECT_EQ(got[k], expected[k]) << "step " << step << ", frame " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(EverySet, FontKernelSet,
                         testing::Range(int(KERNELS_PORTABLE), int(KERNEL_SET_COUNT)),
                         set_name);

struct FilterCase {
  const char* name;
  float hertz;
  float q_cb;
  double largest_error_db;  // below the output's RMS
};

// A per-sample recurrence in float is off the double one by -87 dB dark, -102 dB
// resonant and -58 dB at 100 Hz with the highest resonance; the blocks measure
// -84, -96 and -47 dB. Their terms eight samples on are larger and cancel more
// where the poles come near 1, even with the state taken as level and step:
// for the sharpest low resonance the output is 0.4 % off, a slightly other
// resonance.
const FilterCase FILTER_CASES[] = {
    {"Open", 19000.0f, 0.0f, -100.0},
    {"VelocityLowered", 12000.0f, 0.0f, -100.0},
    {"Dark", 300.0f, 0.0f, -80.0},
    {"Resonant", 2000.0f, 240.0f, -92.0},
    {"SharpLowResonance", 100.0f, 960.0f, -45.0},
};

class FontFilterBlocks : public testing::TestWithParam<FilterCase> {};

// The block form, cut into calls of the given lengths in turn, against the
// recurrence in double with the same (float) coefficients, over white noise.
TEST_P(FontFilterBlocks, FollowTheRecurrenceHoweverTheRunIsCut) {
  const FilterCase& c = GetParam();
  FontFilterBlock filter;
  font_lowpass(&filter, c.hertz, c.q_cb, RATE);
  const int32_t cuts[][4] = {{64, 64, 64, 64}, {1, 7, 8, 9}, {63, 2, 17, 16}, {8, 8, 8, 5}};
  constexpr int FRAMES = 4096;
  std::mt19937 random(7);
  std::vector<float> noise(FRAMES);
  for (float& x : noise) x = float(int32_t(random() % 60001) - 30000);

  std::vector<double> reference(FRAMES);
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0, power = 0;
  for (int k = 0; k < FRAMES; k++) {
    const double y = double(filter.b0) * noise[size_t(k)] + double(filter.b1) * x1 + double(filter.b2) * x2 -
                     double(filter.a1) * y1 - double(filter.a2) * y2;
    x2 = x1, x1 = noise[size_t(k)], y2 = y1, y1 = y;
    reference[size_t(k)] = y;
    power += y * y;
  }
  const double rms = std::sqrt(power / FRAMES);

  for (const auto& cut : cuts) {
    std::vector<float> x = noise;
    FontFilterState state{};
    int32_t done = 0;
    for (int call = 0; done < FRAMES; call++) {
      const int32_t n = std::min(cut[call % 4], FRAMES - done);
      voice_kernels().font_filter(&filter, &state, x.data() + done, n);
      done += n;
    }
    double worst = 0;
    for (int k = 0; k < FRAMES; k++) worst = std::max(worst, std::fabs(double(x[size_t(k)]) - reference[size_t(k)]));
    EXPECT_LT(20.0 * std::log10(worst / rms), c.largest_error_db) << "calls of " << cut[0] << ", " << cut[1] << ", " << cut[2] << ", " << cut[3]
                                 << ": largest error " << worst << " at an RMS of " << rms;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FontFilterBlocks, testing::ValuesIn(FILTER_CASES),
                         [](const testing::TestParamInfo<FilterCase>& filter) { return std::string(filter.param.name); });

}  // namespace
