// The voice kernels' sixteen lanes (AVX-512 F and BW), part of their one body
// (voice_kernel_body.h includes this inside its internal namespace, after
// voice_lanes_avx2.h): the fused loops for whole runs, the last group under a
// mask.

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
    __m512i words = _mm512_or_si512(d, _mm512_slli_epi32(_mm512_add_epi32(d, _mm512_set1_epi32(1)), 16));
    __m512i low = _mm512_loadu_si512(base);
    pairs = FETCH == Fetch::ONE_WINDOW ? _mm512_permutexvar_epi16(words, low)
                                       : _mm512_permutex2var_epi16(low, words, _mm512_loadu_si512(base + 32));
  }
  __m512i f = _mm512_and_si512(local, _mm512_set1_epi32(int32_t(K_FRAC_MASK)));
  __m512i weights =
      _mm512_or_si512(_mm512_sub_epi32(_mm512_set1_epi32(K_FRAC_ONE), f), _mm512_slli_epi32(f, 16));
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
__m512i interpolate_mix_stereo16(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                                 uint32_t s, int32_t n, int32_t l, int32_t r) {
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
    flags = add_products16(out + 2 * k, _mm512_unpacklo_epi32(x, x), weights, flags, first_lanes(2 * rest));
    flags = add_products16(out + 2 * k + 16, _mm512_unpackhi_epi32(x, x), weights, flags,
                           first_lanes(rest > 8 ? 2 * (rest - 8) : 0));
  }
  return flags;
}

template <Fetch FETCH>
__m512i interpolate_mix_mono16(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p, uint32_t s,
                               int32_t n, int32_t level) {
  static constexpr int order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const __m512i lanes = lanes16(order, s);
  const __m512i weights = _mm512_set1_epi32(level);
  __m512i flags = _mm512_setzero_si512();
  int32_t k = 0;
  for (; k + 16 <= n; k += 16, p += 16 * s)
    flags = add_products16(out + k, interpolate16<FETCH>(pcm, p, lanes, 0xFFFF), weights, flags);
  if (k < n) {
    const __mmask16 active = first_lanes(n - k);
    flags = add_products16(out + k, interpolate16<FETCH>(pcm, p, lanes, active), weights, flags, active);
  }
  return flags;
}
