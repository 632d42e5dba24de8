// The reverb network's step, written once for a vector width: included by
// reverb.cpp (four lanes, the baseline instructions) and effects_lanes_avx2.cpp
// (eight lanes, compiled for AVX2) after each defines REVERB_LANES and
// REVERB_NETWORK_STEP (the function's name). Everything else here has
// internal linkage, so nothing compiled for a wider CPU leaks to callers built
// for a narrower one. Both widths do the same operations on each value in the
// same order (no fused multiply-adds), so they give the same floats.
//
// A step takes a chunk of frames (no line is shorter, so every value it
// reads was written before it) in two layouts of the sixteen lines:
//   frames side by side, a line at a time: the reads, the output taps, the
//     Hadamard transform and the writes (each a line's run of frames);
//   lines side by side, a frame at a time: the decay shelves' recursion,
//     which waits on the frame before; the runs are transposed in blocks of
//     lanes x lanes, in registers, and back.
#include <cstdint>
#include <cstring>

#include "engine/effects.h"

namespace {

constexpr int W = REVERB_LANES;
typedef float Lanes __attribute__((vector_size(4 * W)));
typedef float LanesAnywhere __attribute__((vector_size(4 * W), aligned(4)));  // at any float's address
constexpr int LINE_VECTORS = REVERB_LINES / W;  // vectors of lines side by side
constexpr int BLOCKS = REVERB_CHUNK / W;        // vectors of frames side by side in a chunk
static_assert(REVERB_CHUNK % W == 0 && REVERB_CHUNK % 4 == 0, "a chunk is whole vectors and fours");

// Output and input sign patterns: the two outputs orthogonal, so the sides
// decorrelate, each and their sum spread evenly over the matrix's rows (the
// sum over those where the two differ, and the two alike where it is
// zero), so that no line's round trip shows in the output's autocorrelation.
constexpr float LEFT_TAPS[REVERB_LINES] = {-1, 1, -1, -1, -1, -1, 1, -1, 1, -1, -1, -1, 1, 1, 1, -1};
constexpr float RIGHT_TAPS[REVERB_LINES] = {1, 1, -1, 1, -1, -1, 1, -1, -1, 1, 1, 1, -1, 1, 1, 1};
constexpr float INPUT_TAPS[REVERB_LINES] = {-1, 1, 1, -1, 1, -1, 1, -1, -1, -1, 1, 1, -1, -1, -1, -1};

inline Lanes load(const float* p) { return *reinterpret_cast<const LanesAnywhere*>(p); }
inline void store(float* p, Lanes v) { *reinterpret_cast<LanesAnywhere*>(p) = v; }
inline Lanes splat(float x) { return Lanes{} + x; }

#if REVERB_LANES == 4
// out[j] lane i = in[i] lane j.
inline void transpose(const Lanes* in, Lanes* out) {
  const Lanes t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 1, 5), t1 = __builtin_shufflevector(in[0], in[1], 2, 6, 3, 7);
  const Lanes t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 1, 5), t3 = __builtin_shufflevector(in[2], in[3], 2, 6, 3, 7);
  out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  out[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  out[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}
#elif REVERB_LANES == 8
inline void transpose(const Lanes* in, Lanes* out) {
  Lanes t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(in[i], in[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = __builtin_shufflevector(in[i], in[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int i = 0; i < 8; i += 4)
    for (int j = 0; j < 2; j++) {
      u[i + j] = __builtin_shufflevector(t[i + j], t[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[i + j + 2] = __builtin_shufflevector(t[i + j], t[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
  // u[0]: columns 0 and 4 of rows 0-3, u[4] of rows 4-7; u[2] columns 1 and 5; u[1] 2 and 6; u[3] 3 and 7.
  constexpr int order[4] = {0, 2, 1, 3};
  for (int c = 0; c < 4; c++) {
    const Lanes a = u[order[c]], b = u[order[c] + 4];
    out[c] = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
    out[c + 4] = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
  }
}
#else
#error "REVERB_LANES must be 4 or 8"
#endif

// The shelves' constants and state, lines side by side.
struct Shelves {
  Lanes pole[LINE_VECTORS], pole2[LINE_VECTORS], pole4[LINE_VECTORS], direct[LINE_VECTORS],
      smooth[LINE_VECTORS], state[LINE_VECTORS];
};

// Four frames of the shelves, x[j][g] the lines of group g at frame j, in
// place. The recursion takes the fourth frame's state from the state before
// the four, the three between off that path, so that the processor need not
// wait on each frame in turn. Then the Hadamard transform's stage that pairs
// line i with line i + 8, a vector with another here.
inline void shelve_four(Shelves& sh, Lanes (*x)[LINE_VECTORS]) {
  constexpr int HALF = LINE_VECTORS / 2;
  for (int g = 0; g < LINE_VECTORS; g++) {
    const Lanes p = sh.pole[g], before = sh.state[g];
    const Lanes x0 = x[0][g], x1 = x[1][g], x2 = x[2][g], x3 = x[3][g];
    const Lanes s0 = x0 + p * before, s1 = x1 + p * s0, s2 = x2 + p * s1;
    const Lanes s3 = ((x3 + p * x2) + sh.pole2[g] * (x1 + p * x0)) + sh.pole4[g] * before;
    sh.state[g] = s3;
    x[0][g] = sh.direct[g] * x0 + sh.smooth[g] * s0;
    x[1][g] = sh.direct[g] * x1 + sh.smooth[g] * s1;
    x[2][g] = sh.direct[g] * x2 + sh.smooth[g] * s2;
    x[3][g] = sh.direct[g] * x3 + sh.smooth[g] * s3;
  }
  for (int j = 0; j < 4; j++)
    for (int g = 0; g < HALF; g++) {
      const Lanes a = x[j][g], b = x[j][g + HALF];
      x[j][g] = a + b;
      x[j][g + HALF] = a - b;
    }
}

// Stages 1, 2 and 4 of the Hadamard transform over eight lines' runs.
inline void hadamard8(Lanes* x) {
#pragma GCC unroll 3
  for (int h = 1; h < 8; h <<= 1)
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2 * h)
#pragma GCC unroll 4
      for (int j = i; j < i + h; j++) {
        const Lanes a = x[j], b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
}

}  // namespace

#ifdef REVERB_PEAK
// The largest magnitude of count values (a multiple of the lanes).
float REVERB_PEAK(const float* values, int32_t count) {
  typedef int32_t Bits __attribute__((vector_size(4 * W)));
  Lanes peak{};
  for (int32_t i = 0; i < count; i += W) {
    const Lanes x = load(values + i);
    const Lanes magnitude = (Lanes)((Bits)x & 0x7fffffff);
    peak = magnitude > peak ? magnitude : peak;
  }
  float most = 0.0f;
  for (int i = 0; i < W; i++) most = peak[i] > most ? peak[i] : most;
  return most;
}

// mono[k] = (in[2k] + in[2k + 1]) / 2 for m frames; returns the largest magnitude of in.
float EFFECTS_TAKE(const float* in, float* mono, int32_t m) {
  typedef int32_t Bits __attribute__((vector_size(4 * W)));
  Lanes peak{};
  int32_t k = 0;
  for (; k + W <= m; k += W) {
    const Lanes a = load(in + 2 * k), b = load(in + 2 * k + W);
#if REVERB_LANES == 4
    const Lanes left = __builtin_shufflevector(a, b, 0, 2, 4, 6), right = __builtin_shufflevector(a, b, 1, 3, 5, 7);
#else
    const Lanes left = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14),
                right = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
#endif
    store(mono + k, 0.5f * (left + right));
    const Lanes magnitude = (Lanes)((Bits)a & 0x7fffffff), other = (Lanes)((Bits)b & 0x7fffffff);
    peak = magnitude > peak ? magnitude : peak;
    peak = other > peak ? other : peak;
  }
  float most = 0.0f;
  for (int i = 0; i < W; i++) most = peak[i] > most ? peak[i] : most;
  for (; k < m; k++) {
    mono[k] = 0.5f * (in[2 * k] + in[2 * k + 1]);
    const float l = in[2 * k] < 0.0f ? -in[2 * k] : in[2 * k], r = in[2 * k + 1] < 0.0f ? -in[2 * k + 1] : in[2 * k + 1];
    most = l > most ? l : most;
    most = r > most ? r : most;
  }
  return most;
}

// out[2k] += gain left[k], out[2k + 1] += gain right[k] for m frames.
void EFFECTS_PLAY(float* out, const float* left, const float* right, float gain, int32_t m) {
  int32_t k = 0;
  const Lanes g = splat(gain);
  for (; k + W <= m; k += W) {
    const Lanes l = g * load(left + k), r = g * load(right + k);
#if REVERB_LANES == 4
    const Lanes a = __builtin_shufflevector(l, r, 0, 4, 1, 5), b = __builtin_shufflevector(l, r, 2, 6, 3, 7);
#else
    const Lanes a = __builtin_shufflevector(l, r, 0, 8, 1, 9, 2, 10, 3, 11),
                b = __builtin_shufflevector(l, r, 4, 12, 5, 13, 6, 14, 7, 15);
#endif
    store(out + 2 * k, load(out + 2 * k) + a);
    store(out + 2 * k + W, load(out + 2 * k + W) + b);
  }
  for (; k < m; k++) {
    out[2 * k] += gain * left[k];
    out[2 * k + 1] += gain * right[k];
  }
}
#endif

// The allpass diffusers in series over a chunk of u: no diffuser is shorter
// than a chunk, so each takes it at once. A value far below anything audible
// is flushed to 0 (the allpasses ring on after their input stops).
void REVERB_DIFFUSE(ReverbState* r, float* u) {
  const Lanes g = splat(r->settings.diffusion), tiny = splat(1e-18f);
  for (int k = 0; k < REVERB_DIFFUSERS; k++) {
    float* line = r->diffusers.data() + k * REVERB_DIFFUSER_STRIDE + r->diffuser_write;
    const float* delayed = line - r->diffuser_length[k];
    for (int32_t j = 0; j < REVERB_CHUNK; j += W) {
      const Lanes d = load(delayed + j);
      const Lanes w = ((load(u + j) + g * d) + tiny) - tiny;
      store(line + j, w);
      store(u + j, d - g * w);
    }
  }
}

// One step of the network over a chunk of the conditioned input u; the
// taps' sums go to left and right. A block of W frames at a time: the lines'
// runs are read (frames side by side: the taps), transposed (lines side by
// side: the shelves), transposed back (the Hadamard transform) and written.
void REVERB_NETWORK_STEP(ReverbState* r, const float* u, float* left, float* right) {
  float* const to = r->lines.data() + r->write;
  const float* from[REVERB_LINES];
  for (int i = 0; i < REVERB_LINES; i++) from[i] = r->lines.data() + i * REVERB_LINE_STRIDE + r->write - r->length[i];
  Shelves sh;
  for (int g = 0; g < LINE_VECTORS; g++) {
    sh.pole[g] = load(r->shelf_pole + g * W);
    sh.pole2[g] = sh.pole[g] * sh.pole[g];
    sh.pole4[g] = sh.pole2[g] * sh.pole2[g];
    sh.direct[g] = load(r->shelf_direct + g * W);
    sh.smooth[g] = load(r->shelf_smooth + g * W);
    sh.state[g] = load(r->shelf_state + g * W);
  }
  for (int32_t b = 0; b < BLOCKS; b++) {
    Lanes run[REVERB_LINES];
    // The sides' taps agree on half the lines and differ on the other half:
    // left = alike + apart, right = alike - apart.
    Lanes alike{}, apart{};
#pragma GCC unroll 16
    for (int i = 0; i < REVERB_LINES; i++) {
      run[i] = load(from[i] + b * W);
      if (LEFT_TAPS[i] == RIGHT_TAPS[i])
        alike += LEFT_TAPS[i] * run[i];
      else
        apart += LEFT_TAPS[i] * run[i];
    }
    store(left + b * W, alike + apart);
    store(right + b * W, alike - apart);
    Lanes frame[W][LINE_VECTORS];  // [frame][group of lines]
    for (int g = 0; g < LINE_VECTORS; g++) {
      Lanes t[W];
      transpose(run + g * W, t);
      for (int j = 0; j < W; j++) frame[j][g] = t[j];
    }
    for (int j = 0; j < W; j += 4) shelve_four(sh, frame + j);
    for (int g = 0; g < LINE_VECTORS; g++) {
      Lanes t[W];
      for (int j = 0; j < W; j++) t[j] = frame[j][g];
      transpose(t, run + g * W);
    }
    const Lanes in = load(u + b * W);
    for (int half = 0; half < REVERB_LINES; half += 8) {
      hadamard8(run + half);
#pragma GCC unroll 8
      for (int i = half; i < half + 8; i++) {
        float* at = to + i * REVERB_LINE_STRIDE + b * W;
        store(at, run[i]);
        // A chunk back: written by the last step, read by a later one.
        store(at - REVERB_CHUNK, load(at - REVERB_CHUNK) + INPUT_TAPS[i] * in);
      }
    }
  }
  for (int g = 0; g < LINE_VECTORS; g++) store(r->shelf_state + g * W, sh.state[g]);
}
