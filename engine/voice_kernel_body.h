// The voice kernels' one body, included by each voice_kernels_<level>.cpp after
// it defines KERNEL_LEVEL (0 portable, 1 SSE2, 2 SSE4.1, 3 AVX2, 4 AVX-512) and
// KERNEL_RECORD (the name of the VoiceKernels record to define). Each such file
// is compiled with that level's target flags, so everything here has internal
// linkage: no inline function compiled for a wider CPU may leak out to callers
// built for a narrower one.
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

#if KERNEL_LEVEL >= 1
// Redoes out[k * stride] (already out + weight x[k] with wrap-around) with saturation.
void saturate_wrapped(int32_t* out, const int16_t* x, int32_t n, int32_t weight, int stride) {
  for (int32_t k = 0; k < n; k++) {
    int32_t b = weight * x[k];
    int32_t a = int32_t(uint32_t(out[k * stride]) - uint32_t(b));
    out[k * stride] = add_saturating(a, b);
  }
}
#endif

// The same for sums of interpolated samples, which are computed afresh.
void saturate_wrapped_at(int32_t* out, const int16_t* pcm, uint32_t pos, uint32_t step, int32_t n,
                         int32_t weight, int stride) {
  for (int32_t k = 0; k < n; k++, pos += step) {
    int32_t b = weight * interpolate_at(pcm, pos);
    int32_t a = int32_t(uint32_t(out[k * stride]) - uint32_t(b));
    out[k * stride] = add_saturating(a, b);
  }
}

#if KERNEL_LEVEL >= 1
// ---- Four lanes ----

// pcm pairs at pos, pos + step, pos + 2 step, pos + 3 step.
inline __m128i load_pairs4(const int16_t* pcm, uint32_t p, uint32_t s) {
#if KERNEL_LEVEL >= 2
  __m128i v = _mm_cvtsi32_si128(sample_pair(pcm, p >> K_FRAC_BITS));
  v = _mm_insert_epi32(v, sample_pair(pcm, (p + s) >> K_FRAC_BITS), 1);
  v = _mm_insert_epi32(v, sample_pair(pcm, (p + 2 * s) >> K_FRAC_BITS), 2);
  return _mm_insert_epi32(v, sample_pair(pcm, (p + 3 * s) >> K_FRAC_BITS), 3);
#else
  __m128i a = _mm_cvtsi32_si128(sample_pair(pcm, p >> K_FRAC_BITS));
  __m128i b = _mm_cvtsi32_si128(sample_pair(pcm, (p + s) >> K_FRAC_BITS));
  __m128i c = _mm_cvtsi32_si128(sample_pair(pcm, (p + 2 * s) >> K_FRAC_BITS));
  __m128i d = _mm_cvtsi32_si128(sample_pair(pcm, (p + 3 * s) >> K_FRAC_BITS));
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
#endif
}

// Four interpolated samples as int32 lanes (each within the int16 range).
inline __m128i interpolate4(const int16_t* pcm, uint32_t p, uint32_t s, __m128i lanes) {
  __m128i positions = _mm_add_epi32(_mm_set1_epi32(int32_t(p)), lanes);
  __m128i f = _mm_and_si128(positions, _mm_set1_epi32(int32_t(K_FRAC_MASK)));
  __m128i weights = _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(K_FRAC_ONE), f), _mm_slli_epi32(f, 16));
  return _mm_srai_epi32(_mm_madd_epi16(load_pairs4(pcm, p, s), weights), K_FRAC_BITS);
}

inline __m128i lanes4(uint32_t s) {
  return _mm_setr_epi32(0, int32_t(s), int32_t(2 * s), int32_t(3 * s));
}

// out[0..3] += the products of four int32 lanes (in the int16 range) with the
// weights (each 0..8191, as the low half of its lane); returns the overflow
// record (sign bits) or'ed into flags.
inline __m128i add_products(int32_t* out, __m128i values, __m128i weights, __m128i flags) {
  __m128i* at = reinterpret_cast<__m128i*>(out);
  __m128i a = _mm_loadu_si128(at);
  __m128i b = _mm_madd_epi16(values, weights);
  __m128i sum = _mm_add_epi32(a, b);
  _mm_storeu_si128(at, sum);
  return _mm_or_si128(flags, _mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)));
}

inline bool any_overflow(__m128i flags) { return _mm_movemask_ps(_mm_castsi128_ps(flags)) != 0; }
#endif

#if KERNEL_LEVEL >= 3
// ---- Eight lanes ----

// How far apart, in 20.12 steps, eight positions may go and still find their
// pairs in one window of 17 samples, or in two of 33: the eighth position
// (fraction up to 4095, plus 7 steps) must fall on an index no higher than 15
// or 31.
constexpr uint32_t ONE_WINDOW_STEP = (16 * K_FRAC_ONE - K_FRAC_ONE) / 7;
constexpr uint32_t TWO_WINDOW_STEP = (32 * K_FRAC_ONE - K_FRAC_ONE) / 7;

// The pair at offset d (0..15) of pcm[0..16], per lane: pairs at even offsets
// are the window's own 32-bit words, those at odd ones the words of the window
// read one sample later, so two permutes and a blend stand for eight loads.
inline __m256i pairs_in_window(const int16_t* pcm, __m256i d) {
  __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pcm));
  __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pcm + 1));
  __m256i word = _mm256_srli_epi32(d, 1);
  return _mm256_castps_si256(_mm256_blendv_ps(
      _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(even, word)),
      _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(odd, word)),
      _mm256_castsi256_ps(_mm256_slli_epi32(d, 31))));
}

// The same for offsets 0..31 of pcm[0..32]: the lower and upper windows' pairs,
// chosen by bit 4 of the offset.
inline __m256i pairs_in_two_windows(const int16_t* pcm, __m256i d) {
  __m256i low = pairs_in_window(pcm, d);
  __m256i high = pairs_in_window(pcm + 16, d);
  return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(low),
                                              _mm256_castsi256_ps(high),
                                              _mm256_castsi256_ps(_mm256_slli_epi32(d, 27))));
}

// The pairs of eight positions one at a time, for any steps (offsets may be
// negative: a run going backwards).
inline __m256i pairs_loaded_singly(const int16_t* pcm, __m256i d) {
  alignas(32) int32_t at[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), d);
  return _mm256_setr_epi32(sample_pair(pcm + at[0], 0), sample_pair(pcm + at[1], 0),
                           sample_pair(pcm + at[2], 0), sample_pair(pcm + at[3], 0),
                           sample_pair(pcm + at[4], 0), sample_pair(pcm + at[5], 0),
                           sample_pair(pcm + at[6], 0), sample_pair(pcm + at[7], 0));
}

enum class Fetch { ONE_WINDOW, TWO_WINDOWS, SINGLY };

inline Fetch fetch_for_step8(uint32_t s) {
  return s <= ONE_WINDOW_STEP ? Fetch::ONE_WINDOW
         : s <= TWO_WINDOW_STEP ? Fetch::TWO_WINDOWS
                                : Fetch::SINGLY;
}

// Eight interpolated samples at p + lanes (the lanes' offsets in any order),
// their pairs fetched as the step allows. Offsets are taken from p's own
// sample, so the window needs no more than the positions' own room (the
// guard samples after the data cover a window's reach past the last pair).
template <Fetch FETCH>
inline __m256i interpolate8(const int16_t* pcm, uint32_t p, __m256i lanes) {
  const int16_t* base = pcm + (p >> K_FRAC_BITS);
  __m256i local = _mm256_add_epi32(_mm256_set1_epi32(int32_t(p & K_FRAC_MASK)), lanes);
  __m256i d = _mm256_srai_epi32(local, K_FRAC_BITS);
  __m256i pairs = FETCH == Fetch::ONE_WINDOW    ? pairs_in_window(base, d)
                  : FETCH == Fetch::TWO_WINDOWS ? pairs_in_two_windows(base, d)
                                                : pairs_loaded_singly(base, d);
  __m256i f = _mm256_and_si256(local, _mm256_set1_epi32(int32_t(K_FRAC_MASK)));
  __m256i weights =
      _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(K_FRAC_ONE), f), _mm256_slli_epi32(f, 16));
  return _mm256_srai_epi32(_mm256_madd_epi16(pairs, weights), K_FRAC_BITS);
}

inline __m256i lanes8(const int (&order)[8], uint32_t s) {
  return _mm256_setr_epi32(int32_t(order[0] * s), int32_t(order[1] * s), int32_t(order[2] * s),
                           int32_t(order[3] * s), int32_t(order[4] * s), int32_t(order[5] * s),
                           int32_t(order[6] * s), int32_t(order[7] * s));
}

inline __m256i add_products8(int32_t* out, __m256i values, __m256i weights, __m256i flags) {
  __m256i* at = reinterpret_cast<__m256i*>(out);
  __m256i a = _mm256_loadu_si256(at);
  __m256i b = _mm256_madd_epi16(values, weights);
  __m256i sum = _mm256_add_epi32(a, b);
  _mm256_storeu_si256(at, sum);
  return _mm256_or_si256(flags,
                         _mm256_and_si256(_mm256_xor_si256(a, sum), _mm256_xor_si256(b, sum)));
}

inline bool any_overflow8(__m256i flags) {
  return _mm256_movemask_ps(_mm256_castsi256_ps(flags)) != 0;
}
#endif

#if KERNEL_LEVEL >= 4
// ---- Sixteen lanes ----

// As for eight lanes: the sixteenth position must fall on an index no higher
// than 30 (one window of 32 samples) or 62 (two).
constexpr uint32_t WIDE_ONE_WINDOW_STEP = (31 * K_FRAC_ONE - K_FRAC_ONE) / 15;
constexpr uint32_t WIDE_TWO_WINDOWS_STEP = (63 * K_FRAC_ONE - K_FRAC_ONE) / 15;

inline Fetch fetch_for_step16(uint32_t s) {
  return s <= WIDE_ONE_WINDOW_STEP    ? Fetch::ONE_WINDOW
         : s <= WIDE_TWO_WINDOWS_STEP ? Fetch::TWO_WINDOWS
                                      : Fetch::SINGLY;
}

// Sixteen interpolated samples at p + lanes, of which the lanes in `active`
// count. A 16-bit permute picks each pair straight out of the window: word 2k
// is sample d_k, word 2k + 1 sample d_k + 1. The window stays inside the guard
// samples whichever lanes count; single loads are made for active lanes only.
template <Fetch FETCH>
inline __m512i interpolate16(const int16_t* pcm, uint32_t p, __m512i lanes, __mmask16 active) {
  const int16_t* base = pcm + (p >> K_FRAC_BITS);
  __m512i local = _mm512_add_epi32(_mm512_set1_epi32(int32_t(p & K_FRAC_MASK)), lanes);
  __m512i d = _mm512_srai_epi32(local, K_FRAC_BITS);
  __m512i pairs;
  if constexpr (FETCH == Fetch::SINGLY) {
    pairs = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), active, d, base, sizeof(int16_t));
  } else {
    __m512i words = _mm512_or_si512(
        d, _mm512_slli_epi32(_mm512_add_epi32(d, _mm512_set1_epi32(1)), 16));
    __m512i low = _mm512_loadu_si512(base);
    pairs = FETCH == Fetch::ONE_WINDOW
                ? _mm512_permutexvar_epi16(words, low)
                : _mm512_permutex2var_epi16(low, words, _mm512_loadu_si512(base + 32));
  }
  __m512i f = _mm512_and_si512(local, _mm512_set1_epi32(int32_t(K_FRAC_MASK)));
  __m512i weights = _mm512_or_si512(_mm512_sub_epi32(_mm512_set1_epi32(K_FRAC_ONE), f),
                                    _mm512_slli_epi32(f, 16));
  return _mm512_srai_epi32(_mm512_madd_epi16(pairs, weights), K_FRAC_BITS);
}

// order[i] times s, lane by lane (one multiply: building the vector from
// sixteen scalar stores would stall the load that reads it back).
inline __m512i lanes16(const int (&order)[16], uint32_t s) {
  return _mm512_mullo_epi32(_mm512_loadu_si512(order), _mm512_set1_epi32(int32_t(s)));
}

// out[0..15] += the products, for the values in `mask` only; the overflow
// record as for add_products.
inline __m512i add_products16(int32_t* out, __m512i values, __m512i weights, __m512i flags,
                              __mmask16 mask = 0xFFFF) {
  __m512i a = _mm512_maskz_loadu_epi32(mask, out);
  __m512i b = _mm512_madd_epi16(values, weights);
  __m512i sum = _mm512_add_epi32(a, b);
  _mm512_mask_storeu_epi32(out, mask, sum);
  return _mm512_mask_or_epi32(flags, mask, flags,
                              _mm512_and_si512(_mm512_xor_si512(a, sum), _mm512_xor_si512(b, sum)));
}

inline bool any_overflow16(__m512i flags) {
  return _mm512_cmplt_epi32_mask(flags, _mm512_setzero_si512()) != 0;
}

// The lowest `count` (0..16) lanes.
inline __mmask16 first_lanes(int32_t count) {
  return count >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << count) - 1);
}

// The fused loops for all n frames, the last group under a mask; they return
// the overflow record.
template <Fetch FETCH>
__m512i interpolate_mix_stereo16(const int16_t* __restrict pcm, int32_t* __restrict out,
                                 uint32_t p, uint32_t s, int32_t n, int32_t l, int32_t r) {
  // Each 128-bit quarter c holds frames 2c, 2c + 1, 8 + 2c, 9 + 2c: duplicated
  // within the quarters they give frames 0-7 and 8-15 in order.
  static constexpr int order[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
  const __m512i lanes = lanes16(order, s);
  const __m512i weights = _mm512_set_epi32(r, l, r, l, r, l, r, l, r, l, r, l, r, l, r, l);
  __m512i flags = _mm512_setzero_si512();
  int32_t k = 0;
  for (; k + 16 <= n; k += 16, p += 16 * s) {
    __m512i x = interpolate16<FETCH>(pcm, p, lanes, 0xFFFF);
    flags = add_products16(out + 2 * k, _mm512_unpacklo_epi32(x, x), weights, flags);
    flags = add_products16(out + 2 * k + 16, _mm512_unpackhi_epi32(x, x), weights, flags);
  }
  if (k < n) {
    const int32_t rest = n - k;
    // Lane i of the interpolation is frame order[i]: the active lanes are the
    // frames below rest in that order.
    const __mmask16 active = _mm512_cmplt_epi32_mask(_mm512_loadu_si512(order), _mm512_set1_epi32(rest));
    __m512i x = interpolate16<FETCH>(pcm, p, lanes, active);
    flags = add_products16(out + 2 * k, _mm512_unpacklo_epi32(x, x), weights, flags,
                           first_lanes(2 * rest));
    flags = add_products16(out + 2 * k + 16, _mm512_unpackhi_epi32(x, x), weights, flags,
                           first_lanes(rest > 8 ? 2 * (rest - 8) : 0));
  }
  return flags;
}

template <Fetch FETCH>
__m512i interpolate_mix_mono16(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                               uint32_t s, int32_t n, int32_t level) {
  static constexpr int order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const __m512i lanes = lanes16(order, s);
  const __m512i weights = _mm512_set1_epi32(level);
  __m512i flags = _mm512_setzero_si512();
  int32_t k = 0;
  for (; k + 16 <= n; k += 16, p += 16 * s)
    flags = add_products16(out + k, interpolate16<FETCH>(pcm, p, lanes, 0xFFFF), weights, flags);
  if (k < n) {
    const __mmask16 active = first_lanes(n - k);
    flags = add_products16(out + k, interpolate16<FETCH>(pcm, p, lanes, active), weights, flags,
                           active);
  }
  return flags;
}
#endif

// ---- The kernels ----

void interpolate_run(const int16_t* __restrict pcm, int16_t* __restrict out, uint32_t p,
                     uint32_t s, int32_t n) {
  int32_t k = 0;
#if KERNEL_LEVEL >= 1
  const __m128i lanes = lanes4(s);
  for (; k + 8 <= n; k += 8) {
    __m128i low = interpolate4(pcm, p, s, lanes);
    __m128i high = interpolate4(pcm, p + 4 * s, s, lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(low, high));
    p += 8 * s;
  }
#endif
  for (; k < n; k++, p += s) out[k] = int16_t(interpolate_at(pcm, p));
}

void mix_stereo(int32_t* __restrict out, const int16_t* __restrict x, int32_t n, int32_t l,
                int32_t r) {
  int32_t k = 0;
#if KERNEL_LEVEL >= 1
  // Each 32-bit lane holds a sample twice; the weights (l, 0), (r, 0) pick it once.
  const __m128i weights = _mm_setr_epi32(l, r, l, r);
  __m128i flags = _mm_setzero_si128();
  for (; k + 8 <= n; k += 8) {
    __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
    __m128i low = _mm_unpacklo_epi16(samples, samples);
    __m128i high = _mm_unpackhi_epi16(samples, samples);
    flags = add_products(out + 2 * k, _mm_unpacklo_epi32(low, low), weights, flags);
    flags = add_products(out + 2 * k + 4, _mm_unpackhi_epi32(low, low), weights, flags);
    flags = add_products(out + 2 * k + 8, _mm_unpacklo_epi32(high, high), weights, flags);
    flags = add_products(out + 2 * k + 12, _mm_unpackhi_epi32(high, high), weights, flags);
  }
  if (any_overflow(flags)) {
    saturate_wrapped(out, x, k, l, 2);
    saturate_wrapped(out + 1, x, k, r, 2);
  }
#endif
  for (; k < n; k++) {
    out[2 * k] = add_saturating(out[2 * k], l * x[k]);
    out[2 * k + 1] = add_saturating(out[2 * k + 1], r * x[k]);
  }
}

void mix_mono(int32_t* __restrict out, const int16_t* __restrict x, int32_t n, int32_t level) {
  int32_t k = 0;
#if KERNEL_LEVEL >= 1
  const __m128i weights = _mm_set1_epi32(level);
  const __m128i zero = _mm_setzero_si128();
  __m128i flags = _mm_setzero_si128();
  for (; k + 8 <= n; k += 8) {
    __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
    flags = add_products(out + k, _mm_unpacklo_epi16(samples, zero), weights, flags);
    flags = add_products(out + k + 4, _mm_unpackhi_epi16(samples, zero), weights, flags);
  }
  if (any_overflow(flags)) saturate_wrapped(out, x, k, level, 1);
#endif
  for (; k < n; k++) out[k] = add_saturating(out[k], level * x[k]);
}

#if KERNEL_LEVEL >= 3
// Calls body.template operator()<FETCH>() with the given fetch as a constant.
template <typename Body>
inline auto with_fetch(Fetch fetch, Body body) {
  switch (fetch) {
    case Fetch::ONE_WINDOW: return body.template operator()<Fetch::ONE_WINDOW>();
    case Fetch::TWO_WINDOWS: return body.template operator()<Fetch::TWO_WINDOWS>();
    default: return body.template operator()<Fetch::SINGLY>();
  }
}

// The fused loops' eight-frame groups over the first `frames` frames (a
// multiple of 8); they return the overflow record.
template <Fetch FETCH>
__m256i interpolate_mix_stereo8(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                                uint32_t s, int32_t frames, int32_t l, int32_t r) {
  // Lanes in the order 0 1 4 5 | 2 3 6 7: duplicating within each half then
  // gives frames 0-3 and 4-7 without crossing halves.
  static constexpr int order[8] = {0, 1, 4, 5, 2, 3, 6, 7};
  const __m256i lanes = lanes8(order, s);
  const __m256i weights = _mm256_setr_epi32(l, r, l, r, l, r, l, r);
  __m256i flags = _mm256_setzero_si256();
  for (int32_t k = 0; k < frames; k += 8, p += 8 * s) {
    __m256i x = interpolate8<FETCH>(pcm, p, lanes);
    flags = add_products8(out + 2 * k, _mm256_unpacklo_epi32(x, x), weights, flags);
    flags = add_products8(out + 2 * k + 8, _mm256_unpackhi_epi32(x, x), weights, flags);
  }
  return flags;
}

template <Fetch FETCH>
__m256i interpolate_mix_mono8(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                              uint32_t s, int32_t frames, int32_t level) {
  static constexpr int order[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const __m256i lanes = lanes8(order, s);
  const __m256i weights = _mm256_set1_epi32(level);
  __m256i flags = _mm256_setzero_si256();
  for (int32_t k = 0; k < frames; k += 8, p += 8 * s)
    flags = add_products8(out + k, interpolate8<FETCH>(pcm, p, lanes), weights, flags);
  return flags;
}
#endif

void interpolate_mix_stereo(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                            uint32_t s, int32_t n, int32_t l, int32_t r) {
#if KERNEL_LEVEL >= 4
  // Sixteen lanes and a masked tail take the whole run.
  if (any_overflow16(with_fetch(fetch_for_step16(s), [&]<Fetch FETCH>() {
        return interpolate_mix_stereo16<FETCH>(pcm, out, p, s, n, l, r);
      }))) {
    saturate_wrapped_at(out, pcm, p, s, n, l, 2);
    saturate_wrapped_at(out + 1, pcm, p, s, n, r, 2);
  }
#else
  const uint32_t start = p;
  int32_t k = 0;
  bool overflow = false;
#if KERNEL_LEVEL >= 3
  {
    const int32_t frames = n / 8 * 8;
    overflow = any_overflow8(with_fetch(fetch_for_step8(s), [&]<Fetch FETCH>() {
      return interpolate_mix_stereo8<FETCH>(pcm, out, p, s, frames, l, r);
    }));
    k = frames;
    p += uint32_t(frames) * s;
  }
#endif
#if KERNEL_LEVEL >= 1
  {
    const __m128i lanes = lanes4(s);
    const __m128i weights = _mm_setr_epi32(l, r, l, r);
    __m128i flags = _mm_setzero_si128();
    for (; k + 4 <= n; k += 4, p += 4 * s) {
      __m128i x = interpolate4(pcm, p, s, lanes);
      flags = add_products(out + 2 * k, _mm_unpacklo_epi32(x, x), weights, flags);
      flags = add_products(out + 2 * k + 4, _mm_unpackhi_epi32(x, x), weights, flags);
    }
    overflow = overflow || any_overflow(flags);
  }
#endif
  if (overflow) {
    saturate_wrapped_at(out, pcm, start, s, k, l, 2);
    saturate_wrapped_at(out + 1, pcm, start, s, k, r, 2);
  }
  for (; k < n; k++, p += s) {
    int32_t x = interpolate_at(pcm, p);
    out[2 * k] = add_saturating(out[2 * k], l * x);
    out[2 * k + 1] = add_saturating(out[2 * k + 1], r * x);
  }
#endif
}

void interpolate_mix_mono(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                          uint32_t s, int32_t n, int32_t level) {
#if KERNEL_LEVEL >= 4
  if (any_overflow16(with_fetch(fetch_for_step16(s), [&]<Fetch FETCH>() {
        return interpolate_mix_mono16<FETCH>(pcm, out, p, s, n, level);
      })))
    saturate_wrapped_at(out, pcm, p, s, n, level, 1);
#else
  const uint32_t start = p;
  int32_t k = 0;
  bool overflow = false;
#if KERNEL_LEVEL >= 3
  {
    const int32_t frames = n / 8 * 8;
    overflow = any_overflow8(with_fetch(fetch_for_step8(s), [&]<Fetch FETCH>() {
      return interpolate_mix_mono8<FETCH>(pcm, out, p, s, frames, level);
    }));
    k = frames;
    p += uint32_t(frames) * s;
  }
#endif
#if KERNEL_LEVEL >= 1
  {
    const __m128i lanes = lanes4(s);
    const __m128i weights = _mm_set1_epi32(level);
    __m128i flags = _mm_setzero_si128();
    for (; k + 4 <= n; k += 4, p += 4 * s)
      flags = add_products(out + k, interpolate4(pcm, p, s, lanes), weights, flags);
    overflow = overflow || any_overflow(flags);
  }
#endif
  if (overflow) saturate_wrapped_at(out, pcm, start, s, k, level, 1);
  for (; k < n; k++, p += s) out[k] = add_saturating(out[k], level * interpolate_at(pcm, p));
#endif
}

#include "engine/font_kernel_body.h"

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
    .font_filter = font_filter,
    .font_mix_stereo = font_mix_stereo,
    .font_mix_mono = font_mix_mono,
    .font_lanes_render = font_lanes_render,
    .font_bus_to_block = font_bus_to_block,
};
