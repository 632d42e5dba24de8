// The chorus's voices over a chunk, written once: included by chorus.cpp
// (baseline instructions) and effects_lanes_avx2.cpp (AVX2, whose gathers
// read the voices' samples) after each defines CHORUS_VOICES_STEP (the
// function's name). Plain loops over the chunk's frames, vectorised by the
// compiler; each value goes through the same operations in the same order
// in either, so both give the same floats.
#include <cstdint>

#include "engine/effects.h"

// high: the chunk's high-passed input; start, end: each voice's delay in
// samples at the chunk's first frame and one past its last (no less than a
// chunk and a sample, so every sample read was written before the chunk).
void CHORUS_VOICES_STEP(ChorusState* c, const float* high, const float* start, const float* end) {
  float* __restrict line = c->line.data() + c->write;
  float v[CHORUS_VOICES][CHORUS_CHUNK];
  const int voices = c->settings.voices;
  constexpr float PER_FRAME = 1.0f / float(CHORUS_CHUNK);
  for (int voice = 0; voice < voices; voice++) {
    const float from = start[voice], step = (end[voice] - start[voice]) * PER_FRAME;
    float* __restrict out = v[voice];
    for (int32_t k = 0; k < CHORUS_CHUNK; k++) {
      const float delay = from + float(k) * step;
      const int32_t whole = int32_t(delay);
      const float frac = delay - float(whole);
      const float a = line[k - whole], b = line[k - whole - 1];
      out[k] = a + frac * (b - a);
    }
  }
  // The first voice fed back: the line's input a frame after each of its outputs.
  const float feedback = c->settings.feedback;
  line[0] = high[0] + feedback * c->feedback_value;
  for (int32_t k = 1; k < CHORUS_CHUNK; k++) line[k] = high[k] + feedback * v[0][k - 1];
  const float last = v[0][CHORUS_CHUNK - 1];
  c->feedback_value = (last + 1e-18f) - 1e-18f;
  const float* right = voices > 1 ? v[1] : v[0];
  constexpr float CENTRE_SHARE = 0.5f;  // the third voice's level on each side
  if (voices > 2) {
    for (int32_t k = 0; k < CHORUS_CHUNK; k++) {
      c->pending_left[k] = v[0][k] + CENTRE_SHARE * v[2][k];
      c->pending_right[k] = right[k] + CENTRE_SHARE * v[2][k];
    }
  } else {
    for (int32_t k = 0; k < CHORUS_CHUNK; k++) {
      c->pending_left[k] = v[0][k];
      c->pending_right[k] = right[k];
    }
  }
}
