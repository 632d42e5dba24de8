// Envelopes, tremolo, mixing levels, and the mixers that add a voice's samples
// into the block.
//
// The block holds int32 values (16-bit full scale at +-2^28). Every addition
// saturates at the int32 limits: many loud voices together clip at the rail
// instead of wrapping round to the opposite sign, which would click.
#include <array>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/settings.h"
#include "engine/engine_internal.h"
#include "output/output.h"

namespace {

constexpr int LEVEL_CURVE_SIZE = 128;
constexpr int ENV_CURVE_SHIFT = 23;    // env_now >> 23 indexes level_curve
constexpr double TREM_PHASE_ANGLE = 0.0061359232421875;  // 3.1415927 / 512
constexpr double TREM_DEPTH_SCALE = 1.0 / 131072.0;      // 2^-17
constexpr float LEVEL_SCALE = 4096.0f;

std::array<float, LEVEL_CURVE_SIZE> make_level_curve() {
  std::array<float, LEVEL_CURVE_SIZE> table{};
  for (int i = 0; i < LEVEL_CURVE_SIZE; i++)
    table[i] = float(std::pow(2.0, -6.0 * (127 - i) / 127.0));
  return table;
}

const std::array<float, LEVEL_CURVE_SIZE> level_values = make_level_curve();

// Where a voice's samples go in the block.
enum class Place { SPREAD, LEFT, RIGHT, CENTRE, MONO };

Place placement(const VoiceState& v) {
  if (current_output->format & FMT_MONO) return Place::MONO;
  switch (v.pan_mode) {
    case PAN_SPREAD: return Place::SPREAD;
    case PAN_LEFT: return Place::LEFT;
    case PAN_RIGHT: return Place::RIGHT;
    default: return Place::CENTRE;
  }
}

// a + b, held at the int32 limits instead of wrapping; branch-free.
inline int32_t add_saturating(int32_t a, int32_t b) {
  int32_t sum = int32_t(uint32_t(a) + uint32_t(b));
  int32_t overflow = ((a ^ sum) & (b ^ sum)) >> 31;  // -1 when the signs went wrong
  int32_t rail = (a >> 31) ^ INT32_MAX;               // INT32_MAX, or INT32_MIN for a < 0
  return (sum & ~overflow) | (rail & overflow);
}

// The wide loops add with wrap-around and keep a record of whether any sum
// overflowed (a and the product had one sign, the sum the other). Only then is
// the stretch gone over again, each wrapped sum s taken apart into s - b and b
// and added with saturation: exact, and cheaper than saturating every sum.

#if defined(__SSE2__)
// out[0..3] += the products of four 16-bit pairs with the weights; returns the
// overflow record (sign bits) or'ed into flags.
inline __m128i add_products(int32_t* out, __m128i pairs, __m128i weights, __m128i flags) {
  __m128i* at = reinterpret_cast<__m128i*>(out);
  __m128i a = _mm_loadu_si128(at);
  __m128i b = _mm_madd_epi16(pairs, weights);
  __m128i sum = _mm_add_epi32(a, b);
  _mm_storeu_si128(at, sum);
  return _mm_or_si128(flags, _mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)));
}

inline bool any_overflow(__m128i flags) { return _mm_movemask_ps(_mm_castsi128_ps(flags)) != 0; }
#endif

// Redoes the sums out[k] (already out[k] + weight x[k] with wrap-around) with
// saturation; stride 2 for stereo, 1 for mono.
void saturate_wrapped(int32_t* out, const int16_t* x, int32_t n, int32_t weight, int stride) {
  for (int32_t k = 0; k < n; k++) {
    int32_t b = weight * x[k];
    int32_t a = int32_t(uint32_t(out[k * stride]) - uint32_t(b));
    out[k * stride] = add_saturating(a, b);
  }
}

// Adds n samples x into left/right frames: left += l x, right += r x (levels
// 0..8191, so every product is one 16-bit multiply).
void mix_stereo(int32_t* __restrict out, const int16_t* __restrict x, int32_t n, int32_t l,
                int32_t r) {
  int32_t k = 0;
#if defined(__SSE2__)
  // Each 32-bit lane holds a sample twice; the weights (l, 0), (r, 0) pick it once.
  const __m128i weights = _mm_setr_epi32(l, r, l, r);
  __m128i flags = _mm_setzero_si128();
  for (; k + 8 <= n; k += 8) {
    __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
    __m128i low = _mm_unpacklo_epi16(samples, samples);
    __m128i high = _mm_unpackhi_epi16(samples, samples);
    flags = add_products(out + 2 * k, _mm_unpacklo_epi32(low, low), weights, flags);
    flags = add_products(out + 2 * k + 4, _mm_unpackhi_epi32(low, low), weights, flags);
    flags = add_products(out + 2 * k + 8, _mm_unpacklo_epi32(high, high), weights, flags);
    flags = add_products(out + 2 * k + 12, _mm_unpackhi_epi32(high, high), weights, flags);
  }
  if (n - k >= 4) {
    __m128i samples = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + k));
    __m128i low = _mm_unpacklo_epi16(samples, samples);
    flags = add_products(out + 2 * k, _mm_unpacklo_epi32(low, low), weights, flags);
    flags = add_products(out + 2 * k + 4, _mm_unpackhi_epi32(low, low), weights, flags);
    k += 4;
  }
  if (any_overflow(flags)) {
    saturate_wrapped(out, x, k, l, 2);
    saturate_wrapped(out + 1, x, k, r, 2);
  }
#endif
  for (; k < n; k++) {
    out[2 * k] = add_saturating(out[2 * k], l * x[k]);
    out[2 * k + 1] = add_saturating(out[2 * k + 1], r * x[k]);
  }
}

// Adds n samples x scaled by level into single values.
void mix_mono(int32_t* __restrict out, const int16_t* __restrict x, int32_t n, int32_t level) {
  int32_t k = 0;
#if defined(__SSE2__)
  const __m128i weights = _mm_set1_epi32(level);
  const __m128i zero = _mm_setzero_si128();
  __m128i flags = _mm_setzero_si128();
  for (; k + 8 <= n; k += 8) {
    __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
    flags = add_products(out + k, _mm_unpacklo_epi16(samples, zero), weights, flags);
    flags = add_products(out + k + 4, _mm_unpackhi_epi16(samples, zero), weights, flags);
  }
  if (n - k >= 4) {
    __m128i samples = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + k));
    flags = add_products(out + k, _mm_unpacklo_epi16(samples, zero), weights, flags);
    k += 4;
  }
  if (any_overflow(flags)) saturate_wrapped(out, x, k, level, 1);
#endif
  for (; k < n; k++) out[k] = add_saturating(out[k], level * x[k]);
}

// Adds n samples of a voice with its current levels, by placement: the
// one-sided and centred placements are the stereo mix with fixed weights.
template <Place P>
inline void mix_run(int32_t* out, const int16_t* x, int32_t n, const VoiceState& v) {
  if constexpr (P == Place::MONO)
    mix_mono(out, x, n, v.level_left);
  else if constexpr (P == Place::SPREAD)
    mix_stereo(out, x, n, v.level_left, v.level_right);
  else if constexpr (P == Place::CENTRE)
    mix_stereo(out, x, n, v.level_left, v.level_left);
  else if constexpr (P == Place::LEFT)
    mix_stereo(out, x, n, v.level_left, 0);
  else
    mix_stereo(out, x, n, 0, v.level_left);
}

template <Place P>
constexpr int32_t values_per_frame() {
  return P == Place::MONO ? 1 : 2;
}

bool is_changing(const VoiceState& v) { return v.env_delta != 0 || v.trem_phase_inc != 0; }

// Static or changing is decided once, at the start of the call. A static voice
// (envelope and tremolo at rest) is mixed with its current levels and keeps its
// countdown. A changing voice's levels are recomputed at the start of each
// control period to the end of the call, even once its envelope has come to
// rest, and the countdown runs on across calls: a held voice carries what is
// left of its period, so its release takes its first step when that runs out.
template <Place P>
void mix_voice(int32_t* buffer, int voice, const int16_t* x, int32_t count) {
  VoiceState& v = voices[voice];
  if (!is_changing(v)) {
    mix_run<P>(buffer, x, count, v);
    return;
  }
  const int32_t ratio = control_ratio > 0 ? control_ratio : 1;
  int32_t countdown = v.tick_countdown > 0 ? v.tick_countdown : 0;
  while (count > 0) {
    if (countdown == 0) {
      countdown = ratio;
      if (control_tick(voice)) break;
    }
    int32_t n = countdown < count ? countdown : count;
    mix_run<P>(buffer, x, n, v);
    buffer += n * values_per_frame<P>();
    x += n;
    countdown -= n;
    count -= n;
  }
  v.tick_countdown = countdown;
}

int32_t to_level(float gain) {
  float level = gain * LEVEL_SCALE;
  if (level >= float(LEVEL_MAX)) return LEVEL_MAX;
  if (level > 0.0f) return int32_t(level);
  return 0;  // also for a NaN gain
}

// One step of a fade from level over count samples: at least 1.
int32_t fade_step(int32_t level, int32_t count) {
  int32_t step = level / count;
  return step != 0 ? step : 1;
}

int32_t fade_down(int32_t level, int32_t step) { return level > step ? level - step : 0; }

}  // namespace

const float* const level_curve = level_values.data();

void add_voice_to_buffer(int32_t* buffer, int voice, int32_t count) {
  VoiceState& v = voices[voice];
  if (v.state == VS_IDLE || count <= 0) return;
  if (v.state == VS_DYING) {
    if (count > FADE_SAMPLES) count = FADE_SAMPLES;
    const int16_t* x = fetch_voice_samples(voice, &count);
    fade_out_voice(x, buffer, voice, count);
    v.state = VS_IDLE;  // the cut was shown already
    return;
  }
  const int16_t* x = fetch_voice_samples(voice, &count);
  switch (placement(v)) {
    case Place::SPREAD: mix_voice<Place::SPREAD>(buffer, voice, x, count); break;
    case Place::LEFT: mix_voice<Place::LEFT>(buffer, voice, x, count); break;
    case Place::RIGHT: mix_voice<Place::RIGHT>(buffer, voice, x, count); break;
    case Place::CENTRE: mix_voice<Place::CENTRE>(buffer, voice, x, count); break;
    case Place::MONO: mix_voice<Place::MONO>(buffer, voice, x, count); break;
  }
}

int enter_next_stage(int voice) {
  VoiceState& v = voices[voice];
  const PatchSample* sample = v.cur_sample;
  if (v.env_stage < 0) v.env_stage = 0;
  for (;;) {
    if (v.env_stage >= ENVELOPE_STAGES) {
      uint8_t was = v.state;
      v.state = VS_IDLE;
      // A cut voice was shown when it was cut, and one whose data ran out in
      // this very call was shown by the resampler.
      if (was != VS_DYING && was != VS_IDLE) player_callbacks->show_note(voice);
      return 1;
    }
    if ((v.state == VS_HELD || v.state == VS_PEDAL) && v.env_stage > SUSTAIN_STAGE) {
      v.env_delta = 0;  // hold at the sustain level
      return 0;
    }
    int stage = v.env_stage++;
    int32_t goal = sample->env_level[stage];
    if (v.env_now == goal) continue;  // nothing to do in this stage
    v.env_goal = goal;
    v.env_delta = goal < v.env_now ? -sample->env_step[stage] : sample->env_step[stage];
    return 0;
  }
}

// The sum is taken in 64 bits: a fast stage near the top of the range would
// wrap 32 bits, and reaching past the goal ends the stage at the goal anyway.
int advance_envelope(int voice) {
  VoiceState& v = voices[voice];
  int64_t now = int64_t(v.env_now) + v.env_delta;
  bool reached = (v.env_delta < 0 && now <= v.env_goal) || (v.env_delta > 0 && now >= v.env_goal);
  if (!reached) {
    v.env_now = int32_t(now);
    return 0;
  }
  v.env_now = v.env_goal;
  return enter_next_stage(voice);
}

void advance_tremolo(int voice) {
  VoiceState& v = voices[voice];
  int32_t depth = v.cur_sample->trem_depth * DEPTH_UNIT;
  if (v.trem_sweep_inc != 0) {
    int64_t acc = int64_t(v.trem_sweep_acc) + v.trem_sweep_inc;
    v.trem_sweep_acc = acc > INT32_MAX ? INT32_MAX : int32_t(acc);
    if (acc > SWEEP_FULL)
      v.trem_sweep_inc = 0;  // full depth from now on
    else
      depth = int32_t((int64_t(depth) * acc) >> 16);
  }
  // The phase wraps at 32 bits, as a 2^15-unit period divides 2^32 evenly.
  v.trem_phase = int32_t(uint32_t(v.trem_phase) + uint32_t(v.trem_phase_inc));
  double swing = (std::sin((v.trem_phase >> 5) * TREM_PHASE_ANGLE) + 1.0) * depth;
  v.trem_gain = float(1.0 - swing * TREM_DEPTH_SCALE);
}

void refresh_levels(int voice) {
  VoiceState& v = voices[voice];
  const bool spread = v.pan_mode == PAN_SPREAD;
  float left = v.gain_left;
  float right = v.gain_right;
  if (v.trem_phase_inc != 0) {
    left *= v.trem_gain;
    right *= v.trem_gain;
  }
  if (v.cur_sample->mode_bits & PSM_ENVELOPE) {
    int32_t index = v.env_now >> ENV_CURVE_SHIFT;
    index = index < 0 ? 0 : index >= LEVEL_CURVE_SIZE ? LEVEL_CURVE_SIZE - 1 : index;
    left *= level_values[index];
    right *= level_values[index];
  }
  v.level_left = to_level(left);
  if (spread) v.level_right = to_level(right);
}

int control_tick(int voice) {
  VoiceState& v = voices[voice];
  if (v.env_delta != 0 && advance_envelope(voice)) return 1;
  if (v.trem_phase_inc != 0) advance_tremolo(voice);
  refresh_levels(voice);
  return 0;
}

// A linear ramp from the current levels to 0 over count samples; the first
// sample is already one step down. The voice keeps the final levels.
void fade_out_voice(const int16_t* samples, int32_t* buffer, int voice, int32_t count) {
  if (count <= 0) return;
  VoiceState& v = voices[voice];
  const Place place = placement(v);
  const int stride = place == Place::MONO ? 1 : 2;
  const int offset = place == Place::RIGHT ? 1 : 0;
  int32_t left = v.level_left;
  int32_t right = place == Place::SPREAD ? v.level_right : 0;
  const int32_t left_step = fade_step(left, count);
  const int32_t right_step = fade_step(right, count);
  for (int32_t k = 0; k < count; k++) {
    left = fade_down(left, left_step);
    right = fade_down(right, right_step);
    if (left == 0 && right == 0) break;
    int32_t* frame = buffer + k * stride;
    frame[offset] = add_saturating(frame[offset], left * samples[k]);
    if (place == Place::SPREAD) frame[1] = add_saturating(frame[1], right * samples[k]);
    if (place == Place::CENTRE) frame[1] = add_saturating(frame[1], left * samples[k]);
  }
  v.level_left = left;
  if (place == Place::SPREAD) v.level_right = right;
}
