// The chorus: one delay line read by three voices whose delays swing about a
// centre at one rate, a third of a period apart (left, right, and both
// sides at half level). The first voice can feed back into the line (the
// feedback chorus and the flanger). The input's bass is kept out by a
// high-pass, so that a bass note does not beat against its own copies.
#include <cmath>

#include "engine/effects.h"

namespace {

constexpr float PI = 3.14159265358979f;
constexpr float BASS_CUTOFF = 250.0f;  // Hz: the input's high-pass
constexpr float CENTRE_SHARE = 0.5f;   // the third voice's level on each side

float clampf(float x, float lo, float hi) { return x < lo ? lo : x > hi ? hi : x; }

constexpr float FLUSH_OFFSET = 1e-18f;
inline float flushed(float x) { return (x + FLUSH_OFFSET) - FLUSH_OFFSET; }
inline float larger(float a, float b) { return a > b ? a : b; }  // std::fmax is a call

// -1..1 over a phase of 0..1: a sine by two parabolas (within 0.1 %), or a triangle.
inline float wave(float phase, bool triangle) {
  if (triangle) return 4.0f * std::fabs(phase - 0.5f) - 1.0f;
  const float x = 2.0f * phase - 1.0f;               // -1..1
  const float y = -4.0f * x * (1.0f - std::fabs(x));  // sin(pi (x + 1))
  return 0.225f * (y * std::fabs(y) - y) + y;
}

inline float wrapped(float phase) { return phase >= 1.0f ? phase - 1.0f : phase; }

inline float read_line(const float* line, int32_t write, float delay) {
  constexpr int32_t mask = CHORUS_LINE_SIZE - 1;
  const int32_t whole = int32_t(delay);
  const float frac = delay - float(whole);
  const float a = line[(write - whole) & mask];
  const float b = line[(write - whole - 1) & mask];
  return a + frac * (b - a);
}

bool is_silent(const float* values, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    if (!(values[i] < EFFECTS_SILENT && values[i] > -EFFECTS_SILENT)) return false;
  return true;
}

}  // namespace

void chorus_set(ChorusState* c, const ChorusSettings& settings) {
  c->settings = settings;
  c->settings.feedback = clampf(settings.feedback, 0.0f, 0.95f);
  c->settings.voices = settings.voices < 1 ? 1 : settings.voices > CHORUS_VOICES ? CHORUS_VOICES : settings.voices;
  const float rate = float(c->rate);
  c->phase_step = clampf(settings.rate, 0.0f, 20.0f) / rate;
  const float limit = float(CHORUS_LINE_SIZE) - 4.0f;
  c->swing = clampf(0.5f * settings.depth * rate, 0.0f, 0.5f * limit - 2.0f);
  c->centre = clampf(settings.delay * rate, c->swing + 2.0f, limit - c->swing);
  c->highpass_coef = std::exp(-2.0f * PI * BASS_CUTOFF / rate);
}

void chorus_clear(ChorusState* c) {
  // The modulation starts again at its phase 0: a song sounds the same
  // whatever played before it.
  c->phase = 0.0f;
  c->write = 0;
  if (c->idle) return;
  c->line.fill(0.0f);
  c->highpass_x = c->highpass_y = 0.0f;
  c->feedback_value = 0.0f;
  c->quiet_frames = 0;
  c->idle = true;
}

void chorus_init(ChorusState* c, int32_t rate, const ChorusSettings& settings) {
  c->rate = rate < 1000 ? 1000 : rate > EFFECTS_MAX_RATE ? EFFECTS_MAX_RATE : rate;
  c->write = 0;
  c->phase = 0.0f;
  c->return_gain = 0.0f;
  chorus_set(c, settings);
  c->idle = false;
  chorus_clear(c);
}

void chorus_set_level(ChorusState* c, int level) {
  level = level < 0 ? 0 : level > 127 ? 127 : level;
  c->return_gain = float(level) / 127.0f;
}

float chorus_delay_now(const ChorusState* c) {
  return c->centre + c->swing * wave(c->phase, c->settings.triangle);
}

void chorus_process(ChorusState* c, const float* in, float* out, float* to_reverb, int32_t frames) {
  const bool quiet_in = is_silent(in, 2 * frames);
  if (c->idle && quiet_in) return;
  c->idle = false;
  constexpr int32_t mask = CHORUS_LINE_SIZE - 1;
  float* line = c->line.data();
  const ChorusSettings& s = c->settings;
  const float gain = c->return_gain;
  const float send = to_reverb ? s.send_to_reverb : 0.0f;
  const int voices = s.voices;
  float peak = 0.0f;
  for (int32_t n = 0; n < frames; n++) {
    const float x = 0.5f * (in[2 * n] + in[2 * n + 1]);
    c->highpass_y = flushed(c->highpass_coef * (c->highpass_y + x - c->highpass_x));
    c->highpass_x = x;
    line[c->write] = c->highpass_y + s.feedback * c->feedback_value;
    float v[CHORUS_VOICES] = {};
    float phase = c->phase;
    for (int k = 0; k < voices; k++) {
      v[k] = read_line(line, c->write, c->centre + c->swing * wave(phase, s.triangle));
      phase = wrapped(phase + 1.0f / 3.0f);
    }
    c->feedback_value = flushed(v[0]);
    c->phase = wrapped(c->phase + c->phase_step);
    c->write = (c->write + 1) & mask;
    const float left = v[0] + CENTRE_SHARE * v[2];
    const float right = (voices > 1 ? v[1] : v[0]) + CENTRE_SHARE * v[2];
    out[2 * n] += gain * left;
    out[2 * n + 1] += gain * right;
    if (send != 0.0f) {
      to_reverb[2 * n] += send * gain * left;
      to_reverb[2 * n + 1] += send * gain * right;
    }
    peak = larger(peak, larger(std::fabs(left), std::fabs(right)));
  }
  c->quiet_frames = quiet_in && peak < EFFECTS_SILENT ? c->quiet_frames + frames : 0;
  const int32_t span = int32_t(c->centre + c->swing) + 2;
  // With feedback the line rings on: it must stay quiet a while longer.
  if (c->quiet_frames > span * (s.feedback > 0.0f ? 64 : 1)) chorus_clear(c);
}
