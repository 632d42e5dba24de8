// The send effects and the limiter as DSP: silence in gives exact zeros
// out, a render split anywhere equals the whole, decay times, the reverb's
// first arrival and chorus rates do not depend on the rate, the limiter leaves a quiet mix alone bit
// for bit and keeps a loud one under full scale. (The impulse-response
// measures in octave bands are in effects_measure.py.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects.h"
#include "engine/engine_internal.h"

namespace {

constexpr float FULL_SCALE = 268435456.0f;  // the mix's 16-bit full scale

std::unique_ptr<ReverbState> hall_reverb(int32_t rate, int macro = GS_REVERB_MACRO_DEFAULT) {
  auto r = std::make_unique<ReverbState>();
  reverb_init(r.get(), rate, reverb_settings_of(gs_reverb_macros[macro], rate));
  reverb_set_level(r.get(), 127);
  return r;
}

std::unique_ptr<ChorusState> chorus_of(int32_t rate, int macro) {
  auto c = std::make_unique<ChorusState>();
  chorus_init(c.get(), rate, chorus_settings_of(gs_chorus_macros[macro]));
  chorus_set_level(c.get(), 127);
  return c;
}

// The reverb's response to a click at frame 0, `frames` long, in calls of `step` frames.
std::vector<float> reverb_response(ReverbState* r, int64_t frames, int32_t step = EFFECTS_BLOCK) {
  std::vector<float> out(size_t(2 * frames), 0.0f), in(2 * EFFECTS_BLOCK, 0.0f);
  for (int64_t at = 0; at < frames; at += step) {
    const int32_t n = int32_t(frames - at < step ? frames - at : step);
    std::fill(in.begin(), in.end(), 0.0f);
    if (at == 0) in[0] = in[1] = FULL_SCALE;
    reverb_process(r, in.data(), out.data() + 2 * at, n);
  }
  return out;
}

// The left side through two one-pole filters at `hertz`, low-pass or high-pass.
std::vector<double> band_of(const std::vector<float>& stereo, int32_t rate, double hertz, bool high) {
  const double a = std::exp(-2 * M_PI * hertz / rate);
  std::vector<double> x(stereo.size() / 2);
  for (size_t i = 0; i < x.size(); i++) x[i] = stereo[2 * i];
  for (int pass = 0; pass < 2; pass++) {
    double y = 0, previous = 0;
    for (double& v : x) {
      y = high ? a * (y + v - previous) : (1 - a) * v + a * y;
      previous = v;
      v = y;
    }
  }
  return x;
}

// Seconds for the backward-integrated energy to fall from -5 to
// -25 dB, times three: the decay to -60 dB.
double decay_seconds(const std::vector<double>& x, int32_t rate) {
  const size_t frames = x.size();
  std::vector<double> energy(frames + 1, 0.0);
  for (size_t i = frames; i-- > 0;) energy[i] = energy[i + 1] + x[i] * x[i];
  size_t at5 = 0, at25 = 0;
  for (size_t i = 0; i < frames; i++) {
    const double db = 10.0 * std::log10(energy[i] / energy[0] + 1e-300);
    if (at5 == 0 && db < -5.0) at5 = i;
    if (db < -25.0) {
      at25 = i;
      break;
    }
  }
  return 3.0 * double(at25 - at5) / rate;
}

TEST(Reverb, SilenceAfterTheTailIsExactZerosAndCostsNothing) {
  for (int macro = 0; macro < GS_REVERB_MACROS; macro++) {
    SCOPED_TRACE("macro " + std::to_string(macro));
    auto r = hall_reverb(44100, macro);
    const std::vector<float> out = reverb_response(r.get(), 44100 * 14);
    bool subnormal = false;
    for (float x : out) subnormal = subnormal || std::fpclassify(x) == FP_SUBNORMAL;
    EXPECT_FALSE(subnormal);
    for (size_t i = out.size() - 2 * 44100; i < out.size(); i++) ASSERT_EQ(out[i], 0.0f) << "at value " << i;
    EXPECT_TRUE(r->idle);
  }
}

TEST(Reverb, RenderSplitAnywhereEqualsTheWhole) {
  auto whole = hall_reverb(44100);
  const std::vector<float> expected = reverb_response(whole.get(), 20000);
  for (int32_t step : {1, 31, 32, 33, 1000, 2047}) {
    auto split = hall_reverb(44100);
    EXPECT_EQ(reverb_response(split.get(), 20000, step), expected) << "calls of " << step;
  }
}

// The network's step in four lanes and in eight (AVX2) on the same state and
// input: the same floats, output and lines.
TEST(Reverb, NetworkStepsOfEitherWidthGiveTheSameFloats) {
#if defined(__x86_64__) || defined(__i386__)
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
#endif
  auto narrow = hall_reverb(44100);
  uint32_t seed = 7;
  for (float& x : narrow->lines) {
    seed = seed * 1664525u + 1013904223u;
    x = float(int32_t(seed) >> 8);
  }
  for (int i = 0; i < REVERB_LINES; i++) narrow->shelf_state[i] = float(i) * 1000.0f - 7000.0f;
  auto wide = std::make_unique<ReverbState>(*narrow);
  float u[REVERB_CHUNK];
  for (int k = 0; k < REVERB_CHUNK; k++) u[k] = 1e6f * std::sin(0.3f * float(k));
  float left4[REVERB_CHUNK], right4[REVERB_CHUNK], left8[REVERB_CHUNK], right8[REVERB_CHUNK];
  for (int step = 0; step < 40; step++) {
    reverb_network_step4(narrow.get(), u, left4, right4);
    reverb_network_step8(wide.get(), u, left8, right8);
    narrow->write += REVERB_CHUNK;
    wide->write += REVERB_CHUNK;
    ASSERT_EQ(std::memcmp(left4, left8, sizeof left4), 0) << "step " << step;
    ASSERT_EQ(std::memcmp(right4, right8, sizeof right4), 0) << "step " << step;
  }
  EXPECT_TRUE(narrow->lines == wide->lines);
  EXPECT_EQ(std::memcmp(narrow->shelf_state, wide->shelf_state, sizeof narrow->shelf_state), 0);
}

// Low (under 200 Hz) and high (over 5 kHz) decay at each rate, against 44100 Hz.
TEST(Reverb, DecayTimesDoNotDependOnTheRate) {
  for (int macro : {0, 4, 5}) {
    auto reference = hall_reverb(44100, macro);
    const std::vector<float> at44 = reverb_response(reference.get(), 44100 * 10);
    for (bool high : {false, true}) {
      const double hertz = high ? 5000.0 : 200.0;
      const double want = decay_seconds(band_of(at44, 44100, hertz, high), 44100);
      for (int32_t rate : {22050, 48000, 96000, 192000}) {
        auto r = hall_reverb(rate, macro);
        const double t = decay_seconds(band_of(reverb_response(r.get(), int64_t(rate) * 10), rate, hertz, high), rate);
        EXPECT_NEAR(t, want, 0.05 * want) << "macro " << macro << (high ? " high" : " low") << " at " << rate << " Hz";
      }
    }
  }
}

// The first of the response (the shortest line's first pass) comes as long
// after the click at every rate, whatever a chunk of frames lasts there: a
// reverb shifted against the dry sound makes a note's partials add to or
// cancel their reverb differently at each rate.
TEST(Reverb, FirstArrivalComesAtTheSameTimeAtEveryRate) {
  const auto first_arrival = [](int32_t rate, int macro) {
    auto r = hall_reverb(rate, macro);
    const std::vector<float> out = reverb_response(r.get(), rate / 5);
    size_t k = 0;
    while (k < out.size() && out[k] == 0.0f) k++;
    return double(k / 2) / rate;
  };
  for (int macro : {0, 4, 5}) {
    const double want = first_arrival(44100, macro);
    EXPECT_GT(want, 0.005) << "macro " << macro;
    for (int32_t rate : {22050, 48000, 96000, 192000})
      EXPECT_NEAR(first_arrival(rate, macro), want, 1.0 / 22050) << "macro " << macro << " at " << rate << " Hz";
  }
}

TEST(Reverb, SidesAreDecorrelated) {
  auto r = hall_reverb(44100);
  const std::vector<float> out = reverb_response(r.get(), 44100);
  double lr = 0, ll = 0, rr = 0;
  for (size_t i = 2 * 4410; i < out.size(); i += 2) {
    lr += double(out[i]) * out[i + 1];
    ll += double(out[i]) * out[i];
    rr += double(out[i + 1]) * out[i + 1];
  }
  EXPECT_LT(std::fabs(lr / std::sqrt(ll * rr)), 0.3);
}

// The chorus's modulation: rate from the crossings of its centre, depth from its extremes.
struct Swing {
  double hertz, depth_seconds;
};

Swing measure_swing(ChorusState* c, int32_t rate, double seconds) {
  std::vector<float> in(2 * 64, 0.0f), out(2 * 64, 0.0f);
  in[0] = EFFECTS_SILENT;  // keeps the chorus running: the least value that is not silence
  double low = 1e9, high = -1e9;
  int crossings = 0;
  double first = -1, last = -1;
  float before = chorus_delay_now(c) - c->centre;
  for (int64_t frame = 0; frame < int64_t(seconds * rate); frame++) {
    chorus_process(c, in.data(), out.data(), nullptr, 1);
    const float d = chorus_delay_now(c);
    low = std::fmin(low, d);
    high = std::fmax(high, d);
    const float now = d - c->centre;
    if (before < 0 && now >= 0) {
      if (first < 0) first = double(frame);
      last = double(frame);
      crossings++;
    }
    before = now;
  }
  const double hertz = crossings > 1 ? (crossings - 1) / ((last - first) / rate) : 0.0;
  return {hertz, (high - low) / rate};
}

class ChorusMacros : public ::testing::TestWithParam<int> {};

TEST_P(ChorusMacros, RateAndDepthAreTheSetOnesAtEveryRate) {
  const GsChorus& gs = gs_chorus_macros[GetParam()];
  const double hertz = gs_chorus_hertz(gs.rate), depth = gs_chorus_depth_seconds(gs.depth);
  for (int32_t rate : {22050, 44100, 48000}) {
    auto c = chorus_of(rate, GetParam());
    const Swing swing = measure_swing(c.get(), rate, 3.5 / hertz);
    EXPECT_NEAR(swing.hertz, hertz, 0.1 * hertz) << rate << " Hz";
    EXPECT_NEAR(swing.depth_seconds, depth, 0.1 * depth) << rate << " Hz";
  }
}

INSTANTIATE_TEST_SUITE_P(Gs, ChorusMacros, ::testing::Range(0, GS_CHORUS_MACROS),
                         [](const ::testing::TestParamInfo<int>& macro) { return "Macro" + std::to_string(macro.param); });

// A burst of sine through the default chorus, in calls of `step` frames.
std::vector<float> chorus_response(int32_t step) {
  auto c = chorus_of(44100, GS_CHORUS_MACRO_DEFAULT);
  constexpr int64_t frames = 20000;
  std::vector<float> out(2 * frames, 0.0f), in(2 * frames, 0.0f);
  for (int64_t i = 300; i < 6000; i++) in[2 * i] = in[2 * i + 1] = FULL_SCALE * 0.3f * std::sin(0.07f * float(i));
  for (int64_t at = 0; at < frames; at += step) {
    const int32_t n = int32_t(frames - at < step ? frames - at : step);
    chorus_process(c.get(), in.data() + 2 * at, out.data() + 2 * at, nullptr, n);
  }
  return out;
}

// The voices in four lanes and in eight (AVX2), for delays that move by less
// than a sample over the chunk and by more: the same floats.
TEST(Chorus, VoicesOfEitherWidthGiveTheSameFloats) {
#if defined(__x86_64__) || defined(__i386__)
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
#endif
  auto narrow = chorus_of(44100, 4);  // with feedback
  uint32_t seed = 11;
  for (float& x : narrow->line) {
    seed = seed * 1664525u + 1013904223u;
    x = float(int32_t(seed) >> 8);
  }
  float high[CHORUS_CHUNK];
  for (int k = 0; k < CHORUS_CHUNK; k++) high[k] = 1e5f * std::cos(0.2f * float(k));
  const float moves[] = {0.0f, 0.3f, -0.7f, 0.999f, 1.5f, -6.25f};
  for (float move : moves) {
    auto wide = std::make_unique<ChorusState>(*narrow);
    const float start[CHORUS_VOICES] = {300.25f, 181.5f, 95.75f};
    const float end[CHORUS_VOICES] = {300.25f + move, 181.5f - move, 95.75f + 0.5f * move};
    chorus_voices4(narrow.get(), high, start, end);
    chorus_voices8(wide.get(), high, start, end);
    EXPECT_EQ(std::memcmp(narrow->pending_left, wide->pending_left, sizeof narrow->pending_left), 0) << move;
    EXPECT_EQ(std::memcmp(narrow->pending_right, wide->pending_right, sizeof narrow->pending_right), 0) << move;
    EXPECT_TRUE(narrow->line == wide->line) << move;
  }
}

TEST(Chorus, RenderSplitAnywhereEqualsTheWhole) {
  const std::vector<float> expected = chorus_response(EFFECTS_BLOCK);
  for (int32_t step : {1, 31, 32, 33, 1000, 2047}) EXPECT_EQ(chorus_response(step), expected) << "calls of " << step;
}

TEST(Chorus, SilenceAfterTheTailIsExactZeros) {
  for (int macro = 0; macro < GS_CHORUS_MACROS; macro++) {
    auto c = chorus_of(44100, macro);
    std::vector<float> in(2 * EFFECTS_BLOCK, 0.0f), out(2 * EFFECTS_BLOCK, 0.0f);
    for (int i = 0; i < 2 * EFFECTS_BLOCK; i++) in[size_t(i)] = FULL_SCALE * 0.5f * std::sin(0.05f * float(i / 2));
    chorus_process(c.get(), in.data(), out.data(), nullptr, EFFECTS_BLOCK);
    std::fill(in.begin(), in.end(), 0.0f);
    for (int block = 0; block < 200; block++) {
      std::fill(out.begin(), out.end(), 0.0f);
      chorus_process(c.get(), in.data(), out.data(), nullptr, EFFECTS_BLOCK);
    }
    for (float x : out) ASSERT_EQ(x, 0.0f) << "macro " << macro;
    EXPECT_TRUE(c->idle) << "macro " << macro;
  }
}

// ---- Limiter ----

std::vector<int32_t> sine_mix(double amplitude, double hertz, int32_t rate, int32_t frames, int64_t start = 0) {
  std::vector<int32_t> mix(size_t(2 * frames));
  for (int32_t i = 0; i < frames; i++) {
    const double x = amplitude * FULL_SCALE * std::sin(2 * M_PI * hertz * double(start + i) / rate);
    mix[size_t(2 * i)] = int32_t(std::lrint(x));
    mix[size_t(2 * i + 1)] = int32_t(std::lrint(-0.5 * x));
  }
  return mix;
}

TEST(Limiter, MixUnderMinusOneDbfsIsUntouchedBitForBit) {
  LimiterState l{};
  limiter_init(&l, 44100);
  for (int block = 0; block < 20; block++) {
    const std::vector<int32_t> quiet = sine_mix(0.89, 441.0, 44100, EFFECTS_BLOCK, int64_t(block) * EFFECTS_BLOCK);
    std::vector<int32_t> mix = quiet;
    limiter_process(&l, mix.data(), EFFECTS_BLOCK, false, FULL_SCALE);
    ASSERT_EQ(mix, quiet) << "block " << block;
  }
  EXPECT_EQ(l.least_gain, 1.0f);
  EXPECT_EQ(l.reducing_frames, 0);
}

TEST(Limiter, LoudMixStaysUnderFullScaleAndReturnsToUnity) {
  LimiterState l{};
  limiter_init(&l, 44100);
  int64_t frame = 0;
  for (double amplitude : {1.5, 4.0, 7.9}) {
    for (int block = 0; block < 10; block++, frame += EFFECTS_BLOCK) {
      std::vector<int32_t> mix = sine_mix(amplitude, 441.0, 44100, EFFECTS_BLOCK, frame);
      limiter_process(&l, mix.data(), EFFECTS_BLOCK, false, FULL_SCALE);
      for (int32_t v : mix) ASSERT_LT(std::abs(double(v)), 0.995 * FULL_SCALE) << "amplitude " << amplitude;
      if (block == 9) {  // settled: the peaks sit at the threshold, not clipped
        int32_t peak = 0;
        for (int32_t v : mix) peak = std::max(peak, std::abs(v));
        EXPECT_NEAR(double(peak) / FULL_SCALE, LIMITER_THRESHOLD, 0.02) << "amplitude " << amplitude;
      }
    }
  }
  EXPECT_NEAR(l.least_gain, LIMITER_THRESHOLD / 7.9, 0.01);
  // Quiet again: after the release the gain is back at unity, bit for bit.
  for (int block = 0; block < 20; block++, frame += EFFECTS_BLOCK) {
    const std::vector<int32_t> quiet = sine_mix(0.5, 441.0, 44100, EFFECTS_BLOCK, frame);
    std::vector<int32_t> mix = quiet;
    limiter_process(&l, mix.data(), EFFECTS_BLOCK, false, FULL_SCALE);
    if (block >= 18) {  // the release (80 ms) has come within UNITY_SNAP
      ASSERT_EQ(mix, quiet) << "block " << block;
    }
  }
}

// ---- Song parameters ----

struct ParameterCase {
  const char* name;
  bool reverb;
  int parameter;
  int value;
  int result;  // 0 or -1
};

const ParameterCase PARAMETER_CASES[] = {
    {"ReverbMacroSeven", true, REVERB_MACRO, 7, 0},
    {"ReverbMacroEight", true, REVERB_MACRO, 8, -1},
    {"ReverbCharacterNegative", true, REVERB_CHARACTER, -1, -1},
    {"ReverbTimeTop", true, REVERB_TIME, 127, 0},
    {"ReverbTimePastTop", true, REVERB_TIME, 128, -1},
    {"ReverbPreLpfEight", true, REVERB_PRE_LPF, 8, -1},
    {"Gm2ReverbPlate", true, REVERB_GM2_TYPE, 8, 0},
    {"Gm2ReverbFive", true, REVERB_GM2_TYPE, 5, -1},
    {"ChorusMacroSeven", false, CHORUS_MACRO, 7, 0},
    {"Gm2ChorusFlanger", false, CHORUS_GM2_TYPE, 5, 0},
    {"Gm2ChorusSix", false, CHORUS_GM2_TYPE, 6, -1},
    {"ChorusDepthPastTop", false, CHORUS_DEPTH, 128, -1},
    {"UnknownReverbParameter", true, 99, 0, -1},
    {"UnknownChorusParameter", false, 99, 0, -1},
};

class EffectParameters : public ::testing::TestWithParam<ParameterCase> {};

// A value out of range changes nothing; a macro sets every parameter but the level.
TEST_P(EffectParameters, RangeAndMacros) {
  auto engine = std::make_unique<EngineState>();
  EffectsState& fx = engine->effects;
  fx.gs_reverb = gs_reverb_macros[GS_REVERB_MACRO_DEFAULT];
  fx.gs_reverb.level = 99;
  fx.gs_chorus = gs_chorus_macros[GS_CHORUS_MACRO_DEFAULT];
  fx.gs_chorus.level = 99;
  const GsReverb reverb_before = fx.gs_reverb;
  const GsChorus chorus_before = fx.gs_chorus;
  const ParameterCase& c = GetParam();
  const int result = c.reverb ? set_reverb_parameter(*engine, ReverbParameter(c.parameter), c.value)
                              : set_chorus_parameter(*engine, ChorusParameter(c.parameter), c.value);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(fx.gs_reverb.level, 99);
  EXPECT_EQ(fx.gs_chorus.level, 99);
  if (result != 0) {
    EXPECT_EQ(std::memcmp(&fx.gs_reverb, &reverb_before, sizeof reverb_before), 0);
    EXPECT_EQ(std::memcmp(&fx.gs_chorus, &chorus_before, sizeof chorus_before), 0);
  } else if (c.reverb && c.parameter == REVERB_MACRO) {
    EXPECT_EQ(fx.gs_reverb.character, gs_reverb_macros[c.value].character);
    EXPECT_EQ(fx.gs_reverb.time, gs_reverb_macros[c.value].time);
  } else if (c.reverb && c.parameter == REVERB_GM2_TYPE) {
    EXPECT_EQ(fx.gs_reverb.character, 5);  // the GS plate
  } else if (!c.reverb && (c.parameter == CHORUS_MACRO || c.parameter == CHORUS_GM2_TYPE)) {
    EXPECT_EQ(fx.gs_chorus.rate, gs_chorus_macros[c.value].rate);
    EXPECT_EQ(fx.gs_chorus.feedback, gs_chorus_macros[c.value].feedback);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EffectParameters, ::testing::ValuesIn(PARAMETER_CASES),
                         [](const ::testing::TestParamInfo<ParameterCase>& c) { return std::string(c.param.name); });

}  // namespace
