// The resampler: plans which runs of sample data a voice plays, with forward
// and ping-pong loops, one-shot ends, pre-resampled data and vibrato; the voice
// kernels then interpolate the runs (and mix them, in the same pass).
//
// Every segment resampler works in runs: one division turns the distance to the
// next boundary into a run length, and inside a run nothing is tested. Position,
// step and countdown live in locals (the position widened to 64 bits so that no
// boundary test can overflow) and are stored back into the voice once.
//
// Loop geometry, positions in 20.12 fixed point:
//
//     0        loop_from            loop_to     data_end  +2 guard samples
//     |--------|====================|-----------|..|
//      lead-in  forward: loop_to wraps back to loop_from
//               ping-pong: reflects at both ends
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/voice_kernels.h"
#include "output/output.h"

namespace {

constexpr int VIB_PHASES = 64;
constexpr double VIB_PHASE_ANGLE = 0.0061359232421875;  // 3.1415927 / 512

// sin of each vibrato phase, from the library's sin at start-up: the very
// values computing it at every step gave. The angle is read through a volatile
// so that the compiler cannot fold the calls with its own, differently rounded
// sin.
std::array<double, VIB_PHASES> make_vibrato_sines() {
  volatile double angle = VIB_PHASE_ANGLE;
  std::array<double, VIB_PHASES> table{};
  for (int phase = 0; phase < VIB_PHASES; phase++) table[phase] = std::sin(phase * 16 * angle);
  return table;
}

const std::array<double, VIB_PHASES> vibrato_sines = make_vibrato_sines();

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

void end_voice(EngineState& engine, int voice) {
  engine.voices[voice].state = VS_IDLE;
  engine.player_callbacks->show_note(engine.player_callbacks->context, voice);
}

// Plans n samples from pos on, advancing by step; returns the position after
// the last one. Every position read lies inside the run's boundary, so the
// 32-bit position the kernels carry never wraps where it is used.
inline int64_t plan_run(EngineState& engine, int64_t pos, int32_t step, int64_t n) {
  if (n > 0) {
    VoicePlan& plan = engine.voice_plan;
    plan.run[plan.runs++] = {uint32_t(pos), uint32_t(step), int32_t(n)};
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
int32_t one_shot(EngineState& engine, int voice, int32_t count);

// Plays up to data_end (a position on data_end included); the voice ends once
// the position has passed it, and the last sample produced is not handed on.
// A call that stops exactly on data_end leaves that position to the next call,
// so where the calls split does not change what is heard.
template <>
int32_t one_shot<false>(EngineState& engine, int voice, int32_t count) {
  VoiceState& v = engine.voices[voice];
  const PatchSample* sample = v.cur_sample;
  const int64_t end = data_end_of(sample);
  int64_t pos = start_position(v);
  int32_t s = magnitude(v.step);
  int64_t n = 0;
  bool stuck_at_end = s == 0 && pos >= end;  // nothing left to play
  if (pos <= end && !stuck_at_end) {
    n = run_to(end, pos, s, count);
    pos = plan_run(engine, pos, s, n);
  }
  v.pos = store_position(pos);
  if (pos <= end && !stuck_at_end) return count;
  end_voice(engine, voice);
  return n > 0 ? int32_t(n - 1) : 0;
}

// Per output sample: renew the step when the countdown is 0 (else count down),
// produce a sample, stop once the position reaches the end. In runs: a renewal
// starts a run that lasts until the countdown is spent.
template <>
int32_t one_shot<true>(EngineState& engine, int voice, int32_t count) {
  VoiceState& v = engine.voices[voice];
  const PatchSample* sample = v.cur_sample;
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
      s = next_vibrato_step(engine, voice, 0);
    } else {
      countdown--;
    }
    // Samples until one leaves the position at or past the end.
    int64_t to_end = s == 0 ? (pos >= end ? 1 : count) : (end - pos + s - 1) / s;
    if (to_end < 1) to_end = 1;
    int64_t n = min64(min64(int64_t(countdown) + 1, count - produced), to_end);
    pos = plan_run(engine, pos, s, n);
    produced += n;
    countdown -= int32_t(n - 1);
    ended = pos >= end;
  }
  v.pos = store_position(pos);
  v.step = s;
  v.vib_countdown = countdown;
  if (!ended) return count;
  end_voice(engine, voice);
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
int32_t forward_loop(EngineState& engine, int voice, int32_t count) {
  VoiceState& v = engine.voices[voice];
  const PatchSample* sample = v.cur_sample;
  const LoopBounds loop = loop_bounds(sample);
  const int32_t period = v.vib_period;
  int64_t pos = start_position(v);
  int32_t s = magnitude(v.step);
  int32_t countdown = v.vib_countdown > 0 ? v.vib_countdown : 0;
  int64_t left = count;
  while (left > 0) {
    pos = wrap_forward(pos, loop);
    int64_t n = run_to(loop.to, pos, s, left);
    const bool renew = limit_by_countdown<Vibrato>(n, countdown);
    pos = plan_run(engine, pos, s, n);
    left -= n;
    if (renew) {
      countdown = period;
      s = next_vibrato_step(engine, voice, 0);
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
int32_t ping_pong(EngineState& engine, int voice, int32_t count) {
  VoiceState& v = engine.voices[voice];
  const PatchSample* sample = v.cur_sample;
  const LoopBounds loop = loop_bounds(sample);
  const int32_t period = v.vib_period;
  int64_t pos = start_position(v);
  int32_t s = v.step;
  int32_t countdown = v.vib_countdown > 0 ? v.vib_countdown : 0;
  int64_t left = count;

  // A run limited by the boundary, the count and (with vibrato) the countdown;
  // true when the countdown ran out and the step is due for renewal.
  auto limited_run = [&](int64_t boundary) {
    int64_t n = run_to(boundary, pos, s, left);
    const bool renew = limit_by_countdown<Vibrato>(n, countdown);
    pos = plan_run(engine, pos, s, n);
    left -= n;
    if (renew) countdown = period;
    return renew;
  };

  if (pos > loop.to || (s < 0 && pos < loop.from)) fold_ping_pong(pos, s, loop);
  // Lead-in: forwards up to the loop start.
  if (s >= 0 && pos <= loop.from) {
    if constexpr (Vibrato) {
      while (left > 0 && pos <= loop.from)
        if (limited_run(loop.from)) s = next_vibrato_step(engine, voice, 0);
    } else if (left > 0) {
      limited_run(loop.from);
    }
    if (pos > loop.to) fold_ping_pong(pos, s, loop);
  }
  while (left > 0) {
    if (limited_run(s > 0 ? loop.to : loop.from)) s = next_vibrato_step(engine, voice, s < 0);
    reflect(pos, s, loop);
  }
  v.pos = store_position(pos);
  v.step = s;
  if constexpr (Vibrato) v.vib_countdown = countdown;
  return count;
}

// Pre-resampled data plays sample for sample: hand on a pointer into pcm.
void plan_direct(EngineState& engine, int voice, int32_t* count) {
  VoiceState& v = engine.voices[voice];
  const PatchSample* sample = v.cur_sample;
  int32_t index = int32_t(start_position(v) >> FRAC_BITS);
  int32_t available = (sample->data_end >> FRAC_BITS) - index;
  if (available < 0) available = 0;
  if (*count >= available) {
    end_voice(engine, voice);
    *count = available;
  } else {
    v.pos = int32_t(start_position(v) + (int64_t(*count) << FRAC_BITS));
  }
  engine.voice_plan.direct = sample->pcm + index;
}

bool plays_loop(const VoiceState& v) {
  const PatchSample* sample = v.cur_sample;
  if (!(sample->mode_bits & PSM_LOOP)) return false;
  if (loop_bounds(sample).len == 0) return false;  // a loop of no length plays through
  return (sample->mode_bits & PSM_ENVELOPE) || v.state == VS_HELD || v.state == VS_PEDAL;
}

// A count that fits the plan and interp_buffer.
int32_t block_count(int32_t count) {
  return count < 0 ? 0 : count > BLOCK_FRAMES ? BLOCK_FRAMES : count;
}

}  // namespace

int32_t step_one_shot(EngineState& engine, int voice, int32_t count) {
  return one_shot<false>(engine, voice, block_count(count));
}
int32_t step_forward_loop(EngineState& engine, int voice, int32_t count) {
  return forward_loop<false>(engine, voice, block_count(count));
}
int32_t step_ping_pong(EngineState& engine, int voice, int32_t count) {
  return ping_pong<false>(engine, voice, block_count(count));
}
int32_t step_one_shot_vibrato(EngineState& engine, int voice, int32_t count) {
  return one_shot<true>(engine, voice, block_count(count));
}
int32_t step_forward_loop_vibrato(EngineState& engine, int voice, int32_t count) {
  return forward_loop<true>(engine, voice, block_count(count));
}
int32_t step_ping_pong_vibrato(EngineState& engine, int voice, int32_t count) {
  return ping_pong<true>(engine, voice, block_count(count));
}

void plan_voice_samples(EngineState& engine, int voice, int32_t* count) {
  engine.voice_plan.pcm = nullptr;
  engine.voice_plan.direct = nullptr;
  engine.voice_plan.runs = 0;
  if (*count > BLOCK_FRAMES) *count = BLOCK_FRAMES;
  if (*count <= 0) {
    *count = 0;
    return;
  }
  const VoiceState& v = engine.voices[voice];
  if (!v.cur_sample || !v.cur_sample->pcm) {
    end_voice(engine, voice);
    *count = 0;
    return;
  }
  if (v.cur_sample->recorded_rate == 0) return plan_direct(engine, voice, count);
  engine.voice_plan.pcm = v.cur_sample->pcm;
  bool vibrato = v.vib_period > 0;
  if (!plays_loop(v))
    *count = vibrato ? step_one_shot_vibrato(engine, voice, *count) : step_one_shot(engine, voice, *count);
  else if (v.cur_sample->mode_bits & PSM_BIDIR)
    *count = vibrato ? step_ping_pong_vibrato(engine, voice, *count) : step_ping_pong(engine, voice, *count);
  else
    *count =
        vibrato ? step_forward_loop_vibrato(engine, voice, *count) : step_forward_loop(engine, voice, *count);
}

const int16_t* fetch_voice_samples(EngineState& engine, int voice, int32_t* count) {
  plan_voice_samples(engine, voice, count);
  const VoicePlan& plan = engine.voice_plan;
  if (plan.direct) return plan.direct;
  const VoiceKernels& kernels = voice_kernels();
  int16_t* out = engine.interp_buffer;
  for (int32_t i = 0; i < plan.runs; i++) {
    const SampleRun& run = plan.run[i];
    kernels.interpolate(plan.pcm, out, run.pos, run.step, run.count);
    out += run.count;
  }
  return engine.interp_buffer;
}

double vibrato_sine(int phase) { return vibrato_sines[phase & (VIB_PHASES - 1)]; }

int vibrato_slot(int phase) {
  if (phase < 16) return 15 - phase;
  if (phase < 48) return phase - 16;
  return 79 - phase;
}

void forget_vibrato_steps(VoiceState& v) {
  std::memset(v.vib_step_cache, 0, sizeof v.vib_step_cache);
  v.vib_base_step = 0.0;
}

int32_t next_vibrato_step(EngineState& engine, int voice, int negate) {
  VoiceState& v = engine.voices[voice];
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
  // The step before vibrato holds while the cache does: steps in the sweep,
  // which are not kept, need not work it out again.
  if (v.vib_base_step == 0.0)
    v.vib_base_step =
        playback_ratio(sample, v.play_freq, output_rate(engine)) * double(FRAC_ONE);
  double a = v.vib_base_step;
  int32_t d = int32_t(vibrato_sine(v.vib_phase) * depth);
  if (d < 0)
    a = a / double(pitch_factor(uint32_t(-d)));
  else
    a = a * double(pitch_factor(uint32_t(d)));
  int32_t result = step_from_double(a);
  if (v.vib_sweep_inc == 0) v.vib_step_cache[slot] = result;
  return negate ? -result : result;
}
