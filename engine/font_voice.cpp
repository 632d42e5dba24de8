// One SoundFont voice: its parameters from the generators and modulators,
// sample playback with loops, the control periods that step its envelopes,
// LFOs and filter (font_envelope.cpp, font_lfo.cpp, font_filter.cpp), gain
// and pan, mixed into the engine's 32-bit block. Floating point inside; the control values
// (envelopes, LFOs, pitch, cutoff) move every FONT_CONTROL_FRAMES frames, or
// every FONT_STEADY_FRAMES once both envelopes are past attack and hold, and
// the gain ramps linearly between them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "engine/font_voice_internal.h"

namespace {

constexpr float ABSOLUTE_CENTS_ZERO_HZ = 8.17579891564f;  // the frequency of 0 absolute cents
constexpr float FULL_SCALE = 268435456.0f;  // 2^28: a 16-bit full-scale sample in the block
constexpr float SAMPLE_SCALE = 1.0f / 32768.0f;
constexpr float PAN_STEPS = 128.0f;           // of a pan controller, over the pan range
constexpr float FONT_ATTENUATION_SHARE = 0.4f;  // of a zone's initialAttenuation
constexpr float FILTER_TOP = 0.45f;           // highest cutoff, as a fraction of the output rate
constexpr double STEP_LIMIT = 1024.0;         // fastest playback, in sample frames per output frame
constexpr double FIXED_ONE = 4294967296.0;    // 2^32: one frame in 32.32 positions
constexpr float HALF_PI = 1.57079632679f;
constexpr float LOG2_10 = 3.32192809489f;
constexpr float NOT_YET = __builtin_nanf("");  // equal to nothing: the first control period computes

// The volume envelope's amplitude times that of `attenuation_cb`: 0..1. Past
// the attack both are centibels, so one power gives the product; it is kept
// for the next control period, which in the sustain usually asks the same.
float envelope_gain(FontVoice* v, float attenuation_cb) {
  const FontEnvelope& e = v->time.vol_env;
  switch (e.stage) {
    case ENV_DELAY:
    case ENV_FINISHED: return 0.0f;
    case ENV_ATTACK: return e.value * centibels_to_amplitude(attenuation_cb);
    default: {
      const float cb = e.value + attenuation_cb;
      if (cb != v->last_gain_cb) {
        v->last_gain_cb = cb;
        v->last_gain = centibels_to_amplitude(cb);
      }
      return v->last_gain;
    }
  }
}

// ---- Parameters ----

// What a font's NRPNs add to the generators, as a modulator's output adds.
void add_nrpn_offsets(float* g, const FontSources& s) {
  if (!s.generator_offset) return;
  for (int i = 0; i < GEN_COUNT; i++)
    if (s.generator_offset[i] != 0) g[i] += float(s.generator_offset[i] * font_nrpn_scale(i));
}

// An NRPN's offset of a sample point, in frames, as it stands at the note-on.
int64_t nrpn_frames(const FontSources& s, int fine, int coarse) {
  if (!s.generator_offset) return 0;
  return int64_t(s.generator_offset[fine]) * font_nrpn_scale(fine) +
         32768 * int64_t(s.generator_offset[coarse]) * font_nrpn_scale(coarse);
}

void compute_params(FontVoice* v, const FontSources& channel) {
  FontSources s = channel;
  if (v->gen[GEN_KEYNUM] >= 0) s.key = v->gen[GEN_KEYNUM] & 127;
  if (v->gen[GEN_VELOCITY] >= 0) s.velocity = v->gen[GEN_VELOCITY] & 127;
  float g[GEN_COUNT];
  for (int i = 0; i < GEN_COUNT; i++) g[i] = float(v->gen[i]);
  add_nrpn_offsets(g, s);
  font_apply_modulators(v->mods, v->mod_count, s, g);

  const int root = v->gen[GEN_OVERRIDING_ROOT_KEY] >= 0 ? v->gen[GEN_OVERRIDING_ROOT_KEY] & 127
                                                        : v->sample->original_key;
  FontVoiceParams& p = v->params;
  p.pitch_cents = float(s.key - root) * clampf(g[GEN_SCALE_TUNING], 0.0f, 1200.0f) +
                  clampf(g[GEN_COARSE_TUNE], -120.0f, 120.0f) * 100.0f +
                  clampf(g[GEN_FINE_TUNE], -99.0f, 99.0f) + float(v->sample->correction) +
                  g[GEN_INITIAL_PITCH];
  if (s.key_cents != 0.0f || s.tune_cents != 0.0f)  // a tuning: what it adds to the key's pitch
    p.pitch_cents += s.key_cents * clampf(g[GEN_SCALE_TUNING], 0.0f, 1200.0f) / 100.0f + s.tune_cents;
  p.filter_cents = clampf(g[GEN_FILTER_FC], 1500.0f, 13500.0f);
  p.filter_q_cb = clampf(g[GEN_FILTER_Q], 0.0f, 960.0f);
  // Fonts are voiced for the hardware the format comes from, which applied 0.4
  // of the zones' initial attenuation; the modulators' share counts in full.
  const float modulated = g[GEN_ATTENUATION] - float(v->gen[GEN_ATTENUATION]);
  p.attenuation_cb = clampf(FONT_ATTENUATION_SHARE * float(v->gen[GEN_ATTENUATION]) + modulated, 0.0f, 1440.0f);
  p.pan = clampf(g[GEN_PAN], -500.0f, 500.0f);
  p.mod_lfo_to_pitch = clampf(g[GEN_MOD_LFO_TO_PITCH], -12000.0f, 12000.0f);
  p.vib_lfo_to_pitch = clampf(g[GEN_VIB_LFO_TO_PITCH], -12000.0f, 12000.0f);
  p.mod_env_to_pitch = clampf(g[GEN_MOD_ENV_TO_PITCH], -12000.0f, 12000.0f);
  p.mod_lfo_to_filter = clampf(g[GEN_MOD_LFO_TO_FILTER_FC], -12000.0f, 12000.0f);
  p.mod_env_to_filter = clampf(g[GEN_MOD_ENV_TO_FILTER_FC], -12000.0f, 12000.0f);
  p.mod_lfo_to_volume = clampf(g[GEN_MOD_LFO_TO_VOLUME], -960.0f, 960.0f);
  p.reverb_send = clampf(g[GEN_REVERB_SEND], 0.0f, 1000.0f) * 0.001f;  // tenths of a percent
  p.chorus_send = clampf(g[GEN_CHORUS_SEND], 0.0f, 1000.0f) * 0.001f;

  // Constant power, both sides at -3 dB in the centre. The pan range spans
  // the 128 steps of a pan controller and a voice sits in the middle of its
  // step, so the ends stop half a step short of silence: the far side of a
  // voice panned fully to one side is 44 dB down, as on hardware.
  // The voice moves there over its next control period (set_pan_ramp).
  const float angle = ((p.pan + 500.0f) * (PAN_STEPS - 1.0f) / 1000.0f + 0.5f) / PAN_STEPS * HALF_PI;
  v->pan_to_left = std::cos(angle);
  v->pan_to_right = std::sin(angle);
  // Master balance turns the far side down, linearly, and leaves the near side as it is.
  if (s.balance > 0.0f) v->pan_to_left *= 1.0f - clampf(s.balance, 0.0f, 1.0f);
  if (s.balance < 0.0f) v->pan_to_right *= 1.0f + clampf(s.balance, -1.0f, 0.0f);
}

// At a control period's start: a ramp that ran ends where it was to, and a
// pan the modulators moved ramps there over this period, so that a pan or
// balance change makes no step in the sound.
void set_pan_ramp(FontVoice* v) {
  if (v->pan_step_left != 0.0f || v->pan_step_right != 0.0f) {
    v->pan_left = v->pan_end_left;
    v->pan_right = v->pan_end_right;
    v->pan_step_left = v->pan_step_right = 0.0f;
  }
  if (v->pan_to_left == v->pan_left && v->pan_to_right == v->pan_right) return;
  v->pan_end_left = v->pan_to_left;
  v->pan_end_right = v->pan_to_right;
  v->pan_step_left = (v->pan_to_left - v->pan_left) / float(v->period);
  v->pan_step_right = (v->pan_to_right - v->pan_right) / float(v->period);
}

// The pan moved on by a run's frames while it ramps.
void advance_pan(FontVoice* v, int32_t frames) {
  if (v->pan_step_left == 0.0f && v->pan_step_right == 0.0f) return;
  v->pan_left += v->pan_step_left * float(frames);
  v->pan_right += v->pan_step_right * float(frames);
}

void set_step(FontVoice* v, float cents) {
  if (cents == v->last_pitch_cents) return;
  v->last_pitch_cents = cents;
  double ratio = double(std::exp2(cents / 1200.0f)) * double(v->rate_ratio);
  if (!(ratio < STEP_LIMIT)) ratio = STEP_LIMIT;
  uint64_t step = uint64_t(ratio * FIXED_ONE);
  v->step = step > 0 ? step : 1;
}

void set_filter(FontVoice* v, float cents, float q_cb) {
  if (cents == v->last_filter_cents && q_cb == v->last_filter_q) return;
  v->last_filter_cents = cents;
  v->last_filter_q = q_cb;
  float hertz = cents_to_hertz(cents);
  const float top = FILTER_TOP * v->output_rate;
  if (hertz >= top && q_cb <= 0.0f && !v->filter_on) return;  // wide open: no filter at all
  v->filter_on = true;
  if (hertz > top) hertz = top;
  // The blocks are worked out when a voice renders alone (filter_blocks).
  v->filter_hertz = hertz;
  v->filter_blocks_ready = false;
  font_lowpass_coefficients(&v->filter, hertz, q_cb, v->output_rate);
}

// The voice's filter taken alone, in blocks.
void filter_alone(FontVoice* v, float* buf, int32_t n, const VoiceKernels& kernels) {
  if (!v->filter_on) return;
  if (!v->filter_blocks_ready) {
    font_lowpass(&v->filter, v->filter_hertz, v->last_filter_q, v->output_rate);
    v->filter_blocks_ready = true;
  }
  kernels.font_filter(&v->filter, &v->filter_state, buf, n);
}

// The gain to reach at the end of the current period, and the step per frame toward it.
void set_gain_ramp(FontVoice* v) {
  const FontVoiceParams& p = v->params;
  const float attenuation = p.attenuation_cb - lfo_value(v->time.mod_lfo) * p.mod_lfo_to_volume;
  v->gain_target = envelope_gain(v, attenuation);
  // A whole period divides by a power of two: the reciprocal's product is the same float.
  static_assert((FONT_CONTROL_FRAMES & (FONT_CONTROL_FRAMES - 1)) == 0, "a power of two");
  static_assert(FONT_STEADY_FRAMES == 2 * FONT_CONTROL_FRAMES, "a power of two too");
  const float change = v->gain_target - v->gain;
  v->gain_step = v->period == FONT_CONTROL_FRAMES   ? change * (1.0f / float(FONT_CONTROL_FRAMES))
                 : v->period == FONT_STEADY_FRAMES ? change * (1.0f / float(FONT_STEADY_FRAMES))
                                                   : change / float(v->period);
}

// Portamento's offset moved toward 0 by a period's frames (it reaches 0 exactly).
void advance_glide(FontVoice* v, int32_t frames) {
  const float move = v->glide_step * float(frames);
  if (std::fabs(v->glide_cents) <= move) {
    v->glide_cents = 0.0f;
  } else {
    v->glide_cents += v->glide_cents > 0.0f ? -move : move;
  }
}

// Pitch and cutoff for this control period; the gain to reach at its end.
// Returns 1 when the volume envelope has ended.
int control_update(FontVoice* v) {
  if (v->time.vol_env.stage == ENV_FINISHED) return 1;
  const FontVoiceParams& p = v->params;
  const float mod_env = v->time.mod_env.value;
  const float mod_lfo = lfo_value(v->time.mod_lfo);
  const float vib_lfo = lfo_value(v->time.vib_lfo);

  set_step(v, p.pitch_cents + mod_env * p.mod_env_to_pitch + mod_lfo * p.mod_lfo_to_pitch +
                  vib_lfo * p.vib_lfo_to_pitch + v->glide_cents);
  set_filter(v, p.filter_cents + mod_env * p.mod_env_to_filter + mod_lfo * p.mod_lfo_to_filter,
             p.filter_q_cb);

  v->period = v->next_period;
  if (v->glide_cents != 0.0f) advance_glide(v, v->period);
  if (v->period == FONT_STEADY_FRAMES) v->period_start = v->time;
  v->clock += uint32_t(v->period);
  advance_timeline(&v->time, v->period);
  set_gain_ramp(v);
  set_pan_ramp(v);
  v->control_left = v->period;
  // Steady periods start on their own grid, so that steady voices step together.
  const bool steady = v->time.vol_env.stage >= ENV_DECAY && v->time.mod_env.stage >= ENV_DECAY;
  v->next_period = steady && v->clock % FONT_STEADY_FRAMES == 0 ? FONT_STEADY_FRAMES : FONT_CONTROL_FRAMES;
  return 0;
}

// In the first half of a steady period, ends it at its half: the timeline
// taken back to the period's start and on by half, the gain ramping on as it
// did. A release or a new controller value then takes effect at the half.
void end_steady_period_at_half(FontVoice* v) {
  if (v->period != FONT_STEADY_FRAMES || v->control_left <= FONT_CONTROL_FRAMES) return;
  v->time = v->period_start;
  advance_timeline(&v->time, FONT_CONTROL_FRAMES);
  v->period = FONT_CONTROL_FRAMES;
  v->control_left -= FONT_CONTROL_FRAMES;
  v->clock -= uint32_t(FONT_CONTROL_FRAMES);
  v->next_period = FONT_CONTROL_FRAMES;
  // A pan ramp goes on as it did, and ends where it stands at the half.
  v->pan_end_left -= v->pan_step_left * float(FONT_CONTROL_FRAMES);
  v->pan_end_right -= v->pan_step_right * float(FONT_CONTROL_FRAMES);
}

// ---- Sample playback ----

// Asks for the samples a few control periods on to be brought into the cache:
// a voice streams its sample from memory, and the processor's own prefetching
// loses track of that many streams at once.
constexpr int PREFETCH_PERIODS = 4;
constexpr int PREFETCH_LINES = 4;       // at most, per period
constexpr int CACHE_LINE_SAMPLES = 32;  // 64-byte lines

void prefetch_ahead(const int16_t* d, int32_t readable, uint64_t pos, uint64_t step) {
  const uint64_t from = (pos + PREFETCH_PERIODS * FONT_CONTROL_FRAMES * step) >> 32;
  const uint64_t to = from + ((FONT_CONTROL_FRAMES * step) >> 32);
  for (uint64_t i = from, line = 0; i <= to && i < uint64_t(readable) && line < PREFETCH_LINES;
       i += CACHE_LINE_SAMPLES, line++)
    __builtin_prefetch(d + i);
}

// Interpolates up to n frames of the sample into buf, in 16-bit units; fewer
// when the data ended. The kernel takes each run up to a loop or data end.
// One frame between the loop's last point and its first: what the loop
// plays, whatever the data holds after the loop (often the next sample's
// points or the guard's zeros, where a font lacks the standard's copies).
void interpolate_across_loop(const FontVoice* v, uint64_t pos, uint64_t step, float* out,
                             const VoiceKernels& kernels) {
  const int16_t pair[2] = {v->data[v->loop_end - 1], v->data[v->loop_start]};
  kernels.font_interpolate_run(pair, 2, pos - (uint64_t(v->loop_end - 1) << 32), step, out, 1);
}

// What the cubic and sinc kernels read around a frame's sample.
struct WideReach {
  int32_t before, after;
};

WideReach reach_of(uint8_t interpolation, const FontSincBand& band) {
  return interpolation == FONT_CUBIC ? WideReach{FONT_CUBIC_BEFORE, FONT_CUBIC_AFTER}
                                     : WideReach{band.before(), band.after()};
}

// The sample at index i as a frame at `at` hears it: while the voice loops,
// past the loop's end the loop again, and before its start (from a frame
// inside the loop) the loop's end; outside the data (and its guard) silence.
int16_t played_sample(const FontVoice* v, int64_t at, int64_t i, bool looping) {
  const int64_t start = v->loop_start, end = v->loop_end, length = end - start;
  if (looping && i >= end) i = start + (i - end) % length;
  if (looping && at >= start && i < start) i = end - 1 - (start - 1 - i) % length;
  return i >= 0 && i < v->readable ? v->data[i] : 0;
}

void wide_run(const FontVoice* v, const int16_t* d, uint64_t pos, uint64_t step, float* out, int32_t n,
              const FontSincBand& band, const VoiceKernels& kernels) {
  if (v->interpolation == FONT_CUBIC)
    kernels.font_cubic_run(d, pos, step, out, n);
  else
    kernels.font_sinc_run(d, band, pos, step, out, n);
}

// One frame whose taps reach outside the data or past the loop's end: its
// taps gathered into a window first, read by the same kernel.
void wide_edge_frame(const FontVoice* v, uint64_t pos, bool looping, float* out, const FontSincBand& band,
                     const VoiceKernels& kernels) {
  const WideReach r = reach_of(v->interpolation, band);
  int16_t window[FONT_SINC_MAX_TAPS] = {};
  const int64_t i = int64_t(pos >> 32);
  for (int32_t j = -r.before; j <= r.after; j++) window[r.before + j] = played_sample(v, i, i + j, looping);
  wide_run(v, window + r.before, uint32_t(pos), 0, out, 1, band, kernels);
}

// Whether the voice plays its loop now: always, or until its release.
bool voice_loops(const FontVoice* v) { return v->loop_mode == 1 || (v->loop_mode == 3 && !v->released); }

// A position at or past the loop's end, brought back into the loop; false
// (pos unchanged) when it is before the end.
bool wrap_into_loop(const FontVoice* v, uint64_t& pos) {
  if (pos < uint64_t(v->loop_end) << 32) return false;
  const uint64_t length = uint64_t(v->loop_end - v->loop_start) << 32;
  const uint64_t from = uint64_t(v->loop_start) << 32;
  pos = from + (pos - from) % length;
  return true;
}

// fetch for the cubic and sinc: runs whose every tap lies inside the data
// (and before the loop's end while it loops) go to the kernel as they are;
// the frames around the edges take their taps through wide_edge_frame.
int32_t fetch_wide(FontVoice* v, float* __restrict buf, int32_t n, const VoiceKernels& kernels) {
  uint64_t pos = v->pos;
  const uint64_t step = v->step;
  const FontSincBand band = v->interpolation == FONT_SINC ? font_sinc_band(step) : FontSincBand{nullptr, 0};
  const WideReach r = reach_of(v->interpolation, band);
  int32_t done = 0;
  while (done < n) {
    const bool looping = voice_loops(v);
    if (looping && wrap_into_loop(v, pos)) continue;
    const uint64_t boundary = uint64_t(looping ? v->loop_end : v->end) << 32;
    if (pos >= boundary) break;
    const int64_t i = int64_t(pos >> 32);
    const int64_t limit = looping ? int64_t(v->loop_end) : int64_t(v->readable);
    const int64_t first = looping && i >= int64_t(v->loop_start) ? int64_t(v->loop_start) : 0;
    if (i - r.before < first || i + r.after >= limit) {
      wide_edge_frame(v, pos, looping, buf + done++, band, kernels);
      pos += step;
      continue;
    }
    // Up to the boundary and while the last tap stays inside the limit.
    const uint64_t safe_end = std::min(boundary, uint64_t(limit - r.after) << 32);
    uint64_t run = uint64_t(n - done);
    if ((run - 1) * step >= safe_end - pos) run = (safe_end - pos + step - 1) / step;
    wide_run(v, v->data, pos, step, buf + done, int32_t(run), band, kernels);
    pos += run * step;
    done += int32_t(run);
  }
  v->pos = pos;
  prefetch_ahead(v->data, v->readable, pos, step);
  return done;
}

int32_t fetch(FontVoice* v, float* __restrict buf, int32_t n, const VoiceKernels& kernels) {
  if (v->interpolation != FONT_LINEAR) return fetch_wide(v, buf, n, kernels);
  const int32_t readable = v->readable;
  uint64_t pos = v->pos;
  const uint64_t step = v->step;
  int32_t done = 0;
  while (done < n) {
    const bool looping = voice_loops(v);
    if (looping && wrap_into_loop(v, pos)) continue;
    if (looping && pos >= uint64_t(v->loop_end - 1) << 32) {
      interpolate_across_loop(v, pos, step, buf + done++, kernels);
      pos += step;
      continue;
    }
    // A looping run stops before the loop's last point, which reads past it.
    const uint64_t boundary = uint64_t(looping ? v->loop_end - 1 : v->end) << 32;
    if (pos >= boundary) break;
    // The frames until the boundary, with a division only for a run that reaches it.
    uint64_t run = uint64_t(n - done);
    if ((run - 1) * step >= boundary - pos) run = (boundary - pos + step - 1) / step;
    kernels.font_interpolate_run(v->data, readable, pos, step, buf + done, int32_t(run));
    pos += run * step;
    done += int32_t(run);
  }
  v->pos = pos;
  prefetch_ahead(v->data, readable, pos, step);
  return done;
}

// Adds n frames with the gain ramping by gain_step per frame.
void mix(FontVoice* v, const float* buf, float* out, int32_t n, bool mono, float scale,
         const VoiceKernels& kernels) {
  const float g = v->gain;
  const float step = v->gain_step;
  if (mono)
    kernels.font_mix_mono(buf, out, n, g, step, scale * (v->pan_left + v->pan_right) * 0.70710678f);
  else
    kernels.font_mix_stereo(buf, out, n, g, step, scale * v->pan_left, scale * v->pan_right);
  const float end = g + step * float(n);
  v->gain = end < 0.0f ? 0.0f : end;
  advance_pan(v, n);
}

// The voice's fields that a control period reads, up to the filter's
// coefficients, which its samples' streaming may have pushed out of the cache.
void prefetch_voice(const FontVoice* v) {
  const char* p = reinterpret_cast<const char*>(v);
  for (size_t line = 0; line < offsetof(FontVoice, filter.input); line += 64) __builtin_prefetch(p + line);
}

// A lane's filter and gains for the next run: the voice's own filter, or one
// that passes the input through when it has none. Voice i has lane i % 16 of set i / 16.
void set_lane(FontLanes* sets, int voice, const FontVoice* v, float scale) {
  FontLanes* lanes = &sets[voice / FONT_LANES];
  const int lane = voice % FONT_LANES;
  if (v->filter_on) {
    const FontFilterBlock& f = v->filter;
    lanes->b0[lane] = f.b0;
    lanes->b1[lane] = f.b1;
    lanes->b2[lane] = f.b2;
    lanes->a2[lane] = f.a2;
    lanes->e[lane] = f.e;
  } else {
    lanes->b0[lane] = 1.0f;
    lanes->b1[lane] = lanes->b2[lane] = lanes->a2[lane] = 0.0f;
    lanes->e[lane] = -1.0f;
  }
  const float left = scale * v->pan_left, right = scale * v->pan_right;
  lanes->left[lane] = v->gain * left;
  lanes->right[lane] = v->gain * right;
  if (v->pan_step_left == 0.0f && v->pan_step_right == 0.0f) {
    lanes->left_step[lane] = v->gain_step * left;
    lanes->right_step[lane] = v->gain_step * right;
    return;
  }
  // Gain and pan ramping together: the product's slope at the run's start.
  lanes->left_step[lane] = v->gain_step * left + v->gain * scale * v->pan_step_left;
  lanes->right_step[lane] = v->gain_step * right + v->gain * scale * v->pan_step_right;
}

void silence_lane(FontLanes* sets, int voice) {
  FontLanes* lanes = &sets[voice / FONT_LANES];
  const int lane = voice % FONT_LANES;
  lanes->left[lane] = lanes->left_step[lane] = lanes->right[lane] = lanes->right_step[lane] = 0.0f;
}

// The filter's state between a voice and its lane: the lane takes the
// outputs as level and step.
void state_to_lane(FontLanes* sets, int voice, const FontFilterState& s) {
  FontLanes* lanes = &sets[voice / FONT_LANES];
  const int lane = voice % FONT_LANES;
  lanes->x1[lane] = s.x1;
  lanes->x2[lane] = s.x2;
  lanes->level[lane] = s.y1;
  lanes->step[lane] = s.y1 - s.y2;
}

FontFilterState state_from_lane(const FontLanes* sets, int voice) {
  const FontLanes& lanes = sets[voice / FONT_LANES];
  const int lane = voice % FONT_LANES;
  const float level = lanes.level[lane];
  return FontFilterState{lanes.x1[lane], lanes.x2[lane], level, level - lanes.step[lane]};
}

// Fills the lanes' rows with the next n frames of their voices, sets their
// filters and gains and moves the voices on by the n frames. A voice whose
// data ends has the rest of its row silent and goes on the `ending` list.
// Returns false when no voice is left to render.
bool fetch_lanes(FontVoice* const* voices, int voice_count, const bool* ended, int32_t n, float scale,
                 float (*rows)[FONT_STEADY_FRAMES], FontLanes* lanes, int* ending, int* ending_count,
                 const VoiceKernels& kernels) {
  bool any = false;
  *ending_count = 0;
  for (int i = 0; i < voice_count; i++) {
    if (ended[i]) continue;
    FontVoice* v = voices[i];
    const int32_t got = fetch(v, rows[i], n, kernels);
    if (got < n) ending[(*ending_count)++] = i;
    // The kernel reads whole vectors: silence up to the next one's end, and
    // for a voice that ends, to the row's end (later runs read its row too).
    const int32_t read = got < n ? FONT_STEADY_FRAMES : (n + FONT_LANES - 1) / FONT_LANES * FONT_LANES;
    if (got < read) std::memset(rows[i] + got, 0, sizeof(float) * size_t(read - got));
    set_lane(lanes, i, v, scale);
    const float end = v->gain + v->gain_step * float(n);
    v->gain = end < 0.0f ? 0.0f : end;
    advance_pan(v, n);
    v->control_left -= n;
    any = true;
  }
  return any;
}

// The send buses in use, in the lanes' order, and each one's part of a voice.
struct LaneSends {
  float* bus[FONT_SEND_BUSES];
  float gain[FONT_SEND_BUSES];
  bool reverb[FONT_SEND_BUSES];  // the bus takes the voice's reverb send (else its chorus send)
  int count;
};

LaneSends lane_sends(const FontSends* sends) {
  LaneSends s{};
  if (!sends) return s;
  if (sends->reverb) {
    s.bus[s.count] = sends->reverb, s.gain[s.count] = sends->reverb_gain, s.reverb[s.count] = true;
    s.count++;
  }
  if (sends->chorus) {
    s.bus[s.count] = sends->chorus, s.gain[s.count] = sends->chorus_gain, s.reverb[s.count] = false;
    s.count++;
  }
  return s;
}

void set_lane_sends(FontLanes* sets, int voice, const FontVoice* v, const LaneSends& sends) {
  FontLanes* lanes = &sets[voice / FONT_LANES];
  const int lane = voice % FONT_LANES;
  for (int b = 0; b < sends.count; b++)
    lanes->send[b][lane] = (sends.reverb[b] ? v->params.reverb_send : v->params.chorus_send) * sends.gain[b];
}

void render_side_by_side(FontVoice* const* voices, int voice_count, float* out, const FontSends* to,
                         int32_t count, float gain, bool* ended) {
  // Rows of one control period, read in whole vectors: the lanes no voice
  // takes are silent, the others are filled run by run (fetch_lanes).
  alignas(64) float rows[FONT_MAX_TOGETHER][FONT_STEADY_FRAMES];
  static_assert(FONT_CONTROL_FRAMES % FONT_LANES == 0, "rows of whole vectors");
  if (voice_count > FONT_MAX_TOGETHER) voice_count = FONT_MAX_TOGETHER;
  const int sets = (voice_count + FONT_LANES - 1) / FONT_LANES;
  // The rows of lanes no voice takes are read too, and must hold numbers:
  // silence. A voice's row is written up to the next whole vector as it is
  // filled (fetch_lanes), or silenced when the voice ends.
  std::memset(rows[voice_count], 0, sizeof rows[0] * size_t(sets * FONT_LANES - voice_count));
  FontLanes lanes[FONT_MAX_TOGETHER / FONT_LANES];
  std::memset(lanes, 0, sizeof lanes[0] * size_t(sets));
  const VoiceKernels& kernels = voice_kernels();
  const float scale = FULL_SCALE * FONT_GAIN * SAMPLE_SCALE * gain;
  const LaneSends sends = lane_sends(to);
  for (int i = 0; i < voice_count; i++) {
    ended[i] = false;
    state_to_lane(lanes, i, voices[i]->filter_state);
    set_lane_sends(lanes, i, voices[i], sends);
  }
  int32_t done = 0;
  while (done < count) {
    // Up to the first control step of any voice (with aligned voices, of all).
    int32_t n = count - done;
    for (int i = 0; i < voice_count; i++) {
      if (i + 2 < voice_count) prefetch_voice(voices[i + 2]);
      if (ended[i]) continue;
      FontVoice* v = voices[i];
      if (v->control_left == 0 && control_update(v)) {
        // Its row may not have been written in this call; the kernel still reads it.
        ended[i] = true;
        silence_lane(lanes, i);
        std::memset(rows[i], 0, sizeof rows[i]);
        continue;
      }
      if (v->control_left < n) n = v->control_left;
    }
    int ending[FONT_MAX_TOGETHER], ending_count;
    if (!fetch_lanes(voices, voice_count, ended, n, scale, rows, lanes, ending, &ending_count, kernels))
      break;
    if (sends.count == 0) {
      kernels.font_lanes_render(lanes, sets, rows[0], FONT_STEADY_FRAMES, out + 2 * done, n);
    } else {
      float* at[FONT_SEND_BUSES];
      for (int b = 0; b < sends.count; b++) at[b] = sends.bus[b] + 2 * done;
      kernels.font_lanes_send(lanes, sets, rows[0], FONT_STEADY_FRAMES, out + 2 * done, at, sends.count, n);
    }
    for (int e = 0; e < ending_count; e++) {
      ended[ending[e]] = true;
      silence_lane(lanes, ending[e]);
    }
    done += n;
  }
  for (int i = 0; i < voice_count; i++) voices[i]->filter_state = state_from_lane(lanes, i);
}

}  // namespace

void font_voices_render(FontVoice* const* voices, int voice_count, float* out, int32_t count, float gain,
                        bool* ended) {
  render_side_by_side(voices, voice_count, out, nullptr, count, gain, ended);
}

void font_voices_render_sending(FontVoice* const* voices, int voice_count, float* out, const FontSends& sends,
                                int32_t count, float gain, bool* ended) {
  render_side_by_side(voices, voice_count, out, &sends, count, gain, ended);
}

void font_bus_to_block(float* bus, int32_t* out, int32_t values) {
  voice_kernels().font_bus_to_block(bus, out, values);
}

float timecents_to_seconds(float timecents) { return std::exp2(timecents / 1200.0f); }
float cents_to_hertz(float cents) { return ABSOLUTE_CENTS_ZERO_HZ * std::exp2(cents / 1200.0f); }
// 10^(-cb/200) as a power of two, which the library computes several times faster.
float centibels_to_amplitude(float cb) { return std::exp2(cb * (-LOG2_10 / 200.0f)); }

int font_voice_start(FontVoice* v, const SoundFont* font, const SfPreset* preset,
                     const FontZonePair& pair, const FontSources& sources, int32_t output_rate) {
  if (pair.sample < 0 || size_t(pair.sample) >= font->samples.size()) return -1;
  const SfSample* sample = &font->samples[size_t(pair.sample)];
  if (!sample->data || sample->frames < 2 || sample->rate == 0 || output_rate <= 0) return -1;
  std::memset(v, 0, sizeof *v);
  v->sample = sample;
  v->data = sample->data;
  v->readable = int32_t(sample->frames) + SF_GUARD_FRAMES;
  v->key = uint8_t(sources.key & 127);
  v->velocity = uint8_t(sources.velocity & 127);
  v->output_rate = float(output_rate);
  v->rate_ratio = float(sample->rate) / float(output_rate);
  font_sum_generators(font, preset, pair, v->gen);
  v->mod_count = font_gather_modulators(font, preset, pair, v->mods, FONT_MAX_MODULATORS);
  v->reads = font_sources_read(v->mods, v->mod_count);
  v->exclusive_class = v->gen[GEN_EXCLUSIVE_CLASS];

  // What the modulators make of the generators at the note-on: envelope
  // times and LFO rates are taken from it once. The sample's points are the
  // generators' own and the channel's NRPN offsets, as synthesizers play them
  // (a font's modulator of a sample offset changes nothing).
  FontSources s = sources;
  if (v->gen[GEN_KEYNUM] >= 0) s.key = v->gen[GEN_KEYNUM] & 127;
  if (v->gen[GEN_VELOCITY] >= 0) s.velocity = v->gen[GEN_VELOCITY] & 127;
  float g[GEN_COUNT];
  for (int i = 0; i < GEN_COUNT; i++) g[i] = float(v->gen[i]);
  add_nrpn_offsets(g, s);
  font_apply_modulators(v->mods, v->mod_count, s, g);

  // Offsets move the sample's points; every point stays inside its data.
  const int64_t frames = sample->frames;
  auto offset = [&](int fine, int coarse) {
    return int64_t(v->gen[fine]) + 32768 * int64_t(v->gen[coarse]) + nrpn_frames(s, fine, coarse);
  };
  auto inside = [](int64_t x, int64_t low, int64_t high) { return x < low ? low : x > high ? high : x; };
  const int64_t start = inside(offset(GEN_START_OFFSET, GEN_START_COARSE_OFFSET), 0, frames - 1);
  const int64_t end = inside(frames + offset(GEN_END_OFFSET, GEN_END_COARSE_OFFSET), start + 1, frames);
  const int64_t loop_start = inside(
      sample->loop_start + offset(GEN_LOOP_START_OFFSET, GEN_LOOP_START_COARSE_OFFSET), start, end);
  const int64_t loop_end = inside(
      sample->loop_end + offset(GEN_LOOP_END_OFFSET, GEN_LOOP_END_COARSE_OFFSET), start, end);
  v->start = uint32_t(start);
  v->end = uint32_t(end);
  v->loop_start = uint32_t(loop_start);
  v->loop_end = uint32_t(loop_end);
  const int mode = v->gen[GEN_SAMPLE_MODES] & 3;
  v->loop_mode = uint8_t(mode == 2 || loop_end - loop_start < 2 ? 0 : mode);
  v->pos = uint64_t(start) << 32;

  compute_params(v, sources);
  v->pan_left = v->pan_to_left;  // a voice starts where it is panned
  v->pan_right = v->pan_to_right;

  const float rate = float(output_rate);
  setup_envelope(&v->time.vol_env, g, GEN_VOL_ENV_DELAY, s.key, rate, true);
  setup_envelope(&v->time.mod_env, g, GEN_MOD_ENV_DELAY, s.key, rate, false);
  setup_lfo(&v->time.mod_lfo, g[GEN_MOD_LFO_DELAY], g[GEN_MOD_LFO_FREQ], rate);
  setup_lfo(&v->time.vib_lfo, g[GEN_VIB_LFO_DELAY], g[GEN_VIB_LFO_FREQ], rate);

  v->last_filter_cents = -1.0f;
  v->last_pitch_cents = NOT_YET;
  v->last_gain_cb = NOT_YET;
  v->control_left = 0;
  v->next_period = FONT_CONTROL_FRAMES;
  return 0;
}

void font_voice_align(FontVoice* v, int64_t frame) {
  v->next_period = FONT_CONTROL_FRAMES - int32_t(frame % FONT_CONTROL_FRAMES);
  v->clock = uint32_t(frame);
}

void font_voice_update(FontVoice* v, const FontSources& sources) {
  end_steady_period_at_half(v);
  compute_params(v, sources);
}

void font_voice_glide(FontVoice* v, float from_cents, float cents_per_frame) {
  v->glide_cents = from_cents;
  v->glide_step = cents_per_frame > 0.0f ? cents_per_frame : 0.0f;
  if (v->glide_step == 0.0f) v->glide_cents = 0.0f;  // no time: there at once
}

void font_voice_release(FontVoice* v) {
  v->released = true;
  end_steady_period_at_half(v);
  release_envelope(&v->time.vol_env, true);
  release_envelope(&v->time.mod_env, false);
}

int font_voice_render(FontVoice* v, float* out, int32_t count, bool mono, float gain) {
  float buf[FONT_STEADY_FRAMES];
  const VoiceKernels& kernels = voice_kernels();
  const float scale = FULL_SCALE * FONT_GAIN * SAMPLE_SCALE * gain;
  const int stride = mono ? 1 : 2;
  while (count > 0) {
    if (v->control_left == 0 && control_update(v)) return 1;
    const int32_t n = count < v->control_left ? count : v->control_left;
    const int32_t got = fetch(v, buf, n, kernels);
    filter_alone(v, buf, got, kernels);
    mix(v, buf, out, got, mono, scale, kernels);
    if (got < n) return 1;
    v->control_left -= n;
    count -= n;
    out += n * stride;
  }
  return 0;
}

void font_voice_fade_out(FontVoice* v, float* out, int32_t count, bool mono, float gain) {
  float buf[FONT_CONTROL_FRAMES];
  if (count > FONT_CONTROL_FRAMES) count = FONT_CONTROL_FRAMES;
  if (count <= 0) return;
  v->gain_step = -v->gain / float(count);
  const VoiceKernels& kernels = voice_kernels();
  const int32_t got = fetch(v, buf, count, kernels);
  filter_alone(v, buf, got, kernels);
  mix(v, buf, out, got, mono, FULL_SCALE * FONT_GAIN * SAMPLE_SCALE * gain, kernels);
  v->gain = 0.0f;
}

int32_t font_voice_level(const FontVoice* v) {
  const float side = v->pan_left > v->pan_right ? v->pan_left : v->pan_right;
  const float level = v->gain * side * 8191.0f;
  return level >= 8191.0f ? 8191 : level > 0.0f ? int32_t(level) : 0;
}
