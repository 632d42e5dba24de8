// The chorus's voices over a chunk, written once: included by chorus.cpp
// (baseline instructions) and effects_lanes_avx2.cpp (AVX2, whose gathers
// read the voices' samples) after each defines CHORUS_VOICES_STEP (the
// function's name). Plain loops over the chunk's frames, vectorised by the
// compiler; each value goes through the same operations in the same order
// in either, so both give the same floats.
#include <cstdint>

#include "engine/effects.h"

namespace {

#if defined(__AVX2__)
constexpr int CW = 8;
#else
constexpr int CW = 4;
#endif
typedef float ChorusLanes __attribute__((vector_size(4 * CW)));
typedef int32_t ChorusWhole __attribute__((vector_size(4 * CW)));
typedef float ChorusLanesAnywhere __attribute__((vector_size(4 * CW), aligned(4)));

inline ChorusLanes lanes_at(const float* p) { return *reinterpret_cast<const ChorusLanesAnywhere*>(p); }

// A voice whose delay moves by less than a sample over the chunk: each
// frame's two samples are those of a run read straight, or of the run one
// sample either side, chosen lane by lane.
void read_slow_voice(const float* line, float from, float step, float* out) {
  const int32_t first = int32_t(from);
  const float* run = line - first;  // run[k]: the sample k - first
  ChorusWhole frame;
  for (int i = 0; i < CW; i++) frame[i] = i;
  for (int32_t k = 0; k < CHORUS_CHUNK; k += CW) {
    const ChorusLanes delay = from + __builtin_convertvector(frame + k, ChorusLanes) * step;
    const ChorusWhole whole = __builtin_convertvector(delay, ChorusWhole);  // truncated: the delay is positive
    const ChorusLanes frac = delay - __builtin_convertvector(whole, ChorusLanes);
    const ChorusWhole moved = whole - first;  // -1, 0 or 1
    const ChorusLanes later = lanes_at(run + k + 1), now = lanes_at(run + k), before = lanes_at(run + k - 1),
                      earlier = lanes_at(run + k - 2);
    const ChorusLanes a = moved == 0 ? now : moved > 0 ? before : later;
    const ChorusLanes b = moved == 0 ? before : moved > 0 ? earlier : now;
    *reinterpret_cast<ChorusLanesAnywhere*>(out + k) = a + frac * (b - a);
  }
}

}  // namespace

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
    if (end[voice] - start[voice] > -1.0f && end[voice] - start[voice] < 1.0f) {
      read_slow_voice(line, from, step, v[voice]);
      continue;
    }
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
