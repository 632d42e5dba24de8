// The resampler: interpolated runs of sample data with forward and ping-pong
// loops, one-shot ends, pre-resampled data and vibrato.
//
// Every segment resampler works in runs: one division turns the distance to the
// next boundary into a run length, and inside a run nothing is tested, only
// interpolated and stored. Position, step and countdown live in locals (the
// position widened to 64 bits so that no boundary test can overflow) and are
// stored back into the voice once.
//
// Loop geometry, positions in 20.12 fixed point:
//
//     0        loop_from            loop_to     data_end  +2 guard samples
//     |--------|====================|-----------|..|
//      lead-in  forward: loop_to wraps back to loop_from
//               ping-pong: reflects at both ends
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/engine_internal.h"
#include "output/output.h"

int16_t interp_buffer[BLOCK_FRAMES];

namespace {

constexpr int VIB_PHASES = 64;
constexpr double VIB_PHASE_ANGLE = 0.0061359232421875;  // 3.1415927 / 512

// The loop a sample plays in, clipped to its data; len 0 = it cannot loop.
struct LoopBounds {
  int64_t from;  // 20.12
  int64_t to;    // 20.12
  int64_t len;   // to - from, > 0 for a playable loop
};

LoopBounds loop_bounds(const PatchSample* sample) {
  int64_t end = sample->data_end > 0 ? sample->data_end : 0;
  int64_t from = sample->loop_from > 0 ? sample->loop_from : 0;
  int64_t to = sample->loop_to < end ? sample->loop_to : end;
  if (to <= from) return {from, from, 0};
  return {from, to, to - from};
}

int64_t data_end_of(const PatchSample* sample) {
  return sample->data_end > 0 ? sample->data_end : 0;
}

// A double step truncated toward zero, held inside the int32 range (NaN gives 0).
int32_t step_from_double(double a) {
  if (a >= 2147483647.0) return INT32_MAX;
  if (a <= -2147483647.0) return -INT32_MAX;
  if (!(a == a)) return 0;
  return int32_t(a);
}

int32_t magnitude(int32_t step) {
  if (step == INT32_MIN) return INT32_MAX;
  return step < 0 ? -step : step;
}

int64_t start_position(const VoiceState& v) { return v.pos > 0 ? v.pos : 0; }

int32_t store_position(int64_t pos) {
  if (pos > INT32_MAX) return INT32_MAX;
  if (pos < 0) return 0;
  return int32_t(pos);
}

void end_voice(int voice) {
  voices[voice].state = VS_IDLE;
  player_callbacks->show_note(voice);
}

// x + floor((y - x) * f / 4096): always between the two neighbours.
inline int16_t interpolate(const int16_t* __restrict pcm, uint32_t pos) {
  int32_t x = pcm[pos >> FRAC_BITS];
  int32_t y = pcm[(pos >> FRAC_BITS) + 1];
  return int16_t(x + (((y - x) * int32_t(pos & FRAC_MASK)) >> FRAC_BITS));
}

// The pair pcm[i], pcm[i + 1] as one 32-bit value, pcm[i] in the low half.
inline int32_t sample_pair(const int16_t* pcm, uint32_t i) {
  int32_t pair;
  std::memcpy(&pair, pcm + i, sizeof pair);
  return pair;
}

#if defined(__SSE2__)
// Four interpolations at once. x + floor((y - x) f / 4096) equals
// floor((x (4096 - f) + y f) / 4096), one multiply-add of 16-bit pairs; the
// sample pairs are loaded one by one, as their indices are not regular.
inline __m128i interpolate4(const int16_t* pcm, uint32_t p, uint32_t step, __m128i positions) {
  __m128i a = _mm_cvtsi32_si128(sample_pair(pcm, p >> FRAC_BITS));
  __m128i b = _mm_cvtsi32_si128(sample_pair(pcm, (p + step) >> FRAC_BITS));
  __m128i c = _mm_cvtsi32_si128(sample_pair(pcm, (p + 2 * step) >> FRAC_BITS));
  __m128i d = _mm_cvtsi32_si128(sample_pair(pcm, (p + 3 * step) >> FRAC_BITS));
  __m128i pairs = _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
  __m128i f = _mm_and_si128(positions, _mm_set1_epi32(FRAC_MASK));
  __m128i weights = _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(FRAC_ONE), f), _mm_slli_epi32(f, 16));
  return _mm_srai_epi32(_mm_madd_epi16(pairs, weights), FRAC_BITS);
}
#endif

// n interpolated samples from pos on, advancing by step; returns the position
// after the last one. Every position read lies inside the run's boundary, so
// the 32-bit position inside the loop never wraps where it is used.
inline int64_t render_run(const int16_t* __restrict pcm, int16_t* __restrict out, int64_t pos,
                          int32_t step, int64_t n) {
  uint32_t p = uint32_t(pos);
  const uint32_t s = uint32_t(step);
  int64_t k = 0;
#if defined(__SSE2__)
  const __m128i lanes = _mm_setr_epi32(0, int32_t(s), int32_t(2 * s), int32_t(3 * s));
  for (; k + 8 <= n; k += 8) {
    __m128i first = _mm_add_epi32(_mm_set1_epi32(int32_t(p)), lanes);
    __m128i second = _mm_add_epi32(_mm_set1_epi32(int32_t(p + 4 * s)), lanes);
    __m128i low = interpolate4(pcm, p, s, first);
    __m128i high = interpolate4(pcm, p + 4 * s, s, second);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(low, high));
    p += 8 * s;
  }
  if (n - k >= 4) {
    __m128i first = _mm_add_epi32(_mm_set1_epi32(int32_t(p)), lanes);
    __m128i low = interpolate4(pcm, p, s, first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(low, low));
    p += 4 * s;
    k += 4;
  }
#endif
  for (; k < n; k++) {
    out[k] = interpolate(pcm, p);
    p += s;
  }
  return pos + int64_t(step) * n;
}

// Outputs that fit from pos up to and including boundary b moving by s
// (a position exactly on b is still interpolated); limit when s is 0.
inline int64_t run_to(int64_t b, int64_t pos, int32_t s, int64_t limit) {
  if (s == 0) return limit;
  int64_t n = (b - pos) / s + 1;
  return n < limit ? n : limit;
}

inline int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

// Forward wrap of a position past the loop end: back by the loop length, as
// often as it takes to be inside the loop however short the loop is against
// the step. A position exactly on loop_to is still played before wrapping,
// also when a call ends there.
inline int64_t wrap_forward(int64_t pos, const LoopBounds& loop) {
  if (pos <= loop.to) return pos;
  pos -= loop.len;
  if (pos > loop.to) pos = loop.from + (pos - loop.from - 1) % loop.len + 1;
  return pos;
}

// Folds a position that left [from, to] back into the loop: the result of
// reflecting at the ends as often as it takes, found with one modulo over the
// out-and-back period. u is the distance travelled from loop_from in the
// unfolded motion; landing exactly on an end keeps the direction of arrival.
inline void fold_ping_pong(int64_t& pos, int32_t& s, const LoopBounds& loop) {
  int64_t period = 2 * loop.len;
  int64_t u = s >= 0 ? pos - loop.from : loop.len + (loop.to - pos);
  u %= period;
  if (u < 0) u += period;
  int32_t speed = s < 0 ? -s : s;
  if (u == 0) {
    pos = loop.from;
    s = -speed;
  } else if (u <= loop.len) {
    pos = loop.from + u;
    s = speed;
  } else {
    pos = loop.to - (u - loop.len);
    s = -speed;
  }
}

// Reflection after a run: a position that reached or passed an end continues
// as far on the other side, going the other way.
inline void reflect(int64_t& pos, int32_t& s, const LoopBounds& loop) {
  if (pos >= loop.to) {
    pos = 2 * loop.to - pos;
    s = -s;
  } else if (pos <= loop.from) {
    pos = 2 * loop.from - pos;
    s = -s;
  }
  if (pos < loop.from || pos > loop.to) fold_ping_pong(pos, s, loop);
}

// ---- One-shot ----

template <bool Vibrato>
int32_t one_shot(int voice, int32_t count);

// Plays up to data_end (a position on data_end included); the voice ends once
// the position has passed it, and the last sample produced is not handed on.
// A call that stops exactly on data_end leaves that position to the next call,
// so where the calls split does not change what is heard.
template <>
int32_t one_shot<false>(int voice, int32_t count) {
  VoiceState& v = voices[voice];
  const PatchSample* sample = v.cur_sample;
  const int64_t end = data_end_of(sample);
  int64_t pos = start_position(v);
  int32_t s = magnitude(v.step);
  int64_t n = 0;
  bool stuck_at_end = s == 0 && pos >= end;  // nothing left to play
  if (pos <= end && !stuck_at_end) {
    n = run_to(end, pos, s, count);
    pos = render_run(sample->pcm, interp_buffer, pos, s, n);
  }
  v.pos = store_position(pos);
  if (pos <= end && !stuck_at_end) return count;
  end_voice(voice);
  return n > 0 ? int32_t(n - 1) : 0;
}

// Per output sample: renew the step when the countdown is 0 (else count down),
// produce a sample, stop once the position reaches the end. In runs: a renewal
// starts a run that lasts until the countdown is spent.
template <>
int32_t one_shot<true>(int voice, int32_t count) {
  VoiceState& v = voices[voice];
  const PatchSample* sample = v.cur_sample;
  const int16_t* pcm = sample->pcm;
  const int64_t end = data_end_of(sample);
  const int32_t period = v.vib_period;
  int64_t pos = start_position(v);
  int32_t s = magnitude(v.step);
  int32_t countdown = v.vib_countdown > 0 ? v.vib_countdown : 0;
  int64_t produced = 0;
  bool ended = pos > end;
  while (!ended && produced < count) {
    if (countdown == 0) {
      countdown = period;
      s = next_vibrato_step(voice, 0);
    } else {
      countdown--;
    }
    // Samples until one leaves the position at or past the end.
    int64_t to_end = s == 0 ? (pos >= end ? 1 : count) : (end - pos + s - 1) / s;
    if (to_end < 1) to_end = 1;
    int64_t n = min64(min64(int64_t(countdown) + 1, count - produced), to_end);
    pos = render_run(pcm, interp_buffer + produced, pos, s, n);
    produced += n;
    countdown -= int32_t(n - 1);
    ended = pos >= end;
  }
  v.pos = store_position(pos);
  v.step = s;
  v.vib_countdown = countdown;
  if (!ended) return count;
  end_voice(voice);
  return produced > 0 ? int32_t(produced - 1) : 0;
}

// ---- Forward loop ----

// With vibrato, a run also ends where the countdown runs out: shortens the run
// to it and returns true when the step is then due for renewal.
template <bool Vibrato>
inline bool limit_by_countdown(int64_t& n, int32_t& countdown) {
  if constexpr (Vibrato) {
    if (countdown < n) {
      n = countdown;
      return true;
    }
    countdown -= int32_t(n);
  }
  return false;
}

template <bool Vibrato>
int32_t forward_loop(int voice, int32_t count) {
  VoiceState& v = voices[voice];
  const PatchSample* sample = v.cur_sample;
  const int16_t* pcm = sample->pcm;
  const LoopBounds loop = loop_bounds(sample);
  const int32_t period = v.vib_period;
  int64_t pos = start_position(v);
  int32_t s = magnitude(v.step);
  int32_t countdown = v.vib_countdown > 0 ? v.vib_countdown : 0;
  int16_t* out = interp_buffer;
  int64_t left = count;
  while (left > 0) {
    pos = wrap_forward(pos, loop);
    int64_t n = run_to(loop.to, pos, s, left);
    const bool renew = limit_by_countdown<Vibrato>(n, countdown);
    pos = render_run(pcm, out, pos, s, n);
    out += n;
    left -= n;
    if (renew) {
      countdown = period;
      s = next_vibrato_step(voice, 0);
    }
  }
  if (pos > INT32_MAX) pos = wrap_forward(pos, loop);
  v.pos = store_position(pos);
  v.step = s;
  if constexpr (Vibrato) v.vib_countdown = countdown;
  return count;
}

// ---- Ping-pong loop ----

template <bool Vibrato>
int32_t ping_pong(int voice, int32_t count) {
  VoiceState& v = voices[voice];
  const PatchSample* sample = v.cur_sample;
  const int16_t* pcm = sample->pcm;
  const LoopBounds loop = loop_bounds(sample);
  const int32_t period = v.vib_period;
  int64_t pos = start_position(v);
  int32_t s = v.step;
  int32_t countdown = v.vib_countdown > 0 ? v.vib_countdown : 0;
  int16_t* out = interp_buffer;
  int64_t left = count;

  // A run limited by the boundary, the count and (with vibrato) the countdown;
  // true when the countdown ran out and the step is due for renewal.
  auto limited_run = [&](int64_t boundary) {
    int64_t n = run_to(boundary, pos, s, left);
    const bool renew = limit_by_countdown<Vibrato>(n, countdown);
    pos = render_run(pcm, out, pos, s, n);
    out += n;
    left -= n;
    if (renew) countdown = period;
    return renew;
  };

  if (pos > loop.to || (s < 0 && pos < loop.from)) fold_ping_pong(pos, s, loop);
  // Lead-in: forwards up to the loop start.
  if (s >= 0 && pos <= loop.from) {
    if constexpr (Vibrato) {
      while (left > 0 && pos <= loop.from)
        if (limited_run(loop.from)) s = next_vibrato_step(voice, 0);
    } else if (left > 0) {
      limited_run(loop.from);
    }
    if (pos > loop.to) fold_ping_pong(pos, s, loop);
  }
  while (left > 0) {
    if (limited_run(s > 0 ? loop.to : loop.from)) s = next_vibrato_step(voice, s < 0);
    reflect(pos, s, loop);
  }
  v.pos = store_position(pos);
  v.step = s;
  if constexpr (Vibrato) v.vib_countdown = countdown;
  return count;
}

// Pre-resampled data plays sample for sample: hand on a pointer into pcm.
const int16_t* fetch_direct(int voice, int32_t* count) {
  VoiceState& v = voices[voice];
  const PatchSample* sample = v.cur_sample;
  int32_t index = int32_t(start_position(v) >> FRAC_BITS);
  int32_t available = (sample->data_end >> FRAC_BITS) - index;
  if (available < 0) available = 0;
  if (*count >= available) {
    end_voice(voice);
    *count = available;
  } else {
    v.pos = int32_t(start_position(v) + (int64_t(*count) << FRAC_BITS));
  }
  return sample->pcm + index;
}

bool plays_loop(const VoiceState& v) {
  const PatchSample* sample = v.cur_sample;
  if (!(sample->mode_bits & PSM_LOOP)) return false;
  if (loop_bounds(sample).len == 0) return false;  // a loop of no length plays through
  return (sample->mode_bits & PSM_ENVELOPE) || v.state == VS_HELD || v.state == VS_PEDAL;
}

// A count that fits interp_buffer.
int32_t block_count(int32_t count) {
  return count < 0 ? 0 : count > BLOCK_FRAMES ? BLOCK_FRAMES : count;
}

}  // namespace

int32_t step_one_shot(int voice, int32_t count) { return one_shot<false>(voice, block_count(count)); }
int32_t step_forward_loop(int voice, int32_t count) {
  return forward_loop<false>(voice, block_count(count));
}
int32_t step_ping_pong(int voice, int32_t count) {
  return ping_pong<false>(voice, block_count(count));
}
int32_t step_one_shot_vibrato(int voice, int32_t count) {
  return one_shot<true>(voice, block_count(count));
}
int32_t step_forward_loop_vibrato(int voice, int32_t count) {
  return forward_loop<true>(voice, block_count(count));
}
int32_t step_ping_pong_vibrato(int voice, int32_t count) {
  return ping_pong<true>(voice, block_count(count));
}

const int16_t* fetch_voice_samples(int voice, int32_t* count) {
  if (*count > BLOCK_FRAMES) *count = BLOCK_FRAMES;
  if (*count <= 0) {
    *count = 0;
    return interp_buffer;
  }
  const VoiceState& v = voices[voice];
  if (!v.cur_sample || !v.cur_sample->pcm) {
    end_voice(voice);
    *count = 0;
    return interp_buffer;
  }
  if (v.cur_sample->recorded_rate == 0) return fetch_direct(voice, count);
  bool vibrato = v.vib_period > 0;
  if (!plays_loop(v))
    *count = vibrato ? step_one_shot_vibrato(voice, *count) : step_one_shot(voice, *count);
  else if (v.cur_sample->mode_bits & PSM_BIDIR)
    *count = vibrato ? step_ping_pong_vibrato(voice, *count) : step_ping_pong(voice, *count);
  else
    *count = vibrato ? step_forward_loop_vibrato(voice, *count) : step_forward_loop(voice, *count);
  return interp_buffer;
}

int vibrato_slot(int phase) {
  if (phase < 16) return 15 - phase;
  if (phase < 48) return phase - 16;
  return 79 - phase;
}

int32_t next_vibrato_step(int voice, int negate) {
  VoiceState& v = voices[voice];
  const PatchSample* sample = v.cur_sample;
  v.vib_phase = (v.vib_phase + 1) & (VIB_PHASES - 1);
  int slot = vibrato_slot(v.vib_phase);
  if (v.vib_step_cache[slot] != 0) return negate ? -v.vib_step_cache[slot] : v.vib_step_cache[slot];

  int32_t depth = sample->vib_depth * DEPTH_UNIT;
  if (v.vib_sweep_inc != 0) {
    int64_t acc = int64_t(v.vib_sweep_acc) + v.vib_sweep_inc;
    v.vib_sweep_acc = acc > INT32_MAX ? INT32_MAX : int32_t(acc);
    if (acc > SWEEP_FULL)
      v.vib_sweep_inc = 0;
    else
      depth = int32_t((int64_t(depth) * acc) >> 16);
  }
  double a = playback_ratio(sample, v.play_freq, current_output->sample_rate) * double(FRAC_ONE);
  int32_t d = int32_t(std::sin(v.vib_phase * 16 * VIB_PHASE_ANGLE) * depth);
  if (d < 0)
    a = a / double(pitch_factor(uint32_t(-d)));
  else
    a = a * double(pitch_factor(uint32_t(d)));
  int32_t result = step_from_double(a);
  if (v.vib_sweep_inc == 0) v.vib_step_cache[slot] = result;
  return negate ? -result : result;
}
