// The voice kernels' four lanes (SSE2; SSE4.1 inserts the pairs instead of
// unpacking them), part of their one body (voice_kernel_body.h includes this
// inside its internal namespace). Every wider set takes the plain kernels'
// lanes from here too.

// Redoes out[k * stride] (already out + weight x[k] with wrap-around) with saturation.
void saturate_wrapped(int32_t* out, const int16_t* x, int32_t n, int32_t weight, int stride) {
  for (int32_t k = 0; k < n; k++) {
    int32_t b = weight * x[k];
    int32_t a = int32_t(uint32_t(out[k * stride]) - uint32_t(b));
    out[k * stride] = add_saturating(a, b);
  }
}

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

inline __m128i lanes4(uint32_t s) { return _mm_setr_epi32(0, int32_t(s), int32_t(2 * s), int32_t(3 * s)); }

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

// ---- The plain kernels' lanes: eight frames a step, the frames taken returned ----

inline int32_t interpolate_lanes(const int16_t* __restrict pcm, int16_t* __restrict out, uint32_t p,
                                 uint32_t s, int32_t n) {
  const __m128i lanes = lanes4(s);
  int32_t k = 0;
  for (; k + 8 <= n; k += 8, p += 8 * s) {
    __m128i low = interpolate4(pcm, p, s, lanes);
    __m128i high = interpolate4(pcm, p + 4 * s, s, lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(low, high));
  }
  return k;
}

inline int32_t mix_stereo_lanes(int32_t* __restrict out, const int16_t* __restrict x, int32_t n, int32_t l,
                                int32_t r) {
  // Each 32-bit lane holds a sample twice; the weights (l, 0), (r, 0) pick it once.
  const __m128i weights = _mm_setr_epi32(l, r, l, r);
  __m128i flags = _mm_setzero_si128();
  int32_t k = 0;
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
  return k;
}

inline int32_t mix_mono_lanes(int32_t* __restrict out, const int16_t* __restrict x, int32_t n,
                              int32_t level) {
  const __m128i weights = _mm_set1_epi32(level);
  const __m128i zero = _mm_setzero_si128();
  __m128i flags = _mm_setzero_si128();
  int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
    flags = add_products(out + k, _mm_unpacklo_epi16(samples, zero), weights, flags);
    flags = add_products(out + k + 4, _mm_unpackhi_epi16(samples, zero), weights, flags);
  }
  if (any_overflow(flags)) saturate_wrapped(out, x, k, level, 1);
  return k;
}

// ---- The fused loops' four-frame groups over the first `frames` frames (a
// multiple of 4); they return the overflow record ----

inline __m128i interpolate_mix_stereo4(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                                       uint32_t s, int32_t frames, int32_t l, int32_t r) {
  const __m128i lanes = lanes4(s);
  const __m128i weights = _mm_setr_epi32(l, r, l, r);
  __m128i flags = _mm_setzero_si128();
  for (int32_t k = 0; k < frames; k += 4, p += 4 * s) {
    __m128i x = interpolate4(pcm, p, s, lanes);
    flags = add_products(out + 2 * k, _mm_unpacklo_epi32(x, x), weights, flags);
    flags = add_products(out + 2 * k + 4, _mm_unpackhi_epi32(x, x), weights, flags);
  }
  return flags;
}

inline __m128i interpolate_mix_mono4(const int16_t* __restrict pcm, int32_t* __restrict out, uint32_t p,
                                     uint32_t s, int32_t frames, int32_t level) {
  const __m128i lanes = lanes4(s);
  const __m128i weights = _mm_set1_epi32(level);
  __m128i flags = _mm_setzero_si128();
  for (int32_t k = 0; k < frames; k += 4, p += 4 * s)
    flags = add_products(out + k, interpolate4(pcm, p, s, lanes), weights, flags);
  return flags;
}
