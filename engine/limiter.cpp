// The master limiter on the 32-bit mix, before the conversion to the
// output's format. The gain each frame needs (to bring its peak to -1 dBFS)
// is held over the look-ahead, released slowly, and averaged over the
// look-ahead again, so the gain is down to what a peak needs when it comes
// and never steps. What the look-ahead could not see (a peak at the very
// start of a block) is rounded off by a soft clip just under full scale.
// A block under the threshold with the gain at unity is left as it is, bit
// for bit.
//
//   need   ‾‾‾‾‾‾‾|_|‾‾‾‾‾‾     (one loud frame)
//   held   ‾‾‾‾|___|/‾‾‾‾‾      (held from one look-ahead before it, then released)
//   gain   ‾‾‾‾‾\__|/‾‾‾‾‾      (its average over the look-ahead)
#include <cmath>

#include "engine/effects.h"

namespace {

constexpr float CLIP_CEILING = 0.99f;   // of full scale: the soft clip's limit
constexpr float UNITY_SNAP = 1e-4f;     // a release this near unity (-0.001 dB) is unity

// std::fmax and std::fmin are calls (they order NaNs); no value here is one.
inline float larger(float a, float b) { return a > b ? a : b; }
inline float smaller(float a, float b) { return a < b ? a : b; }

float soft_clip(float x) {  // |x| in units of full scale, above the threshold
  const float room = CLIP_CEILING - LIMITER_THRESHOLD;
  return LIMITER_THRESHOLD + room * std::tanh((x - LIMITER_THRESHOLD) / room);
}

int32_t rounded(float x) {
  const float limit = 2147483520.0f;  // the largest float under 2^31
  return x >= limit ? INT32_MAX : x <= -limit ? INT32_MIN : int32_t(std::lrint(x));
}

}  // namespace

void limiter_init(LimiterState* l, int32_t rate) {
  int32_t n = int32_t(std::lround(LIMITER_LOOK_AHEAD * float(rate)));
  l->look_ahead = n < 1 ? 1 : n > LIMITER_MAX_LOOK_AHEAD ? LIMITER_MAX_LOOK_AHEAD : n;
  l->release_coef = std::exp(-1.0f / (LIMITER_RELEASE * float(rate)));
  limiter_reset(l);
}

void limiter_reset(LimiterState* l) {
  l->deficit = 0.0f;
  l->window_sum = 0.0f;
  l->window_busy = 0;
  l->window_at = 0;
  l->window.fill(0.0f);
  l->least_gain = 1.0f;
  l->reducing_frames = 0;
}

void limiter_process(LimiterState* l, int32_t* mix, int32_t frames, bool mono, float full_scale) {
  if (frames > EFFECTS_BLOCK) frames = EFFECTS_BLOCK;
  const int stride = mono ? 1 : 2;
  const float threshold = LIMITER_THRESHOLD * full_scale;
  float* need = l->need.data();
  bool loud = false;
  for (int32_t n = 0; n < frames; n++) {
    float peak = std::fabs(float(mix[n * stride]));
    if (!mono) peak = larger(peak, std::fabs(float(mix[n * stride + 1])));
    need[n] = 1.0f;
    if (peak > threshold) {
      need[n] = threshold / peak;
      loud = true;
    }
  }
  if (!loud && l->window_busy == 0 && l->deficit == 0.0f) return;
  // Each frame's need holds over the look-ahead before it.
  for (int32_t m = frames - 1; m >= 0; m--) {
    if (need[m] == 1.0f) continue;
    const int32_t from = m - l->look_ahead + 1 > 0 ? m - l->look_ahead + 1 : 0;
    for (int32_t j = from; j < m; j++) need[j] = need[j] < need[m] ? need[j] : need[m];
  }
  const float scale = 1.0f / float(l->look_ahead);
  for (int32_t n = 0; n < frames; n++) {
    float deficit = l->deficit * l->release_coef;
    if (deficit < UNITY_SNAP) deficit = 0.0f;
    deficit = 1.0f - need[n] > deficit ? 1.0f - need[n] : deficit;
    l->deficit = deficit;
    // The window of deficits over the last look_ahead frames.
    float& slot = l->window[size_t(l->window_at)];
    l->window_busy += (deficit > 0.0f) - (slot > 0.0f);
    l->window_sum += deficit - slot;
    slot = deficit;
    l->window_at = l->window_at + 1 == l->look_ahead ? 0 : l->window_at + 1;
    if (l->window_busy == 0) l->window_sum = 0.0f;  // no rounding left over
    const float gain = l->window_busy == 0 ? 1.0f : 1.0f - l->window_sum * scale;
    float least = gain;
    for (int k = 0; k < stride; k++) {
      int32_t& value = mix[n * stride + k];
      if (gain == 1.0f && std::fabs(float(value)) <= threshold) continue;
      float y = float(value) * gain;
      const float magnitude = std::fabs(y) / full_scale;
      if (magnitude > LIMITER_THRESHOLD) {
        const float clipped = soft_clip(magnitude);
        least = smaller(least, gain * clipped / magnitude);
        y = std::copysign(clipped * full_scale, y);
      }
      value = rounded(y);
    }
    if (least < 1.0f) l->reducing_frames++;
    l->least_gain = smaller(l->least_gain, least);
  }
}
