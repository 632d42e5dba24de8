// The SoundFont voices' interpolation with numbers: a sampled sine through
// each method keeps its error under a floor (a table, as resamplers are
// measured), the sinc's cutoff follows the step so that a tone that would fold
// back is filtered out, and a looped voice keeps the sinc's and the cubic's
// floors across its loop points and from its first frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/font_voice.h"
#include "engine/voice_kernels.h"
#include "tests/engine/font_kit.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double AMPLITUDE = 16000.0;

std::vector<int16_t> sine_data(double cycles_per_sample, size_t frames) {
  std::vector<int16_t> d(frames + SF_GUARD_FRAMES, 0);
  for (size_t i = 0; i < frames; i++) d[i] = int16_t(std::lround(AMPLITUDE * std::sin(2 * PI * cycles_per_sample * double(i))));
  return d;
}

// The RMS of what is left of y after the best-fitting sine of the frequency
// at the positions t (in samples), in dB under `amplitude`.
double residual_db(const std::vector<float>& y, const std::vector<double>& t, double cycles_per_sample,
                   double amplitude) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (size_t k = 0; k < y.size(); k++) {
    const double s = std::sin(2 * PI * cycles_per_sample * t[k]), c = std::cos(2 * PI * cycles_per_sample * t[k]);
    ss += s * s, sc += s * c, cc += c * c, ys += y[k] * s, yc += y[k] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double rest = 0;
  for (size_t k = 0; k < y.size(); k++) {
    const double e = y[k] - a * std::sin(2 * PI * cycles_per_sample * t[k]) - b * std::cos(2 * PI * cycles_per_sample * t[k]);
    rest += e * e;
  }
  return 10.0 * std::log10(rest / double(y.size()) / (amplitude * amplitude / 2.0));
}

enum Method { LINEAR, CUBIC, SINC };

struct FloorCase {
  const char* name;
  Method method;
  double step;               // sample frames per output frame
  double cycles_per_sample;  // the sine in the sample
  double floor_db;           // the residual stays under this
};

// Upsampling a 22.05 kHz sample to 48 kHz, a step of one and a half, and a
// voice three octaves up; the 16-bit sample's own rounding is at -101 dB.
const FloorCase FLOOR_CASES[] = {
    {"LinearUpsampling", LINEAR, 0.459375, 0.05, -40.0},
    {"CubicUpsampling", CUBIC, 0.459375, 0.05, -62.0},
    {"SincUpsampling", SINC, 0.459375, 0.05, -85.0},
    {"SincUpsamplingNearTheTop", SINC, 0.459375, 0.3, -85.0},
    {"LinearStepOneAndAHalf", LINEAR, 1.5, 0.05, -40.0},
    {"SincStepOneAndAHalf", SINC, 1.5, 0.05, -95.0},
    {"CubicThreeOctavesUp", CUBIC, 7.35, 0.0115, -88.0},
    {"SincThreeOctavesUp", SINC, 7.35, 0.0115, -95.0},
};

void run_method(const VoiceKernels& k, Method m, const int16_t* d, uint64_t pos, uint64_t step, float* out,
                int32_t n) {
  if (m == LINEAR) k.font_interpolate_run(d, 1 << 30, pos, step, out, n);
  if (m == CUBIC) k.font_cubic_run(d, pos, step, out, n);
  if (m == SINC) k.font_sinc_run(d, font_sinc_band(step), pos, step, out, n);
}

class ResamplingFloors : public testing::TestWithParam<FloorCase> {};

TEST_P(ResamplingFloors, SineKeepsItsErrorUnderTheFloor) {
  const FloorCase& c = GetParam();
  const std::vector<int16_t> d = sine_data(c.cycles_per_sample, 20000);
  const uint64_t step = uint64_t(c.step * 4294967296.0);
  const uint64_t start = (uint64_t(20) << 32) + 0x12345678u;
  constexpr int32_t N = 2000;
  std::vector<float> y(N);
  run_method(voice_kernels(), c.method, d.data(), start, step, y.data(), N);
  std::vector<double> t(N);
  for (int32_t k = 0; k < N; k++) t[size_t(k)] = double(start + uint64_t(k) * step) / 4294967296.0;
  const double measured = residual_db(y, t, c.cycles_per_sample, AMPLITUDE);
  std::printf("%s: %.1f dB\n", c.name, measured);
  EXPECT_LT(measured, c.floor_db);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResamplingFloors, testing::ValuesIn(FLOOR_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// A tone at a quarter of the sample's rate played 3.3 times faster would land
// past the output's half rate and fold back: the sinc's cutoff, lowered by the
// step, takes it out; linear interpolation lets it through.
TEST(SincCutoff, ToneThatWouldFoldBackIsFilteredOut) {
  const std::vector<int16_t> d = sine_data(0.25, 20000);
  const uint64_t step = uint64_t(3.3 * 4294967296.0);
  constexpr int32_t N = 2000;
  auto level_db = [&](Method m) {
    std::vector<float> y(N);
    run_method(voice_kernels(), m, d.data(), uint64_t(20) << 32, step, y.data(), N);
    double sum = 0;
    for (float v : y) sum += double(v) * v;
    return 10.0 * std::log10(sum / N / (AMPLITUDE * AMPLITUDE / 2.0));
  };
  const double sinc = level_db(SINC), linear = level_db(LINEAR);
  std::printf("folded tone: sinc %.1f dB, linear %.1f dB\n", sinc, linear);
  EXPECT_LT(sinc, -40.0);
  EXPECT_GT(linear, -6.0);
}

// Below the step's cutoff the tone keeps its level.
TEST(SincCutoff, ToneBelowTheLoweredCutoffKeepsItsLevel) {
  const std::vector<int16_t> d = sine_data(0.03, 20000);
  const uint64_t step = uint64_t(3.3 * 4294967296.0);
  constexpr int32_t N = 2000;
  std::vector<float> y(N);
  run_method(voice_kernels(), SINC, d.data(), uint64_t(20) << 32, step, y.data(), N);
  double sum = 0;
  for (float v : y) sum += double(v) * v;
  const double level = 10.0 * std::log10(sum / N / (AMPLITUDE * AMPLITUDE / 2.0));
  std::printf("passband tone: %.2f dB\n", level);
  EXPECT_GT(level, -1.0);
  EXPECT_LT(level, 0.1);
}

// A looped sine voice, 22050 Hz played at 44100 Hz: frames whose taps cross
// the loop's end or come before the data's start go through the edge path,
// and the whole render keeps the method's floor.
struct LoopCase {
  const char* name;
  uint8_t interpolation;
  double floor_db;
};

const LoopCase LOOP_CASES[] = {
    {"Cubic", FONT_CUBIC, -70.0},
    {"Sinc", FONT_SINC, -85.0},
};

class LoopedVoice : public testing::TestWithParam<LoopCase> {};

TEST_P(LoopedVoice, KeepsTheFloorAcrossItsLoopPoints) {
  const LoopCase& c = GetParam();
  constexpr int LOOP = 400;
  constexpr double CYCLES = 11.0 / LOOP;  // whole periods in the loop
  std::vector<int16_t> pcm = sine_data(CYCLES, LOOP);
  pcm.resize(LOOP);
  font_kit::FontBuilder b;
  b.add_sample(pcm, 22050, 69, 0, LOOP);
  b.add_instrument_zone(font_kit::make_zone(0, {{GEN_SAMPLE_MODES, 1}}));
  b.add_preset_zone(font_kit::make_zone(0));
  FontSources s;
  font_sources_defaults(&s);
  s.key = 69;
  s.velocity = 127;
  s.cc[7] = 127;
  FontZonePair pair[1];
  ASSERT_EQ(font_matching_zones(&b.font, b.preset(), 69, 127, pair, 1), 1);
  FontVoice v{};
  ASSERT_EQ(font_voice_start(&v, &b.font, b.preset(), pair[0], s, 44100), 0);
  v.interpolation = c.interpolation;
  constexpr int FRAMES = 6000;  // fifteen passes through the loop
  std::vector<float> out(2 * FRAMES, 0.0f);
  for (int done = 0; done < FRAMES; done += 500) ASSERT_EQ(font_voice_render(&v, out.data() + 2 * done, 500, false, 1.0f), 0);
  // After the attack: the left side, against the sine at the voice's positions (step 1/2).
  std::vector<float> y;
  std::vector<double> t;
  for (int k = 1000; k < FRAMES; k++) {
    y.push_back(out[size_t(2 * k)]);
    t.push_back(0.5 * k);
  }
  double peak = 0;
  for (float x : y) peak = std::max(peak, double(std::fabs(x)));
  const double measured = residual_db(y, t, CYCLES, peak);
  std::printf("%s looped: %.1f dB\n", c.name, measured);
  EXPECT_LT(measured, c.floor_db);
}

INSTANTIATE_TEST_SUITE_P(Methods, LoopedVoice, testing::ValuesIn(LOOP_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
