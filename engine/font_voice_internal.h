// Inside the font voice: the envelopes, the LFOs and the filter's design,
// each in a file of its own (font_envelope.cpp, font_lfo.cpp,
// font_filter.cpp), and the voice's playback that uses them (font_voice.cpp).
// Threads and rules as in font_voice.h.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/font_voice.h"

// Generator ranges of the standard (8.1.3) that the voice relies on.
inline float clampf(float x, float low, float high) { return x < low ? low : x > high ? high : x; }

// ---- Envelopes (font_envelope.cpp) ----

// An envelope from the six timed generators from `first` (delay, attack, hold,
// decay, sustain, release, then key-to-hold and key-to-decay) of the summed
// and modulated generators g, for the key, at the output rate.
void setup_envelope(FontEnvelope* e, const float* g, int first, int key, float rate, bool volume);
// Moves the envelope on by n frames, stage to stage.
void advance_envelope(FontEnvelope* e, int32_t n, bool volume);
// Enters the release stage from wherever the envelope is.
void release_envelope(FontEnvelope* e, bool volume);
// The envelopes and LFOs moved on by `frames`.
void advance_timeline(FontTimeline* t, int32_t frames);

// ---- LFOs (font_lfo.cpp) ----

void setup_lfo(FontLfo* lfo, float delay_timecents, float frequency_cents, float rate);

// A triangle from 0 up to 1, down to -1 and back to 0 over one period.
inline float lfo_value(const FontLfo& lfo) {
  if (lfo.delay > 0) return 0.0f;
  const float p = lfo.phase;
  if (p < 0.25f) return 4.0f * p;
  if (p < 0.75f) return 2.0f - 4.0f * p;
  return 4.0f * p - 4.0f;
}

inline void advance_lfo(FontLfo* lfo, int32_t n) {
  if (lfo->delay > 0) {
    const int32_t take = n < lfo->delay ? n : lfo->delay;
    lfo->delay -= take;
    n -= take;
  }
  lfo->phase += float(n) * lfo->step;
  if (lfo->phase >= 1.0f) lfo->phase -= std::floor(lfo->phase);
}


// ---- The filter's design (font_filter.cpp) ----

// The low-pass's coefficients alone, for a voice rendered side by side with
// others (its blocks, for one rendered alone, come from font_lowpass).
void font_lowpass_coefficients(FontFilterBlock* filter, float hertz, float q_cb, float rate);
