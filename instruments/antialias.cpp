// The anti-aliasing filter: a 20-tap Kaiser-windowed sinc low-pass with its
// cutoff at the output Nyquist frequency, run once over a sample at load time.
//
// The design keeps the float32 roundings of the coefficients exactly where
// they are written below (tap positions, angles, window argument, taps);
// everything else, the Bessel series and the filter's sums included, is double.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "instruments/instruments_internal.h"
#include "base/message.h"

namespace {

constexpr double PI_APPROX = 3.1415927;  // the design's own value of pi
constexpr float KAISER_SPAN = 361.0f;    // (2 x ANTIALIAS_HALF - 1) squared
constexpr int BESSEL_MAX_TERMS = 26;
constexpr double BESSEL_TOLERANCE = 1e-8;

// Kaiser parameter for about 40 dB of stop-band attenuation: 4.12258768.
float kaiser_beta() {
  float power = float(std::exp(0.4 * std::log(11.1225968)));
  return float(double(power) + 1.5014944);
}

// The windowed-sinc half filter for the positions j + 0.5.
void half_filter(double cutoff, float half[ANTIALIAS_HALF]) {
  float window[ANTIALIAS_HALF];
  kaiser_half_window(window);
  for (int j = 0; j < ANTIALIAS_HALF; j++) {
    float x = float(j + 0.5);
    float omega = float(PI_APPROX * x);
    float sinc = float(std::sin(double(omega) * cutoff) / omega);
    half[j] = float(double(sinc) * window[j]);
  }
}

// out[i] = sum of taps[k] x in[i - ANTIALIAS_HALF + k]; in is padded with
// ANTIALIAS_HALF zeros before and ANTIALIAS_HALF - 1 after the count samples.
// Returns the number of results that had to be clipped to 16 bits.
int32_t run_filter(const int16_t* padded, int16_t* out, int32_t count,
                   const float taps[ANTIALIAS_TAPS]) {
  int32_t clipped = 0;
  for (int32_t i = 0; i < count; i++) {
    const int16_t* in = padded + i;  // in[k] is the original in[i - 10 + k]
    double sum = 0.0;
    for (int k = 0; k < ANTIALIAS_TAPS; k++) sum += double(taps[k]) * in[k];
    if (sum > 32767.0) {
      out[i] = 32767;
      clipped++;
    } else if (sum < -32768.0) {
      out[i] = -32768;
      clipped++;
    } else {
      out[i] = int16_t(sum);  // truncated toward zero
    }
  }
  return clipped;
}

}  // namespace

double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= BESSEL_MAX_TERMS; k++) {
    term = term * (x / 2.0) / k;
    sum += term * term;
    if (term * term < BESSEL_TOLERANCE * sum) break;
  }
  return sum;
}

void kaiser_half_window(float window[ANTIALIAS_HALF]) {
  float beta = kaiser_beta();
  double scale = bessel_i0(beta);
  for (int j = 0; j < ANTIALIAS_HALF; j++) {
    float x = float(j + 0.5);
    double inside = 1.0 - 4.0 * double(x) * double(x) / double(KAISER_SPAN);
    float argument = float(double(beta) * std::sqrt(inside));
    window[j] = float(bessel_i0(argument) / scale);
  }
}

void antialias_taps(double cutoff, float taps[ANTIALIAS_TAPS]) {
  float half[ANTIALIAS_HALF];
  half_filter(cutoff, half);
  for (int j = 0; j < ANTIALIAS_HALF; j++) {
    taps[ANTIALIAS_HALF - 1 - j] = half[j];
    taps[ANTIALIAS_HALF + j] = half[j];
  }
}

void antialias_sample(PatchSample* sample, int32_t output_rate, const MessageTarget* messages) {
  message(messages, MSG_INFO, LVL_NOISY, "Antialiasing: Fsample=%iKHz", sample->recorded_rate / 1000);
  if (output_rate >= sample->recorded_rate) return;

  double cutoff = double(output_rate) / sample->recorded_rate;
  message(messages, MSG_INFO, LVL_NOISY, "Antialiasing: cutoff=%f%%", cutoff * 100.0);
  float taps[ANTIALIAS_TAPS];
  antialias_taps(cutoff, taps);

  int32_t count = sample->data_end / 2;  // data_end still holds the size in bytes
  size_t padded_count = size_t(count) + ANTIALIAS_TAPS - 1;
  auto* padded = static_cast<int16_t*>(checked_alloc(padded_count * sizeof(int16_t)));
  std::memset(padded, 0, padded_count * sizeof(int16_t));
  std::memcpy(padded + ANTIALIAS_HALF, sample->pcm, size_t(count) * sizeof(int16_t));

  int32_t clipped = run_filter(padded, sample->pcm, count, taps);
  if (clipped > 0) message(messages, MSG_ERROR, LVL_NORMAL, "Saturation %2.3f %%.", 100.0 * clipped / count);
  std::free(padded);
}
