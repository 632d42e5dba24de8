// The font voice's resonant low-pass: its biquad coefficients from cutoff and
// resonance, and the blocks of eight outputs that let a voice rendered alone
// run the recurrence a block at a time.
#include <cmath>

#include "engine/font_voice_internal.h"

namespace {

struct Biquad {
  double b0, b1, b2, a1, a2;
};

// Eight outputs of the filter from the state (x1, x2, y1, y2) and a unit input
// at `impulse` (none when it is outside the block).
template <typename T>
void block_response(const Biquad& c, double x1, double x2, double y1, double y2, int impulse, T* out) {
  for (int n = 0; n < FONT_FILTER_BLOCK; n++) {
    const double x = n == impulse ? 1.0 : 0.0;
    const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    out[n] = T(y);
  }
}

// The coefficients one sample at a time, which the filter in lanes takes alone.
void set_filter_coefficients(FontFilterBlock* f, const Biquad& c) {
  f->b0 = float(c.b0);
  f->b1 = float(c.b1);
  f->b2 = float(c.b2);
  f->a1 = float(c.a1);
  f->a2 = float(c.a2);
  f->e = float(-(1.0 + c.a1 + c.a2));
}

// The biquad's Q whose resonant peak stands `peak` (an amplitude, 1 or more)
// above its pass band: a second-order low-pass peaks at Q / sqrt(1 - 1/(4 Q^2)),
// so Q^2 = (peak^2 + peak sqrt(peak^2 - 1)) / 2. No resonance (peak 1) gives
// 1/sqrt(2), the Butterworth, flat up to the cutoff and 3 dB down there.
double q_for_peak(double peak) { return std::sqrt((peak * peak + peak * std::sqrt(peak * peak - 1.0)) / 2.0); }

Biquad lowpass_biquad(float hertz, float q_cb, float rate) {
  // Resonance as the standard gives it: the peak rises q_cb above the pass
  // band, which drops by half of it, so that the peak stands q_cb / 2 above
  // the unfiltered level (100 cB: the pass band 5 dB down, the peak 5 dB up)
  // and a resonant sweep keeps its loudness. 0 is no resonance: fonts are
  // voiced for filters without a bump where they ask for none.
  const double peak = std::pow(10.0, double(q_cb) / 200.0);
  const double q = q_for_peak(peak);
  const double w0 = 2.0 * 3.14159265358979 * double(hertz) / double(rate);
  const double cosw = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * q);
  const double a0 = 1.0 + alpha;
  const double b0 = (1.0 - cosw) / 2.0 / a0 / std::sqrt(peak);
  return {b0, 2.0 * b0, b0, -2.0 * cosw / a0, (1.0 - alpha) / a0};
}

void set_filter_block(FontFilterBlock* f, const Biquad& c) {
  float impulse[FONT_FILTER_BLOCK];
  block_response(c, 0, 0, 0, 0, 0, impulse);
  for (int i = 0; i < FONT_FILTER_BLOCK; i++)
    for (int j = 0; j < FONT_FILTER_BLOCK; j++) f->input[i][j] = j < i ? 0.0f : impulse[j - i];
  block_response(c, 1, 0, 0, 0, -1, f->state[0]);
  block_response(c, 0, 1, 0, 0, -1, f->state[1]);
  // Level l and step d stand for y[-1] = l, y[-2] = l - d.
  double level[FONT_FILTER_BLOCK], step[FONT_FILTER_BLOCK];
  block_response(c, 0, 0, 1, 1, -1, level);
  block_response(c, 0, 0, 0, -1, -1, step);
  for (int j = 0; j < FONT_FILTER_BLOCK; j++) {
    f->state[2][j] = float(level[j]);
    f->state[3][j] = float(step[j]);
  }
  f->step_from_level = float(level[7] - level[6]);
  f->step_from_step = float(step[7] - step[6]);
  set_filter_coefficients(f, c);
}

}  // namespace

void font_lowpass(FontFilterBlock* filter, float hertz, float q_cb, float rate) {
  set_filter_block(filter, lowpass_biquad(hertz, q_cb, rate));
}


void font_lowpass_coefficients(FontFilterBlock* filter, float hertz, float q_cb, float rate) {
  set_filter_coefficients(filter, lowpass_biquad(hertz, q_cb, rate));
}
