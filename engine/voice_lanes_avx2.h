// The voice kernels' eight lanes (AVX2), part of their one body
// (voice_kernel_body.h includes this inside its internal namespace): the
// fused loops' groups of eight frames. The AVX-512 set takes the fetch
// choice from here too.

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
  return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(even, word)),
                                              _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(odd, word)),
                                              _mm256_castsi256_ps(_mm256_slli_epi32(d, 31))));
}

// The same for offsets 0..31 of pcm[0..32]: the lower and upper windows' pairs,
// chosen by bit 4 of the offset.
inline __m256i pairs_in_two_windows(const int16_t* pcm, __m256i d) {
  __m256i low = pairs_in_window(pcm, d);
  __m256i high = pairs_in_window(pcm + 16, d);
  return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(low), _mm256_castsi256_ps(high),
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
  return s <= ONE_WINDOW_STEP ? Fetch::ONE_WINDOW : s <= TWO_WINDOW_STEP ? Fetch::TWO_WINDOWS : Fetch::SINGLY;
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
  return _mm256_or_si256(flags, _mm256_and_si256(_mm256_xor_si256(a, sum), _mm256_xor_si256(b, sum)));
}

inline bool any_overflow8(__m256i flags) { return _mm256_movemask_ps(_mm256_castsi256_ps(flags)) != 0; }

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
__m256i interpolate_mix_mono8(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p, uint32_t s,
                              int32_t frames, int32_t level) {
  static constexpr int order[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const __m256i lanes = lanes8(order, s);
  const __m256i weights = _mm256_set1_epi32(level);
  __m256i flags = _mm256_setzero_si256();
  for (int32_t k = 0; k < frames; k += 8, p += 8 * s)
    flags = add_products8(out + k, interpolate8<FETCH>(pcm, p, lanes), weights, flags);
  return flags;
}
