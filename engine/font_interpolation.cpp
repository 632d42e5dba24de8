// The windowed-sinc tables of the SoundFont voices' sinc interpolation:
// FONT_SINC_BANDS cutoffs a quarter octave apart, each with FONT_SINC_PHASES
// rows of its taps (and each row's change to the next), every row summing to
// one. Built once, by the first call, which set-up makes (font_sinc_prepare),
// so that no render waits for them.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cfenv>
#include <mutex>

#include "engine/voice_kernels.h"

namespace {

constexpr double PASS = 0.9;         // band 0's cutoff, a fraction of the sample's half rate
constexpr double KAISER_BETA = 9.0;  // sidelobes about 90 dB down
constexpr double PI = 3.14159265358979323846;

// Band k: a step up to 2^(k/4), the cutoff PASS / 2^(k/4), the kernel
// stretched by the step (rounded up) within FONT_SINC_MAX_TAPS: the least
// stretch with stretch^4 >= 2^k, in integers (no library call in a constant).
constexpr int band_taps(int band) {
  int stretch = 1;
  const auto fourth = [](uint64_t s) { return s * s * s * s; };
  while (stretch < 4 && fourth(uint64_t(stretch)) < uint64_t{1} << band) stretch++;
  return FONT_SINC_TAPS * stretch;
}

constexpr size_t band_floats(int band) { return size_t(FONT_SINC_PHASES) * 2 * size_t(band_taps(band)); }

constexpr size_t band_offset(int band) { return band == 0 ? 0 : band_offset(band - 1) + band_floats(band - 1); }

constexpr size_t TABLE_FLOATS = band_offset(FONT_SINC_BANDS);

double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 30; k++) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

// The taps for a position t past its sample, at cutoff fc (of the half rate), over `taps` samples.
void taps_at(double t, double fc, int taps, double* h) {
  const double half = taps / 2.0;
  const double i0_beta = bessel_i0(KAISER_BETA);
  double sum = 0.0;
  for (int j = 0; j < taps; j++) {
    const double x = double(j - (taps / 2 - 1)) - t;
    const double r = x / half;
    const double window = r <= -1.0 || r >= 1.0 ? 0.0 : bessel_i0(KAISER_BETA * std::sqrt(1.0 - r * r)) / i0_beta;
    const double a = PI * fc * x;
    h[j] = (a == 0.0 ? 1.0 : std::sin(a) / a) * window;
    sum += h[j];
  }
  for (int j = 0; j < taps; j++) h[j] /= sum;
}

std::array<float, TABLE_FLOATS> sinc_tables;
std::once_flag sinc_tables_built;

// In the default floating-point environment, whatever the caller's
// rounding and denormal modes: the same tables in every process.
void build_tables() {
  std::fenv_t caller;
  std::fegetenv(&caller);
  std::fesetenv(FE_DFL_ENV);
  for (int band = 0; band < FONT_SINC_BANDS; band++) {
    const double fc = PASS * std::exp2(-band / 4.0);
    const int taps = band_taps(band);
    float* rows = sinc_tables.data() + band_offset(band);
    double now[FONT_SINC_MAX_TAPS], next[FONT_SINC_MAX_TAPS];
    taps_at(0.0, fc, taps, now);
    for (int p = 0; p < FONT_SINC_PHASES; p++) {
      taps_at(double(p + 1) / FONT_SINC_PHASES, fc, taps, next);
      float* row = rows + size_t(p) * 2 * size_t(taps);
      for (int j = 0; j < taps; j++) {
        const float c = float(now[j]);
        row[(j / 8) * 16 + j % 8] = c;
        row[(j / 8) * 16 + 8 + j % 8] = float(next[j]) - c;
      }
      for (int j = 0; j < taps; j++) now[j] = next[j];
    }
  }
  std::fesetenv(&caller);
}

}  // namespace

void font_sinc_prepare() { std::call_once(sinc_tables_built, build_tables); }

FontSincBand font_sinc_band(uint64_t step) {
  font_sinc_prepare();
  constexpr uint64_t ONE = uint64_t(1) << 32;
  int band = 0;
  if (step > ONE) {
    band = int(std::ceil(4.0 * std::log2(double(step) / double(ONE)) - 1e-9));
    band = band < 0 ? 0 : band >= FONT_SINC_BANDS ? FONT_SINC_BANDS - 1 : band;
  }
  return FontSincBand{sinc_tables.data() + band_offset(band), band_taps(band)};
}
