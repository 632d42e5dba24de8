// The per-voice inner loops (interpolation, mixing, and the two fused), in
// sets built for several instruction-set levels; the engine uses the widest set
// this CPU runs, chosen once at run time. Every set gives the same integers.
// Declarations only: the kernel files are compiled with their own target
// flags, so nothing here may be an inline function they could share.
// Threads: the kernels are pure functions; use_kernel_set is for start-up and
// tests, before any rendering.
#pragma once

#include <cstdint>

// SoundFont voices' low-pass biquad taken FONT_FILTER_BLOCK samples at a time:
// each output of a block is a fixed sum over the block's inputs and the state
// before it, so the recurrence runs once per block instead of once per sample
// (which would leave the processor waiting on each multiply-add in turn).
constexpr int FONT_FILTER_BLOCK = 8;
// The outputs' state is taken as a level, y[-1], and a step, y[-1] - y[-2]:
// near the lowest cutoffs y[-1] and y[-2] are nearly equal and their own
// terms, large and of opposite signs, would cancel to a rounding error eight
// times the output's.
struct FontFilterBlock {
  float b0, b1, b2, a1, a2;           // the same filter one sample at a time, for a block's tail
  float e;                            // -(1 + a1 + a2), for the filter in lanes (FontLanes)
  float input[FONT_FILTER_BLOCK][FONT_FILTER_BLOCK];  // [i][j]: y[j] per unit x[i] (0 for j < i)
  float state[4][FONT_FILTER_BLOCK];  // y[j] per unit x[-1], x[-2], level, step, summed in this order
  float step_from_level, step_from_step;  // the next block's step: y[7] - y[6] per unit of each
};
// Its state: the last two inputs and outputs.
struct FontFilterState {
  float x1, x2, y1, y2;
};

// Up to FONT_LANES SoundFont voices filtered, ramped and panned side by side,
// one voice a lane: the filter's recurrence waits on each step in turn, and
// across voices the steps are independent, so one vector step serves them all.
// The filter is taken as the level y[-1] and step y[-1] - y[-2] (as in the
// blocks above); with p = b0 x + b1 x[-1] + b2 x[-2] and f = e level + a2 step
// its recurrence is then
//   step = p + f,  level = (level + p) + f,
// with e = -(1 + a1 + a2) worked out in double, small where the poles come
// near 1 instead of the cancelling sum of two terms near 2 and 1.
constexpr int FONT_LANES = 16;
constexpr int FONT_SEND_BUSES = 2;  // the reverb's and the chorus's
struct alignas(64) FontLanes {
  float b0[FONT_LANES], b1[FONT_LANES], b2[FONT_LANES], a2[FONT_LANES], e[FONT_LANES];
  float x1[FONT_LANES], x2[FONT_LANES], level[FONT_LANES], step[FONT_LANES];
  // Each side's gain at the run's first frame and its change per frame.
  float left[FONT_LANES], left_step[FONT_LANES], right[FONT_LANES], right_step[FONT_LANES];
  // Each lane's part of its output sent on to each send bus (font_lanes_send).
  float send[FONT_SEND_BUSES][FONT_LANES];
};

// The SoundFont voices' higher-order interpolation. Cubic: a 4-point
// Catmull-Rom spline through the samples before and after the position.
// Sinc: a Kaiser-windowed sinc of 16 taps at or below a step of one, its
// cutoff just under the sample's half rate; above, the cutoff lowered by the
// step and the kernel stretched with it (more taps, up to
// FONT_SINC_MAX_TAPS), so that what would fold back past the output's half
// rate is filtered out. Each band's table holds FONT_SINC_PHASES rows of its
// taps (T/2 - 1 samples before the position's own, T/2 after): per group of
// eight taps their values and their change to the next row, so that a
// fraction between two rows takes row + f x change.
constexpr int FONT_CUBIC_BEFORE = 1;
constexpr int FONT_CUBIC_AFTER = 2;
constexpr int FONT_SINC_TAPS = 16;      // at or below a step of one
constexpr int FONT_SINC_MAX_TAPS = 64;  // from a step of four up
constexpr int FONT_SINC_PHASE_BITS = 8;
constexpr int FONT_SINC_PHASES = 1 << FONT_SINC_PHASE_BITS;
constexpr int FONT_SINC_BANDS = 17;  // cutoffs a quarter octave apart, down to 1/16 of the sample's band

struct FontSincBand {
  const float* rows;  // FONT_SINC_PHASES rows of 2 x taps floats
  int32_t taps;       // a multiple of 16
  int32_t before() const { return taps / 2 - 1; }
  int32_t after() const { return taps / 2; }
};
// The band for a voice stepping `step` (32.32 sample frames per output
// frame), its cutoff rounded down to a quarter octave. The tables are built
// once, by the first call (font_sinc_prepare makes that call at set-up).
FontSincBand font_sinc_band(uint64_t step);
void font_sinc_prepare();

struct VoiceKernels {
  const char* name;
  // n interpolated samples of pcm from pos on (20.12, wrapping at 32 bits), pos += step each.
  void (*interpolate)(const int16_t* pcm, int16_t* out, uint32_t pos, uint32_t step, int32_t n);
  // out[2k] += l x[k], out[2k + 1] += r x[k], saturating; levels 0..8191.
  void (*mix_stereo)(int32_t* out, const int16_t* x, int32_t n, int32_t l, int32_t r);
  // out[k] += level x[k], saturating.
  void (*mix_mono)(int32_t* out, const int16_t* x, int32_t n, int32_t level);
  // interpolate then mix_stereo, in one pass and without the int16 buffer.
  void (*interpolate_mix_stereo)(const int16_t* pcm, int32_t* out, uint32_t pos, uint32_t step,
                                 int32_t n, int32_t l, int32_t r);
  // interpolate then mix_mono, in one pass.
  void (*interpolate_mix_mono)(const int16_t* pcm, int32_t* out, uint32_t pos, uint32_t step,
                               int32_t n, int32_t level);
  // ---- SoundFont voices: floating point, and every set gives the same floats ----
  // out[k] = a + f (b - a), a and b the low and high halves of pairs[k], f = fractions[k] / 2^32
  // (to 24 bits).
  void (*font_interpolate)(const int32_t* pairs, const uint32_t* fractions, float* out, int32_t n);
  // font_interpolate of n frames of d from pos on (32.32, pos + k step for frame k): each frame's
  // pair at its position's sample and fraction its low 32 bits. Every position's pair lies
  // inside d's first `readable` samples.
  void (*font_interpolate_run)(const int16_t* d, int32_t readable, uint64_t pos, uint64_t step,
                               float* out, int32_t n);
  // The same with the cubic: frame k reads d[i - 1] .. d[i + 2], i its position's sample.
  void (*font_cubic_run)(const int16_t* d, uint64_t pos, uint64_t step, float* out, int32_t n);
  // The same with the windowed sinc of one band: frame k reads
  // d[i - band.before()] .. d[i + band.after()].
  void (*font_sinc_run)(const int16_t* d, FontSincBand band, uint64_t pos, uint64_t step, float* out,
                        int32_t n);
  // The low-pass filter over x in place, blocks first, then the tail sample by sample.
  void (*font_filter)(const FontFilterBlock* filter, FontFilterState* state, float* x, int32_t n);
  // out[2k] += x[k] g l, out[2k + 1] += x[k] g r, g = gain + step k.
  void (*font_mix_stereo)(const float* x, float* out, int32_t n, float gain, float step, float l,
                          float r);
  // out[k] += x[k] (gain + step k) level.
  void (*font_mix_mono)(const float* x, float* out, int32_t n, float gain, float step, float level);
  // The voices of `groups` sets of lanes over n frames: lane l of set g takes its input frame
  // k from x[(16 g + l) stride + k] (each row is read up to n rounded up to a multiple of
  // FONT_LANES, the frames past n unused); out[2k] and out[2k + 1] take the sum over the lanes
  // of the filtered input times each side's gain at frame k (its step added once a frame).
  // The filters' state moves on; the gains stay.
  void (*font_lanes_render)(FontLanes* lanes, int groups, const float* x, int32_t stride, float* out,
                            int32_t n);
  // The same, and each of the first send_count buses of `sends` (stereo pairs) takes the same
  // sums with each lane's output times its send to that bus: the voices' sends summed beside
  // their mix, in one pass. out's sums are those font_lanes_render gives.
  void (*font_lanes_send)(FontLanes* lanes, int groups, const float* x, int32_t stride, float* out,
                          float* const* sends, int send_count, int32_t n);
  // out[k] += bus[k] (held at the float range of int32 and truncated), saturating; bus[k] = 0.
  void (*font_bus_to_block)(float* bus, int32_t* out, int32_t n);
};

enum KernelSet {
  KERNELS_PORTABLE,
  KERNELS_SSE2,
  KERNELS_SSE41,
  KERNELS_AVX2,
  KERNELS_AVX512,  // AVX-512 F and BW
  KERNEL_SET_COUNT
};

// The set, or null when it was not built for this machine or its CPU lacks the instructions.
const VoiceKernels* kernel_set(int set);
// The widest set this CPU runs.
int best_kernel_set();
// Makes the set the one in use; 0, or -1 when it is not available.
int use_kernel_set(int set);
// The set a name gives (portable, sse2, sse41, avx2, avx512: the
// QUAVELIN_KERNELS values), or -1.
int kernel_set_named(const char* name);
// Makes the widest set this CPU runs, at most `widest`, the one in use; returns it.
int limit_kernel_sets(int widest);
// The set in use (the widest available unless use_kernel_set chose another).
const VoiceKernels& voice_kernels();
