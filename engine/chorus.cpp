// The chorus: one delay line read by three voices whose delays swing about a
// centre at one rate, a third of a period apart (left, right, and both
// sides at half level). The first voice can feed back into the line (the
// feedback chorus and the flanger). The input's bass is kept out by a
// high-pass, so that a bass note does not beat against its own copies.
// It runs a chunk of CHORUS_CHUNK frames at a time (its output a chunk
// late), the voices in vector lanes (engine/chorus_voices_body.h).
#include <cmath>
#include <cstring>

#include "engine/effects.h"
#include "engine/voice_kernels.h"

#define CHORUS_VOICES_STEP chorus_voices4
#include "engine/chorus_voices_body.h"

namespace {

constexpr float PI = 3.14159265358979f;
constexpr float BASS_CUTOFF = 250.0f;  // Hz: the input's high-pass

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

// The line, a straight run about to be written past its end: its last
// line_kept values move to its start.
void move_back(ChorusState* c) {
  std::memmove(c->line.data(), c->line.data() + c->write - c->line_kept, sizeof(float) * size_t(c->line_kept));
  c->write = c->line_kept;
}

bool wide_lanes() {
  const char* set = voice_kernels().name;
  return std::strcmp(set, "avx2") == 0 || std::strcmp(set, "avx512") == 0;
}

float peak_of(const float* values, int32_t count) {
  const int32_t whole = count & ~3;
  float peak = effects_peak(values, whole);
  for (int32_t i = whole; i < count; i++) peak = larger(peak, std::fabs(values[i]));
  return peak;
}

// The input's high-pass over the chunk, four frames a step (the fourth
// frame's output from the one before the four, the three between off that
// path, as the reverb's low-pass).
void high_pass(ChorusState* c, float* __restrict high) {
  const float a = c->highpass_coef, a2 = a * a, a4 = a2 * a2;
  float x1 = c->highpass_x, y = c->highpass_y;
  for (int32_t k = 0; k < CHORUS_CHUNK; k += 4) {
    const float* x = c->pending_in + k;
    const float d0 = x[0] - x1, d1 = x[1] - x[0], d2 = x[2] - x[1], d3 = x[3] - x[2];
    const float y0 = a * (y + d0), y1 = a * (y0 + d1), y2 = a * (y1 + d2);
    const float y3 = a4 * y + ((a * d3 + a2 * d2) + a2 * (a * d1 + a2 * d0));
    high[k] = y0;
    high[k + 1] = y1;
    high[k + 2] = y2;
    high[k + 3] = y3;
    y = y3;
    x1 = x[3];
  }
  c->highpass_x = x1;
  c->highpass_y = flushed(y);
}

void process_chunk(ChorusState* c) {
  const float in_peak = c->pending_peak;
  c->pending_peak = 0.0f;
  if (c->idle && in_peak < EFFECTS_SILENT) return;  // idle, and the chunk took silence: nothing to play
  c->idle = false;
  if (c->write + CHORUS_CHUNK > CHORUS_LINE_SIZE) move_back(c);
  alignas(32) float high[CHORUS_CHUNK];
  high_pass(c, high);
  float start[CHORUS_VOICES], end[CHORUS_VOICES];
  const bool triangle = c->settings.triangle;
  const float later = float(CHORUS_CHUNK) * c->phase_step;
  for (int k = 0; k < CHORUS_VOICES; k++) {
    const float phase = wrapped(c->phase + float(k) / 3.0f);
    start[k] = c->centre + c->swing * wave(phase, triangle);
    end[k] = c->centre + c->swing * wave(wrapped(phase + later), triangle);
  }
  (wide_lanes() ? chorus_voices8 : chorus_voices4)(c, high, start, end);
  c->phase = wrapped(c->phase + later);
  c->write += CHORUS_CHUNK;
  const float peak = larger(peak_of(c->pending_left, CHORUS_CHUNK), peak_of(c->pending_right, CHORUS_CHUNK));
  c->quiet_frames = in_peak < EFFECTS_SILENT && peak < EFFECTS_SILENT ? c->quiet_frames + CHORUS_CHUNK : 0;
  const int32_t span = int32_t(c->centre + c->swing) + 2;
  // With feedback the line rings on: it must stay quiet a while longer.
  if (c->quiet_frames > span * (c->settings.feedback > 0.0f ? 64 : 1)) chorus_clear(c);
}

}  // namespace

void chorus_set(ChorusState* c, const ChorusSettings& settings) {
  c->settings = settings;
  c->settings.feedback = clampf(settings.feedback, 0.0f, 0.95f);
  c->settings.voices = settings.voices < 1 ? 1 : settings.voices > CHORUS_VOICES ? CHORUS_VOICES : settings.voices;
  const float rate = float(c->rate);
  c->phase_step = clampf(settings.rate, 0.0f, 20.0f) / rate;
  const float limit = float(c->line_kept) - 4.0f;
  const float shortest = float(CHORUS_CHUNK) + 2.0f;  // every sample a chunk reads was written before it
  c->swing = clampf(0.5f * settings.depth * rate, 0.0f, 0.5f * (limit - shortest));
  c->centre = clampf(settings.delay * rate, c->swing + shortest, limit - c->swing);
  c->highpass_coef = std::exp(-2.0f * PI * BASS_CUTOFF / rate);
}

void chorus_clear(ChorusState* c) {
  // The modulation starts again at its phase 0: a song sounds the same
  // whatever played before it.
  c->phase = 0.0f;
  c->fill = 0;
  if (c->idle) return;
  c->line.fill(0.0f);
  c->write = c->line_kept;
  std::memset(c->pending_in, 0, sizeof c->pending_in);
  c->pending_peak = 0.0f;
  std::memset(c->pending_left, 0, sizeof c->pending_left);
  std::memset(c->pending_right, 0, sizeof c->pending_right);
  c->highpass_x = c->highpass_y = 0.0f;
  c->feedback_value = 0.0f;
  c->quiet_frames = 0;
  c->idle = true;
}

void chorus_init(ChorusState* c, int32_t rate, const ChorusSettings& settings) {
  c->rate = rate < 1000 ? 1000 : rate > EFFECTS_MAX_RATE ? EFFECTS_MAX_RATE : rate;
  // The longest delay the GS parameters give (14 ms at the centre and a swing
  // of 20 ms each way), and a chunk's reach past it.
  const int32_t longest = int32_t(std::ceil(0.055f * float(c->rate))) + 2 * CHORUS_CHUNK;
  c->line_kept = longest < CHORUS_LINE_KEPT ? longest : CHORUS_LINE_KEPT;
  c->write = c->line_kept;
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
  return c->centre + c->swing * wave(wrapped(c->phase + float(c->fill) * c->phase_step), c->settings.triangle);
}

void chorus_process(ChorusState* c, const float* in, float* out, float* to_reverb, int32_t frames) {
  const float gain = c->return_gain;
  const float send = to_reverb ? c->settings.send_to_reverb * gain : 0.0f;
  for (int32_t at = 0; at < frames;) {
    const int32_t m = frames - at < CHORUS_CHUNK - c->fill ? frames - at : CHORUS_CHUNK - c->fill;
    c->pending_peak = larger(c->pending_peak, effects_take(in + 2 * at, c->pending_in + c->fill, m));
    effects_play(out + 2 * at, c->pending_left + c->fill, c->pending_right + c->fill, gain, m);
    if (send != 0.0f) effects_play(to_reverb + 2 * at, c->pending_left + c->fill, c->pending_right + c->fill, send, m);
    c->fill += m;
    at += m;
    if (c->fill == CHORUS_CHUNK) {
      c->fill = 0;
      process_chunk(c);
    }
  }
}

void chorus_skip(ChorusState* c, int32_t frames) {
  // The frames' places in the chunk hold silence (at most a chunk of them).
  for (int32_t k = 0; k < frames && k < CHORUS_CHUNK; k++) c->pending_in[(c->fill + k) % CHORUS_CHUNK] = 0.0f;
  c->fill = int32_t((int64_t(c->fill) + frames) % CHORUS_CHUNK);
}

bool chorus_silent(const ChorusState* c) { return c->idle && c->pending_peak < EFFECTS_SILENT; }
