// Envelopes, tremolo, mixing levels, and the walk through a voice's planned
// runs that has the voice kernels interpolate and add them into the block.
//
// The block holds int32 values (16-bit full scale at +-2^28). Every addition
// saturates at the int32 limits: many loud voices together clip at the rail
// instead of wrapping round to the opposite sign, which would click.
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/settings.h"
#include "engine/engine_internal.h"
#include "engine/font_voice.h"
#include "engine/voice_kernels.h"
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

// Tremolo sines already computed, shared by every voice (a phase starts at 0
// and moves a few steps per control period, so notes meet the same values
// again and again). An entry holds the value's bits xor TREM_SINE_MARK, 0 while
// empty; a value whose bits equalled the mark (a NaN, which sin of a finite
// angle never gives) would merely be computed each time. Relaxed atomics: two
// threads may fill one entry, with the same bits.
constexpr uint64_t TREM_SINE_MARK = 0x7ff8'5eed'0000'0001;
std::array<std::atomic<uint64_t>, TREM_SINE_KEPT> kept_tremolo_sines{};

// Where a voice's samples go in the block.
enum class Place { SPREAD, LEFT, RIGHT, CENTRE, MONO };

Place placement(const EngineState& engine, const VoiceState& v) {
  if (output_is_mono(engine)) return Place::MONO;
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

// Where the mixing stands in the voice's plan: a run and the samples of it
// already added, or the samples of pre-resampled data already added.
struct PlanCursor {
  int32_t run = 0;
  int32_t done = 0;
};

template <Place P>
constexpr int32_t values_per_frame() {
  return P == Place::MONO ? 1 : 2;
}

// The left and right weights of a stereo placement.
template <Place P>
inline void stereo_levels(const VoiceState& v, int32_t& l, int32_t& r) {
  l = P == Place::RIGHT ? 0 : v.level_left;
  r = P == Place::LEFT ? 0 : P == Place::SPREAD ? v.level_right : v.level_left;
}

// Adds the next n samples of the voice's plan with its current levels, by
// placement: the one-sided and centred placements are the stereo mix with
// fixed weights. Interpolation and mixing are one pass of the kernels.
template <Place P>
inline void mix_run(EngineState& engine, int32_t* out, PlanCursor& at, int32_t n, const VoiceState& v,
                    const VoiceKernels& kernels) {
  int32_t l, r;
  stereo_levels<P>(v, l, r);
  const VoicePlan& plan = engine.voice_plan;
  if (plan.direct) {
    const int16_t* x = plan.direct + at.done;
    if constexpr (P == Place::MONO)
      kernels.mix_mono(out, x, n, v.level_left);
    else
      kernels.mix_stereo(out, x, n, l, r);
    at.done += n;
    return;
  }
  while (n > 0) {
    const SampleRun& run = plan.run[at.run];
    int32_t m = run.count - at.done < n ? run.count - at.done : n;
    uint32_t pos = run.pos + uint32_t(at.done) * run.step;
    if constexpr (P == Place::MONO)
      kernels.interpolate_mix_mono(plan.pcm, out, pos, run.step, m, v.level_left);
    else
      kernels.interpolate_mix_stereo(plan.pcm, out, pos, run.step, m, l, r);
    out += m * values_per_frame<P>();
    n -= m;
    at.done += m;
    if (at.done == run.count) {
      at.run++;
      at.done = 0;
    }
  }
}

bool is_changing(const VoiceState& v) { return v.env_delta != 0 || v.trem_phase_inc != 0; }

// Static or changing is decided once, at the start of the call. A static voice
// (envelope and tremolo at rest) is mixed with its current levels and keeps its
// countdown. A changing voice's levels are recomputed at the start of each
// control period to the end of the call, even once its envelope has come to
// rest, and the countdown runs on across calls: a held voice carries what is
// left of its period, so its release takes its first step when that runs out.
template <Place P>
void mix_voice(EngineState& engine, int32_t* buffer, int voice, int32_t count) {
  VoiceState& v = engine.voices[voice];
  const VoiceKernels& kernels = voice_kernels();
  PlanCursor at;
  if (!is_changing(v)) {
    mix_run<P>(engine, buffer, at, count, v, kernels);
    return;
  }
  const int32_t ratio = engine.settings->control_ratio > 0 ? engine.settings->control_ratio : 1;
  int32_t countdown = v.tick_countdown > 0 ? v.tick_countdown : 0;
  while (count > 0) {
    if (countdown == 0) {
      countdown = ratio;
      if (control_tick(engine, voice)) break;
    }
    int32_t n = countdown < count ? countdown : count;
    mix_run<P>(engine, buffer, at, n, v, kernels);
    buffer += n * values_per_frame<P>();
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

namespace {

void mix_patch_voice_as_it_is(EngineState& engine, int32_t* buffer, int voice, int32_t count);

// A gliding patch voice in short runs, its pitch stepped before each.
void mix_gliding_patch_voice(EngineState& engine, int32_t* buffer, int voice, int32_t count) {
  VoiceState& v = engine.voices[voice];
  const int32_t stride = values_per_output_frame(engine);
  while (count > 0 && v.state != VS_IDLE) {
    const int32_t n = count < PATCH_GLIDE_FRAMES ? count : PATCH_GLIDE_FRAMES;
    if (v.glide_cents != 0.0f) advance_patch_glide(engine, voice, n);
    mix_patch_voice_as_it_is(engine, buffer, voice, n);
    buffer += n * stride;
    count -= n;
  }
}

void mix_patch_voice(EngineState& engine, int32_t* buffer, int voice, int32_t count) {
  const VoiceState& v = engine.voices[voice];
  if (v.glide_cents != 0.0f && v.state != VS_DYING) {
    mix_gliding_patch_voice(engine, buffer, voice, count);
    return;
  }
  mix_patch_voice_as_it_is(engine, buffer, voice, count);
}

void mix_patch_voice_as_it_is(EngineState& engine, int32_t* buffer, int voice, int32_t count) {
  VoiceState& v = engine.voices[voice];
  if (v.state == VS_DYING) {
    if (count > FADE_SAMPLES) count = FADE_SAMPLES;
    const int16_t* x = fetch_voice_samples(engine, voice, &count);
    fade_out_voice(engine, x, buffer, voice, count);
    v.state = VS_IDLE;  // the cut was shown already
    return;
  }
  plan_voice_samples(engine, voice, &count);
  switch (placement(engine, v)) {
    case Place::SPREAD: mix_voice<Place::SPREAD>(engine, buffer, voice, count); break;
    case Place::LEFT: mix_voice<Place::LEFT>(engine, buffer, voice, count); break;
    case Place::RIGHT: mix_voice<Place::RIGHT>(engine, buffer, voice, count); break;
    case Place::CENTRE: mix_voice<Place::CENTRE>(engine, buffer, voice, count); break;
    case Place::MONO: mix_voice<Place::MONO>(engine, buffer, voice, count); break;
  }
}

// A patch voice with sends: mixed alone into a scratch block, which joins the
// block and, as floats, the effects' buses.
void mix_patch_voice_with_sends(EngineState& engine, int32_t* buffer, int voice, int32_t count, float reverb,
                                float chorus) {
  EffectsState& fx = engine.effects;
  if (count > BLOCK_FRAMES) count = BLOCK_FRAMES;
  const int32_t values = count * values_per_output_frame(engine);
  int32_t* scratch = fx.patch_scratch.data();
  std::memset(scratch, 0, sizeof(int32_t) * size_t(values));
  mix_patch_voice(engine, scratch, voice, count);
  float* as_float = fx.voice_scratch.data();
  for (int32_t i = 0; i < values; i++) {
    buffer[i] = add_saturating(buffer[i], scratch[i]);
    as_float[i] = float(scratch[i]);
  }
  send_to_effects(engine, as_float, count, output_is_mono(engine), reverb, chorus);
}

}  // namespace

void add_voice_to_buffer(EngineState& engine, int32_t* buffer, int voice, int32_t count) {
  VoiceState& v = engine.voices[voice];
  if (v.state == VS_IDLE || count <= 0) return;
  if (v.font_voice) {
    add_font_voice_to_buffer(engine, buffer, voice, count);
    return;
  }
  float reverb = 0.0f, chorus = 0.0f;
  if (patch_voice_sends(engine, v.channel, &reverb, &chorus)) {
    mix_patch_voice_with_sends(engine, buffer, voice, count, reverb, chorus);
    return;
  }
  mix_patch_voice(engine, buffer, voice, count);
}

int enter_next_stage(EngineState& engine, int voice) {
  VoiceState& v = engine.voices[voice];
  const PatchSample* sample = v.cur_sample;
  if (v.env_stage < 0) v.env_stage = 0;
  for (;;) {
    if (v.env_stage >= ENVELOPE_STAGES) {
      uint8_t was = v.state;
      v.state = VS_IDLE;
      // A cut voice was shown when it was cut, and one whose data ran out in
      // this very call was shown by the resampler.
      if (was != VS_DYING && was != VS_IDLE) engine.player_callbacks->show_note(engine.player_callbacks->context, voice);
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
int advance_envelope(EngineState& engine, int voice) {
  VoiceState& v = engine.voices[voice];
  int64_t now = int64_t(v.env_now) + v.env_delta;
  bool reached = (v.env_delta < 0 && now <= v.env_goal) || (v.env_delta > 0 && now >= v.env_goal);
  if (!reached) {
    v.env_now = int32_t(now);
    return 0;
  }
  v.env_now = v.env_goal;
  return enter_next_stage(engine, voice);
}

void advance_tremolo(EngineState& engine, int voice) {
  VoiceState& v = engine.voices[voice];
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
  double swing = (tremolo_sine(v.trem_phase >> 5) + 1.0) * depth;
  v.trem_gain = float(1.0 - swing * TREM_DEPTH_SCALE);
}

double tremolo_sine(int32_t k) {
  if (k < 0 || k >= TREM_SINE_KEPT) return std::sin(k * TREM_PHASE_ANGLE);
  std::atomic<uint64_t>& entry = kept_tremolo_sines[size_t(k)];
  uint64_t kept = entry.load(std::memory_order_relaxed);
  if (kept != 0) return std::bit_cast<double>(kept ^ TREM_SINE_MARK);
  double value = std::sin(k * TREM_PHASE_ANGLE);
  entry.store(std::bit_cast<uint64_t>(value) ^ TREM_SINE_MARK, std::memory_order_relaxed);
  return value;
}

void refresh_levels(EngineState& engine, int voice) {
  VoiceState& v = engine.voices[voice];
  if (v.font_voice) return;  // font voices keep their own gains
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

int control_tick(EngineState& engine, int voice) {
  VoiceState& v = engine.voices[voice];
  if (v.env_delta != 0 && advance_envelope(engine, voice)) return 1;
  if (v.trem_phase_inc != 0) advance_tremolo(engine, voice);
  refresh_levels(engine, voice);
  return 0;
}

// A linear ramp from the current levels to 0 over count samples; the first
// sample is already one step down. The voice keeps the final levels.
void fade_out_voice(EngineState& engine, const int16_t* samples, int32_t* buffer, int voice, int32_t count) {
  if (count <= 0) return;
  VoiceState& v = engine.voices[voice];
  const Place place = placement(engine, v);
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
