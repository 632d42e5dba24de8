// The voice kernels' one body, included by each voice_kernels_<level>.cpp after
// it defines KERNEL_LEVEL (0 portable, 1 SSE2, 2 SSE4.1, 3 AVX2, 4 AVX-512) and
// KERNEL_RECORD (the name of the VoiceKernels record to define). Each such file
// is compiled with that level's target flags, so everything here has internal
// linkage: no inline function compiled for a wider CPU may leak out to callers
// built for a narrower one.
//
// Each kernel is written once: the set's lanes (voice_lanes_sse.h, _avx2.h,
// _avx512.h; none for the portable set) take what they can from the start of
// a run, and the kernel does the rest one sample at a time.
//
// Interpolation is x + floor((y - x) f / 4096), which equals
// floor((x (4096 - f) + y f) / 4096): one multiply-add of 16-bit pairs. Mixing
// adds level x with wrap-around and records whether any sum overflowed (a and
// the product had one sign, the sum the other); only then is the stretch gone
// over again, each wrapped sum s taken apart into s - b and b and added with
// saturation: exact, and cheaper than saturating every sum.
#include <cstdint>
#include <cstring>

#include "engine/voice_kernels.h"

#if KERNEL_LEVEL >= 1
#include <immintrin.h>
#endif
#if KERNEL_LEVEL >= 1 && !defined(__SSE2__)
#error "SSE2 kernels need SSE2 code generation"
#endif
#if KERNEL_LEVEL >= 2 && !defined(__SSE4_1__)
#error "SSE4.1 kernels need -msse4.1"
#endif
#if KERNEL_LEVEL >= 3 && !defined(__AVX2__)
#error "AVX2 kernels need -mavx2"
#endif
#if KERNEL_LEVEL >= 4 && !(defined(__AVX512F__) && defined(__AVX512BW__))
#error "AVX-512 kernels need -mavx512f -mavx512bw"
#endif

namespace {

constexpr int K_FRAC_BITS = 12;  // positions are 20.12 fixed point
constexpr uint32_t K_FRAC_MASK = (1u << K_FRAC_BITS) - 1;
constexpr int32_t K_FRAC_ONE = 1 << K_FRAC_BITS;

// ---- Portable pieces, also the tails and the overflow repair of the wide loops ----

// The pair pcm[i], pcm[i + 1] as one 32-bit value, pcm[i] in the low half.
inline int32_t sample_pair(const int16_t* pcm, uint32_t i) {
  int32_t pair;
  std::memcpy(&pair, pcm + i, sizeof pair);
  return pair;
}

inline int32_t interpolate_at(const int16_t* __restrict pcm, uint32_t pos) {
  int32_t x = pcm[pos >> K_FRAC_BITS];
  int32_t y = pcm[(pos >> K_FRAC_BITS) + 1];
  return x + (((y - x) * int32_t(pos & K_FRAC_MASK)) >> K_FRAC_BITS);
}

// a + b, held at the int32 limits instead of wrapping; branch-free.
inline int32_t add_saturating(int32_t a, int32_t b) {
  int32_t sum = int32_t(uint32_t(a) + uint32_t(b));
  int32_t overflow = ((a ^ sum) & (b ^ sum)) >> 31;  // -1 when the signs went wrong
  int32_t rail = (a >> 31) ^ INT32_MAX;               // INT32_MAX, or INT32_MIN for a < 0
  return (sum & ~overflow) | (rail & overflow);
}

// Redoes out[k * stride] (already out + weight times the sample interpolated
// at pos + k step, with wrap-around) with saturation, the sample computed afresh.
void saturate_wrapped_at(int32_t* out, const int16_t* pcm, uint32_t pos, uint32_t step, int32_t n,
                         int32_t weight, int stride) {
  for (int32_t k = 0; k < n; k++, pos += step) {
    int32_t b = weight * interpolate_at(pcm, pos);
    int32_t a = int32_t(uint32_t(out[k * stride]) - uint32_t(b));
    out[k * stride] = add_saturating(a, b);
  }
}

// ---- The set's lanes ----
// Each *_lanes step takes frames from the start of the run and returns how
// many; the mixing ones have repaired their sums, the fused ones say in
// *wrapped whether a sum wrapped (the kernel repairs those).

#if KERNEL_LEVEL == 0
inline int32_t interpolate_lanes(const int16_t*, int16_t*, uint32_t, uint32_t, int32_t) { return 0; }
inline int32_t mix_stereo_lanes(int32_t*, const int16_t*, int32_t, int32_t, int32_t) { return 0; }
inline int32_t mix_mono_lanes(int32_t*, const int16_t*, int32_t, int32_t) { return 0; }
inline int32_t interpolate_mix_stereo_lanes(const int16_t*, int32_t*, uint32_t, uint32_t, int32_t, int32_t,
                                            int32_t, bool*) {
  return 0;
}
inline int32_t interpolate_mix_mono_lanes(const int16_t*, int32_t*, uint32_t, uint32_t, int32_t, int32_t,
                                          bool*) {
  return 0;
}

#elif KERNEL_LEVEL <= 2
#include "engine/voice_lanes_sse.h"

inline int32_t interpolate_mix_stereo_lanes(const int16_t* __restrict pcm, int32_t* __restrict out,
                                            uint32_t p, uint32_t s, int32_t n, int32_t l, int32_t r,
                                            bool* wrapped) {
  const int32_t frames = n / 4 * 4;
  *wrapped = any_overflow(interpolate_mix_stereo4(pcm, out, p, s, frames, l, r));
  return frames;
}

inline int32_t interpolate_mix_mono_lanes(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                                          uint32_t s, int32_t n, int32_t level, bool* wrapped) {
  const int32_t frames = n / 4 * 4;
  *wrapped = any_overflow(interpolate_mix_mono4(pcm, out, p, s, frames, level));
  return frames;
}

#elif KERNEL_LEVEL == 3
#include "engine/voice_lanes_avx2.h"
#include "engine/voice_lanes_sse.h"

// Groups of eight, then at most one of four.
inline int32_t interpolate_mix_stereo_lanes(const int16_t* __restrict pcm, int32_t* __restrict out,
                                            uint32_t p, uint32_t s, int32_t n, int32_t l, int32_t r,
                                            bool* wrapped) {
  const int32_t eights = n / 8 * 8;
  const int32_t fours = (n - eights) / 4 * 4;
  const bool eights_wrapped = any_overflow8(with_fetch(fetch_for_step8(s), [&]<Fetch FETCH>() {
    return interpolate_mix_stereo8<FETCH>(pcm, out, p, s, eights, l, r);
  }));
  const __m128i flags =
      interpolate_mix_stereo4(pcm, out + 2 * eights, p + uint32_t(eights) * s, s, fours, l, r);
  *wrapped = eights_wrapped || any_overflow(flags);
  return eights + fours;
}

inline int32_t interpolate_mix_mono_lanes(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                                          uint32_t s, int32_t n, int32_t level, bool* wrapped) {
  const int32_t eights = n / 8 * 8;
  const int32_t fours = (n - eights) / 4 * 4;
  const bool eights_wrapped = any_overflow8(with_fetch(fetch_for_step8(s), [&]<Fetch FETCH>() {
    return interpolate_mix_mono8<FETCH>(pcm, out, p, s, eights, level);
  }));
  const __m128i flags = interpolate_mix_mono4(pcm, out + eights, p + uint32_t(eights) * s, s, fours, level);
  *wrapped = eights_wrapped || any_overflow(flags);
  return eights + fours;
}

#else
#include "engine/voice_lanes_avx2.h"
#include "engine/voice_lanes_avx512.h"
#include "engine/voice_lanes_sse.h"

// Sixteen lanes and a masked tail take the whole run.
inline int32_t interpolate_mix_stereo_lanes(const int16_t* __restrict pcm, int32_t* __restrict out,
                                            uint32_t p, uint32_t s, int32_t n, int32_t l, int32_t r,
                                            bool* wrapped) {
  *wrapped = any_overflow16(with_fetch(fetch_for_step16(s), [&]<Fetch FETCH>() {
    return interpolate_mix_stereo16<FETCH>(pcm, out, p, s, n, l, r);
  }));
  return n;
}

inline int32_t interpolate_mix_mono_lanes(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                                          uint32_t s, int32_t n, int32_t level, bool* wrapped) {
  *wrapped = any_overflow16(with_fetch(fetch_for_step16(s), [&]<Fetch FETCH>() {
    return interpolate_mix_mono16<FETCH>(pcm, out, p, s, n, level);
  }));
  return n;
}
#endif

// ---- The kernels ----

void interpolate_run(const int16_t* __restrict pcm, int16_t* __restrict out, uint32_t p,
                     uint32_t s, int32_t n) {
  int32_t k = interpolate_lanes(pcm, out, p, s, n);
  for (p += uint32_t(k) * s; k < n; k++, p += s) out[k] = int16_t(interpolate_at(pcm, p));
}

void mix_stereo(int32_t* __restrict out, const int16_t* __restrict x, int32_t n, int32_t l,
                int32_t r) {
  for (int32_t k = mix_stereo_lanes(out, x, n, l, r); k < n; k++) {
    out[2 * k] = add_saturating(out[2 * k], l * x[k]);
    out[2 * k + 1] = add_saturating(out[2 * k + 1], r * x[k]);
  }
}

void mix_mono(int32_t* __restrict out, const int16_t* __restrict x, int32_t n, int32_t level) {
  for (int32_t k = mix_mono_lanes(out, x, n, level); k < n; k++)
    out[k] = add_saturating(out[k], level * x[k]);
}

void interpolate_mix_stereo(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                            uint32_t s, int32_t n, int32_t l, int32_t r) {
  bool wrapped = false;
  int32_t k = interpolate_mix_stereo_lanes(pcm, out, p, s, n, l, r, &wrapped);
  if (wrapped) {
    saturate_wrapped_at(out, pcm, p, s, k, l, 2);
    saturate_wrapped_at(out + 1, pcm, p, s, k, r, 2);
  }
  for (p += uint32_t(k) * s; k < n; k++, p += s) {
    int32_t x = interpolate_at(pcm, p);
    out[2 * k] = add_saturating(out[2 * k], l * x);
    out[2 * k + 1] = add_saturating(out[2 * k + 1], r * x);
  }
}

void interpolate_mix_mono(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                          uint32_t s, int32_t n, int32_t level) {
  bool wrapped = false;
  int32_t k = interpolate_mix_mono_lanes(pcm, out, p, s, n, level, &wrapped);
  if (wrapped) saturate_wrapped_at(out, pcm, p, s, k, level, 1);
  for (p += uint32_t(k) * s; k < n; k++, p += s)
    out[k] = add_saturating(out[k], level * interpolate_at(pcm, p));
}

#include "engine/font_kernel_body.h"
#include "engine/font_resample_body.h"

}  // namespace

extern const VoiceKernels KERNEL_RECORD;
const VoiceKernels KERNEL_RECORD = {
    .name = KERNEL_NAME,
    .interpolate = interpolate_run,
    .mix_stereo = mix_stereo,
    .mix_mono = mix_mono,
    .interpolate_mix_stereo = interpolate_mix_stereo,
    .interpolate_mix_mono = interpolate_mix_mono,
    .font_interpolate = font_interpolate,
    .font_interpolate_run = font_interpolate_run,
    .font_cubic_run = font_cubic_run,
    .font_sinc_run = font_sinc_run,
    .font_filter = font_filter,
    .font_mix_stereo = font_mix_stereo,
    .font_mix_mono = font_mix_mono,
    .font_lanes_render = font_lanes_render,
    .font_lanes_send = font_lanes_send,
    .font_bus_to_block = font_bus_to_block,
};
