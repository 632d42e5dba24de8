// SoundFont voice kernels: every set this CPU runs gives the portable set's
// floats bit for bit (vector bodies and scalar tails alike), the interpolation
// and the gain ramps give known values exactly, and the filter taken in blocks
// of eight, or in lanes across voices, follows the per-sample recurrence (in
// double) to within float rounding, however a run is cut into calls.
#include <gtest/gtest.h>

#include <algorithm>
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

// Lane l of `lanes` runs the filter (a pass-through when null) with gains left and right.
void set_lane(FontLanes* lanes, int l, const FontFilterBlock* filter, float left, float left_step,
              float right, float right_step) {
  lanes->b0[l] = filter ? filter->b0 : 1.0f;
  lanes->b1[l] = filter ? filter->b1 : 0.0f;
  lanes->b2[l] = filter ? filter->b2 : 0.0f;
  lanes->a2[l] = filter ? filter->a2 : 0.0f;
  lanes->e[l] = filter ? filter->e : -1.0f;
  lanes->left[l] = left;
  lanes->left_step[l] = left_step;
  lanes->right[l] = right;
  lanes->right_step[l] = right_step;
}

// Three sets of lanes with a cutoff, state and gains of their own each, over
// rows of the samples turned by the lane.
struct LaneInputs {
  FontLanes lanes[3];
  std::vector<float> rows;
  LaneInputs(const Inputs& in) : rows(size_t(3 * FONT_LANES * 64)) {
    std::memset(lanes, 0, sizeof lanes);
    for (int v = 0; v < 3 * FONT_LANES; v++) {
      FontFilterBlock filter;
      font_lowpass(&filter, 200.0f + 400.0f * float(v), 10.0f * float(v), RATE);
      FontLanes& set = lanes[v / FONT_LANES];
      const int l = v % FONT_LANES;
      set_lane(&set, l, v == 5 ? nullptr : &filter, 0.01f * float(v), -1e-4f, 0.5f - 0.01f * float(v), 2e-4f);
      set.x1[l] = float(v);
      set.x2[l] = -float(v);
      set.level[l] = 100.0f - float(v);
      set.step[l] = 0.5f * float(v);
      set.send[0][l] = 0.03f * float(v % 7);
      set.send[1][l] = 1.0f - 0.02f * float(v);
      for (int k = 0; k < 64; k++) rows[size_t(v * 64 + k)] = in.samples[size_t((k + v) % 64)];
    }
  }
};

// Every kernel's output for one set, in one vector of floats (the lanes' in one to three sets).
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
      // The cubic and the sinc, up to where their last tap is the data's last sample.
      const FontSincBand band = font_sinc_band(step);
      const uint64_t wide_last = uint64_t(in.data.size() - GUARD - 1 - size_t(band.after())) << 32 | 0xFFFFFFFFull;
      for (uint64_t pos : {uint64_t(0x3123456789ull), wide_last - uint64_t(n > 0 ? n - 1 : 0) * step}) {
        kernels.font_cubic_run(in.data.data(), pos, step, x.data(), n);
        all.insert(all.end(), x.begin(), x.begin() + n);
        kernels.font_sinc_run(in.data.data(), band, pos, step, x.data(), n);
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
    for (int sets = 1; sets <= 3; sets++) {
      LaneInputs lanes(in);
      std::vector<float> out = in.bus;
      kernels.font_lanes_render(lanes.lanes, sets, lanes.rows.data(), 64, out.data(), n);
      all.insert(all.end(), out.begin(), out.end());
      for (const FontLanes& set : lanes.lanes)
        for (int l = 0; l < FONT_LANES; l++)
          all.insert(all.end(), {set.x1[l], set.x2[l], set.level[l], set.step[l]});
    }
    // The same with one and two send buses beside the mix.
    for (int sets = 1; sets <= 3; sets++)
      for (int send_count = 1; send_count <= FONT_SEND_BUSES; send_count++) {
        LaneInputs lanes(in);
        std::vector<float> out = in.bus, reverb = in.bus, chorus(in.bus.size(), 0.5f);
        float* sends[FONT_SEND_BUSES] = {reverb.data(), chorus.data()};
        kernels.font_lanes_send(lanes.lanes, sets, lanes.rows.data(), 64, out.data(), sends, send_count, n);
        for (const std::vector<float>* bus : {&out, &reverb, &chorus})
          all.insert(all.end(), bus->begin(), bus->end());
      }
    // The bus into a block near the rails: values held at the int32 range and sums saturated.
    std::vector<float> bus(in.bus.size());
    std::vector<int32_t> block(in.bus.size());
    for (size_t k = 0; k < bus.size(); k++) {
      bus[k] = in.bus[k] * 3000.0f;
      block[k] = int32_t(uint32_t(in.pairs[k % in.pairs.size()]) | 0x7F000000u) ^ (k % 2 ? -1 : 0);
    }
    kernels.font_bus_to_block(bus.data(), block.data(), n);
    for (size_t k = 0; k < block.size(); k++) {
      float bits;
      std::memcpy(&bits, &block[k], sizeof bits);
      all.insert(all.end(), {bits, bus[k]});
    }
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

  // The same ramps in two sets of lanes that pass their input through: 32
  // lanes of ones, each side the sum of 32 gains, over more than a vector.
  FontLanes lanes[2];
  std::memset(lanes, 0, sizeof lanes);
  for (FontLanes& set : lanes)
    for (int l = 0; l < FONT_LANES; l++) set_lane(&set, l, nullptr, 0.5f, 0.25f, 0.75f, 0.5f);
  std::vector<float> rows(size_t(2 * FONT_LANES * 32), 1.0f), sides(2 * 19, 0.0f);
  kernels->font_lanes_render(lanes, 2, rows.data(), 32, sides.data(), 19);
  for (int k = 0; k < 19; k++) {
    EXPECT_EQ(sides[size_t(2 * k)], 32.0f * (0.5f + 0.25f * float(k))) << "frame " << k;
    EXPECT_EQ(sides[size_t(2 * k + 1)], 32.0f * (0.75f + 0.5f * float(k))) << "frame " << k;
  }

  // With sends: the mix as without, and each bus the lanes' sides times their
  // sends (half the lanes at 1/2, the others at 1/4 and 0 for the second).
  for (FontLanes& set : lanes)
    for (int l = 0; l < FONT_LANES; l++) {
      set_lane(&set, l, nullptr, 0.5f, 0.25f, 0.75f, 0.5f);
      set.x1[l] = set.x2[l] = set.level[l] = set.step[l] = 0.0f;
      set.send[0][l] = l % 2 ? 0.5f : 0.25f;
      set.send[1][l] = l % 2 ? 0.0f : 1.0f;
    }
  std::vector<float> mix(2 * 19, 0.0f), first(2 * 19, 0.0f), second(2 * 19, 1.0f);
  float* buses[FONT_SEND_BUSES] = {first.data(), second.data()};
  kernels->font_lanes_send(lanes, 2, rows.data(), 32, mix.data(), buses, 2, 19);
  EXPECT_EQ(mix, sides);
  for (int k = 0; k < 19; k++)
    for (int side = 0; side < 2; side++) {
      const float gain = side ? 0.75f + 0.5f * float(k) : 0.5f + 0.25f * float(k);
      const size_t at = size_t(2 * k + side);
      EXPECT_EQ(first[at], 16.0f * gain * 0.5f + 16.0f * gain * 0.25f) << "frame " << k << ", side " << side;
      EXPECT_EQ(second[at], 1.0f + 16.0f * gain) << "frame " << k << ", side " << side;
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
  double largest_error_db;        // below the output's RMS, for the blocks
  double largest_lane_error_db;   // the same for the lanes
};

// A per-sample recurrence in float is off the double one by -87 dB dark, -102 dB
// resonant and -58 dB at 100 Hz with the highest resonance; the blocks measure
// -84, -96 and -47 dB. Their terms eight samples on are larger and cancel more
// where the poles come near 1, even with the state taken as level and step:
// for the sharpest low resonance the output is 0.4 % off, a slightly other
// resonance. The lanes, one sample a step on level and step, measure -113,
// -125, -123, -119 and -97 dB against the same recurrence in double.
const FilterCase FILTER_CASES[] = {
    {"Open", 19000.0f, 0.0f, -100.0, -108.0},
    {"VelocityLowered", 12000.0f, 0.0f, -100.0, -120.0},
    {"Dark", 300.0f, 0.0f, -80.0, -118.0},
    {"Resonant", 2000.0f, 240.0f, -92.0, -114.0},
    // 96 dB of resonance lowers the pass band by 48 dB: the same float error weighs more.
    {"SharpLowResonance", 100.0f, 960.0f, -42.0, -92.0},
};

// White noise through the filter one sample at a time in double, with the
// same (float) coefficients: the blocks' (a1 and a2 on the last two outputs),
// or the lanes' (e and a2 on level and step).
enum class Form { BLOCKS, LANES };
struct Reference {
  std::vector<float> noise;
  std::vector<double> output;
  double rms = 0;
  static constexpr int FRAMES = 4096;

  Reference(const FontFilterBlock& filter, Form form) {
    std::mt19937 random(7);
    for (int k = 0; k < FRAMES; k++) noise.push_back(float(int32_t(random() % 60001) - 30000));
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, power = 0;
    for (int k = 0; k < FRAMES; k++) {
      const double x = noise[size_t(k)];
      const double input = double(filter.b0) * x + double(filter.b1) * x1 + double(filter.b2) * x2;
      const double y = form == Form::BLOCKS
                           ? input - double(filter.a1) * y1 - double(filter.a2) * y2
                           : y1 + (input + double(filter.e) * y1 + double(filter.a2) * (y1 - y2));
      x2 = x1, x1 = x, y2 = y1, y1 = y;
      output.push_back(y);
      power += y * y;
    }
    rms = std::sqrt(power / FRAMES);
  }
  // The largest difference from `got` (one value every `stride`), in dB below the RMS.
  double largest_error_db(const std::vector<float>& got, int stride, double* worst) const {
    *worst = 0;
    for (int k = 0; k < FRAMES; k++)
      *worst = std::max(*worst, std::fabs(double(got[size_t(k * stride)]) - output[size_t(k)]));
    return 20.0 * std::log10(*worst / rms);
  }
};

const int32_t CUTS[][4] = {{64, 64, 64, 64}, {1, 7, 8, 9}, {63, 2, 17, 16}, {8, 8, 8, 5}};

class FontFilterBlocks : public testing::TestWithParam<FilterCase> {};

// The block form, cut into calls of the given lengths in turn, against the
// recurrence in double with the same (float) coefficients, over white noise.
TEST_P(FontFilterBlocks, FollowTheRecurrenceHoweverTheRunIsCut) {
  const FilterCase& c = GetParam();
  FontFilterBlock filter;
  font_lowpass(&filter, c.hertz, c.q_cb, RATE);
  const Reference reference(filter, Form::BLOCKS);
  for (const auto& cut : CUTS) {
    std::vector<float> x = reference.noise;
    FontFilterState state{};
    int32_t done = 0;
    for (int call = 0; done < Reference::FRAMES; call++) {
      const int32_t n = std::min(cut[call % 4], Reference::FRAMES - done);
      voice_kernels().font_filter(&filter, &state, x.data() + done, n);
      done += n;
    }
    double worst;
    EXPECT_LT(reference.largest_error_db(x, 1, &worst), c.largest_error_db)
        << "calls of " << cut[0] << ", " << cut[1] << ", " << cut[2] << ", " << cut[3] << ": largest error "
        << worst << " at an RMS of " << reference.rms;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FontFilterBlocks, testing::ValuesIn(FILTER_CASES),
                         [](const testing::TestParamInfo<FilterCase>& filter) { return std::string(filter.param.name); });

class FontFilterLanes : public testing::TestWithParam<FilterCase> {};

// The same for the lanes: the case's filter in lane 9 of the second of two
// sets, whose left side at gain 1 is the only one heard; the other lanes run
// other filters on other input.
TEST_P(FontFilterLanes, FollowTheRecurrenceHoweverTheRunIsCut) {
  const FilterCase& c = GetParam();
  FontFilterBlock filter;
  font_lowpass(&filter, c.hertz, c.q_cb, RATE);
  const Reference reference(filter, Form::LANES);
  constexpr int LANE = FONT_LANES + 9;
  for (const auto& cut : CUTS) {
    FontLanes lanes[2];
    std::memset(lanes, 0, sizeof lanes);
    for (int v = 0; v < 2 * FONT_LANES; v++) {
      FontFilterBlock other;
      font_lowpass(&other, 500.0f + 200.0f * float(v), 60.0f, RATE);
      set_lane(&lanes[v / FONT_LANES], v % FONT_LANES, v == LANE ? &filter : &other, v == LANE ? 1.0f : 0.0f,
               0.0f, 0.0f, 0.0f);
    }
    std::vector<float> rows(size_t(2 * FONT_LANES * 64)), out(size_t(2 * Reference::FRAMES), 0.0f);
    int32_t done = 0;
    for (int call = 0; done < Reference::FRAMES; call++) {
      const int32_t n = std::min(cut[call % 4], Reference::FRAMES - done);
      for (int v = 0; v < 2 * FONT_LANES; v++)
        for (int k = 0; k < n; k++)
          rows[size_t(v * 64 + k)] =
              v == LANE ? reference.noise[size_t(done + k)] : float(((k + v) % 7) * 1000);
      voice_kernels().font_lanes_render(lanes, 2, rows.data(), 64, out.data() + 2 * done, n);
      done += n;
    }
    double worst;
    EXPECT_LT(reference.largest_error_db(out, 2, &worst), c.largest_lane_error_db)
        << "calls of " << cut[0] << ", " << cut[1] << ", " << cut[2] << ", " << cut[3] << ": largest error "
        << worst << " at an RMS of " << reference.rms;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FontFilterLanes, testing::ValuesIn(FILTER_CASES),
                         [](const testing::TestParamInfo<FilterCase>& filter) {
                           return std::string(filter.param.name);
                         });

}  // namespace
