// The per-voice inner loops (interpolation, mixing, and the two fused), in
// sets built for several instruction-set levels; the engine uses the widest set
// this CPU runs, chosen once at run time. Every set gives the same integers.
// Declarations only: the kernel files are compiled with their own target
// flags, so nothing here may be an inline function they could share.
// Threads: the kernels are pure functions; use_kernel_set is for start-up and
// tests, before any rendering.
#pragma once

#include <cstdint>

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
};

enum KernelSet { KERNELS_PORTABLE, KERNELS_SSE2, KERNELS_SSE41, KERNELS_AVX2, KERNEL_SET_COUNT };

// The set, or null when it was not built for this machine or its CPU lacks the instructions.
const VoiceKernels* kernel_set(int set);
// The widest set this CPU runs.
int best_kernel_set();
// Makes the set the one in use; 0, or -1 when it is not available.
int use_kernel_set(int set);
// The set in use (the widest available unless use_kernel_set chose another).
const VoiceKernels& voice_kernels();
