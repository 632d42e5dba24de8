// The SoundFont voices' kernels, part of the voice kernels' one body
// (voice_kernel_body.h includes this inside its internal namespace). They are
// written with the compilers' vector types, 8 floats wide, which each level's
// flags turn into its own instructions (two SSE registers, or one AVX
// register). Each lane does the same IEEE operations in the same order as the
// scalar tails, with no fused multiply-add, so every set gives the same floats.

typedef float FontF8 __attribute__((vector_size(32)));
typedef int32_t FontI8 __attribute__((vector_size(32)));
typedef uint32_t FontU8 __attribute__((vector_size(32)));

constexpr float FONT_FRACTION_SCALE = 0x1p-24f;  // a 32-bit fraction taken to its top 24 bits
// A silent input would let the filter's state decay into denormal numbers,
// which the processor handles many times slower; a tiny offset on every output
// keeps it normal (far below anything that reaches the block's integers).
constexpr float FONT_ANTI_DENORMAL = 1e-15f;

inline float font_interpolate_one(int32_t pair, uint32_t fraction) {
  const float a = float(int32_t(uint32_t(pair) << 16) >> 16);
  const float b = float(pair >> 16);
  const float t = float(int32_t(fraction >> 8)) * FONT_FRACTION_SCALE;
  return a + t * (b - a);
}

void font_interpolate(const int32_t* __restrict pairs, const uint32_t* __restrict fractions,
                      float* __restrict out, int32_t n) {
  int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    FontU8 p, f;
    std::memcpy(&p, pairs + k, sizeof p);
    std::memcpy(&f, fractions + k, sizeof f);
    const FontF8 a = __builtin_convertvector(FontI8(p << 16) >> 16, FontF8);
    const FontF8 b = __builtin_convertvector(FontI8(p) >> 16, FontF8);
    const FontF8 t = __builtin_convertvector(FontI8(f >> 8), FontF8) * FONT_FRACTION_SCALE;
    const FontF8 y = a + t * (b - a);
    std::memcpy(out + k, &y, sizeof y);
  }
  for (; k < n; k++) out[k] = font_interpolate_one(pairs[k], fractions[k]);
}

// The pair at a 32.32 position and its fraction, as font_interpolate takes them.
inline int32_t font_pair_at(const int16_t* d, uint64_t pos) {
  int32_t pair;
  std::memcpy(&pair, d + uint32_t(pos >> 32), sizeof pair);
  return pair;
}

#if KERNEL_LEVEL >= 4
// Sixteen frames from pos on (pos + k step, k = 0..15), their pairs picked out
// of the window at d by a 16-bit permute (one window of 32 samples, or two of
// 64: WINDOWS), or gathered one by one (WINDOWS 0). Positions are taken in
// 64 bits, so any step gives the portable set's pairs and fractions.
template <int WINDOWS>
inline __m512 font_interpolate16(const int16_t* d, int32_t readable, uint64_t pos,
                                 __m512i lanes_low, __m512i lanes_high) {
  const int32_t first = int32_t(pos >> 32);
  const __m512i fraction = _mm512_set1_epi64(int64_t(uint32_t(pos)));
  const __m512i low = _mm512_add_epi64(fraction, lanes_low);    // frames 0..7
  const __m512i high = _mm512_add_epi64(fraction, lanes_high);  // frames 8..15
  // The 32-bit halves of the sixteen 64-bit positions: offsets from `first`
  // (high halves) and fractions (low halves).
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512i offset = _mm512_permutex2var_epi32(low, odd, high);
  const __m512i fractions = _mm512_permutex2var_epi32(low, _mm512_sub_epi32(odd, _mm512_set1_epi32(1)), high);
  const int16_t* base = d + first;
  __m512i pairs;
  if constexpr (WINDOWS == 0) {
    pairs = _mm512_i32gather_epi32(offset, base, sizeof(int16_t));
  } else {
    // Word 2k of the permute's index is sample offset_k, word 2k + 1 the next.
    const __m512i words = _mm512_or_si512(offset, _mm512_slli_epi32(_mm512_add_epi32(offset, _mm512_set1_epi32(1)), 16));
    // Samples past the readable data are never picked; masking them keeps the loads inside it.
    const int32_t left = readable - first;
    const __mmask32 first_mask = left >= 32 ? ~__mmask32(0) : __mmask32((1u << left) - 1);
    const __m512i window = _mm512_maskz_loadu_epi16(first_mask, base);
    if constexpr (WINDOWS == 1) {
      pairs = _mm512_permutexvar_epi16(words, window);
    } else {
      const int32_t rest = left - 32;
      const __mmask32 second_mask = rest >= 32 ? ~__mmask32(0) : rest <= 0 ? 0 : __mmask32((1u << rest) - 1);
      pairs = _mm512_permutex2var_epi16(window, words, _mm512_maskz_loadu_epi16(second_mask, base + 32));
    }
  }
  const __m512 a = _mm512_cvtepi32_ps(_mm512_srai_epi32(_mm512_slli_epi32(pairs, 16), 16));
  const __m512 b = _mm512_cvtepi32_ps(_mm512_srai_epi32(pairs, 16));
  const __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(fractions, 8)),
                                 _mm512_set1_ps(FONT_FRACTION_SCALE));
  return _mm512_add_ps(a, _mm512_mul_ps(t, _mm512_sub_ps(b, a)));
}

template <int WINDOWS>
int32_t font_interpolate_groups(const int16_t* d, int32_t readable, uint64_t pos, uint64_t step,
                                float* out, int32_t n) {
  alignas(64) uint64_t steps[16];
  for (int k = 0; k < 16; k++) steps[k] = uint64_t(k) * step;
  const __m512i lanes_low = _mm512_load_si512(steps), lanes_high = _mm512_load_si512(steps + 8);
  int32_t k = 0;
  for (; k + 16 <= n; k += 16, pos += 16 * step)
    _mm512_storeu_ps(out + k, font_interpolate16<WINDOWS>(d, readable, pos, lanes_low, lanes_high));
  return k;
}
#endif

#if KERNEL_LEVEL == 3
// Eight frames from pos on with their pairs picked out of the window at d (17
// samples, or 33: WINDOWS) by the patch voices' permutes. Positions are taken
// in 64 bits, so any step gives the portable set's pairs and fractions.
template <int WINDOWS>
inline FontF8 font_interpolate8(const int16_t* d, uint64_t pos, __m256i lanes_low, __m256i lanes_high) {
  const __m256i fraction = _mm256_set1_epi64x(int64_t(uint32_t(pos)));
  const __m256 low = _mm256_castsi256_ps(_mm256_add_epi64(fraction, lanes_low));    // frames 0..3
  const __m256 high = _mm256_castsi256_ps(_mm256_add_epi64(fraction, lanes_high));  // frames 4..7
  // Within each 128-bit half the shuffles give frames 0 1 4 5 | 2 3 6 7; the
  // permute puts them in order.
  const __m256i offset = _mm256_permute4x64_epi64(
      _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i fractions = _mm256_permute4x64_epi64(
      _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0));
  const int16_t* base = d + uint32_t(pos >> 32);
  const __m256i pairs = WINDOWS == 1 ? pairs_in_window(base, offset) : pairs_in_two_windows(base, offset);
  const FontU8 p = FontU8(pairs), f = FontU8(fractions);
  const FontF8 a = __builtin_convertvector(FontI8(p << 16) >> 16, FontF8);
  const FontF8 b = __builtin_convertvector(FontI8(p) >> 16, FontF8);
  const FontF8 t = __builtin_convertvector(FontI8(f >> 8), FontF8) * FONT_FRACTION_SCALE;
  return a + t * (b - a);
}

// Groups of eight frames while the window stays inside the readable data.
template <int WINDOWS>
int32_t font_interpolate_groups(const int16_t* d, int32_t readable, uint64_t pos, uint64_t step,
                                float* out, int32_t n) {
  const __m256i lanes_low = _mm256_setr_epi64x(0, int64_t(step), int64_t(2 * step), int64_t(3 * step));
  const __m256i lanes_high = _mm256_add_epi64(lanes_low, _mm256_set1_epi64x(int64_t(4 * step)));
  constexpr int64_t REACH = 16 * WINDOWS + 1;  // samples a window read takes from its first
  int32_t k = 0;
  for (; k + 8 <= n && int64_t(pos >> 32) + REACH <= readable; k += 8, pos += 8 * step) {
    const FontF8 y = font_interpolate8<WINDOWS>(d, pos, lanes_low, lanes_high);
    std::memcpy(out + k, &y, sizeof y);
  }
  return k;
}
#endif

void font_interpolate_run(const int16_t* __restrict d, int32_t readable, uint64_t pos,
                          uint64_t step, float* __restrict out, int32_t n) {
  int32_t k = 0;
#if KERNEL_LEVEL >= 4
  // The sixteenth frame's second sample must lie inside the window: offset
  // (fraction below one frame plus 15 steps) at most 30, or 62.
  constexpr uint64_t ONE = uint64_t(1) << 32;
  if (step <= (31 * ONE - ONE) / 15)
    k = font_interpolate_groups<1>(d, readable, pos, step, out, n);
  else if (step <= (63 * ONE - ONE) / 15)
    k = font_interpolate_groups<2>(d, readable, pos, step, out, n);
  else
    k = font_interpolate_groups<0>(d, readable, pos, step, out, n);
  pos += uint64_t(k) * step;
#else
#if KERNEL_LEVEL == 3
  // The eighth frame's second sample must lie inside the window: offset at most 15, or 31.
  constexpr uint64_t ONE = uint64_t(1) << 32;
  if (step <= (16 * ONE - ONE) / 7)
    k = font_interpolate_groups<1>(d, readable, pos, step, out, n);
  else if (step <= (32 * ONE - ONE) / 7)
    k = font_interpolate_groups<2>(d, readable, pos, step, out, n);
  pos += uint64_t(k) * step;
#endif
  (void)readable;
  // Pairs and fractions a vector's worth at a time, then the arithmetic in vectors.
  for (; k + 8 <= n; k += 8) {
    int32_t pairs[8];
    uint32_t fractions[8];
    for (int j = 0; j < 8; j++, pos += step) {
      pairs[j] = font_pair_at(d, pos);
      fractions[j] = uint32_t(pos);
    }
    font_interpolate(pairs, fractions, out + k, 8);
  }
#endif
  for (; k < n; k++, pos += step) out[k] = font_interpolate_one(font_pair_at(d, pos), uint32_t(pos));
}

void font_filter(const FontFilterBlock* __restrict f, FontFilterState* __restrict s,
                 float* __restrict x, int32_t n) {
  static_assert(FONT_FILTER_BLOCK == 8, "one vector per block");
  float x1 = s->x1, x2 = s->x2, y1 = s->y1, y2 = s->y2;
  int32_t k = 0;
  if (n >= FONT_FILTER_BLOCK) {
    FontF8 c[FONT_FILTER_BLOCK], from_x1, from_x2, from_level, from_step;
    std::memcpy(&c, f->input, sizeof c);
    std::memcpy(&from_x1, f->state[0], sizeof from_x1);
    std::memcpy(&from_x2, f->state[1], sizeof from_x2);
    std::memcpy(&from_level, f->state[2], sizeof from_level);
    std::memcpy(&from_step, f->state[3], sizeof from_step);
    // The next level and step's terms, in every lane.
    const FontF8 level_from_level = from_level[7] + FontF8{}, level_from_step = from_step[7] + FontF8{};
    const FontF8 step_from_level = f->step_from_level + FontF8{}, step_from_step = f->step_from_step + FontF8{};
    // Level and step in every lane: all that one block waits for from the one before.
    FontF8 level = y1 + FontF8{}, step = (y1 - y2) + FontF8{};
    for (; k + FONT_FILTER_BLOCK <= n; k += FONT_FILTER_BLOCK) {
      // The inputs' part, summed as a tree; each input is broadcast from memory.
      const float* in = x + k;
      const FontF8 p = ((from_x1 * x1 + from_x2 * x2) + (c[0] * in[0] + c[1] * in[1])) +
                       ((c[2] * in[2] + c[3] * in[3]) + (c[4] * in[4] + c[5] * in[5])) +
                       ((c[6] * in[6] + c[7] * in[7]) + FONT_ANTI_DENORMAL);
      x1 = in[7];
      x2 = in[6];
      const FontF8 y = (p + from_level * level) + from_step * step;
      std::memcpy(x + k, &y, sizeof y);
      // Lane 7 of y again, everywhere, by the same operations, and the step to it.
      const FontF8 p7 = __builtin_shufflevector(p, p, 7, 7, 7, 7, 7, 7, 7, 7);
      const FontF8 p6 = __builtin_shufflevector(p, p, 6, 6, 6, 6, 6, 6, 6, 6);
      const FontF8 next_level = (p7 + level_from_level * level) + level_from_step * step;
      step = ((p7 - p6) + step_from_level * level) + step_from_step * step;
      level = next_level;
    }
    y1 = level[0];
    y2 = level[0] - step[0];
  }
  for (; k < n; k++) {
    const float in = x[k];
    const float y = f->b0 * in + f->b1 * x1 + f->b2 * x2 - f->a1 * y1 - f->a2 * y2 + FONT_ANTI_DENORMAL;
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = y;
    x[k] = y;
  }
  *s = FontFilterState{x1, x2, y1, y2};
}

constexpr FontF8 FONT_LANE_INDEX = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f};

void font_mix_stereo(const float* __restrict x, float* __restrict out, int32_t n, float gain,
                     float step, float l, float r) {
  int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    FontF8 v, low, high;
    std::memcpy(&v, x + k, sizeof v);
    std::memcpy(&low, out + 2 * k, sizeof low);
    std::memcpy(&high, out + 2 * k + 8, sizeof high);
    const FontF8 y = v * (gain + step * (FONT_LANE_INDEX + float(k)));
    const FontF8 left = y * l;
    const FontF8 right = y * r;
    low += __builtin_shufflevector(left, right, 0, 8, 1, 9, 2, 10, 3, 11);
    high += __builtin_shufflevector(left, right, 4, 12, 5, 13, 6, 14, 7, 15);
    std::memcpy(out + 2 * k, &low, sizeof low);
    std::memcpy(out + 2 * k + 8, &high, sizeof high);
  }
  for (; k < n; k++) {
    const float y = x[k] * (gain + step * float(k));
    out[2 * k] += y * l;
    out[2 * k + 1] += y * r;
  }
}

void font_mix_mono(const float* __restrict x, float* __restrict out, int32_t n, float gain,
                   float step, float level) {
  int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    FontF8 v, o;
    std::memcpy(&v, x + k, sizeof v);
    std::memcpy(&o, out + k, sizeof o);
    o += v * (gain + step * (FONT_LANE_INDEX + float(k))) * level;
    std::memcpy(out + k, &o, sizeof o);
  }
  for (; k < n; k++) out[k] += x[k] * (gain + step * float(k)) * level;
}

// ---- Voices side by side (FontLanes) ----

// Sixteen lanes, held as parts of the widest vector each level's registers
// take whole (sixteen floats for AVX-512, eight for AVX2, four below): the
// compilers take a shuffle of a vector wider than a register apart element by
// element, and a part's shuffles map onto the register's own. Every operation
// is lane by lane, so each level gives the same floats.
#if KERNEL_LEVEL >= 4
constexpr int FONT_PART = 16;
#elif KERNEL_LEVEL == 3
constexpr int FONT_PART = 8;
#else
constexpr int FONT_PART = 4;
#endif
typedef float FontPart __attribute__((vector_size(FONT_PART * sizeof(float))));
constexpr int FONT_PARTS = 16 / FONT_PART;

struct FontF16 {
  FontPart part[FONT_PARTS];
  FontF16& operator+=(const FontF16& b) {
    for (int p = 0; p < FONT_PARTS; p++) part[p] += b.part[p];
    return *this;
  }
  float operator[](int i) const {
    float lanes[16];
    std::memcpy(lanes, part, sizeof lanes);
    return lanes[i];
  }
};
static_assert(sizeof(FontF16) == 16 * sizeof(float), "sixteen lanes, no padding");
static_assert(FONT_LANES == 16, "one FontF16 per frame");

inline FontF16 operator+(FontF16 a, const FontF16& b) { return a += b; }
inline FontF16 operator*(FontF16 a, const FontF16& b) {
  for (int p = 0; p < FONT_PARTS; p++) a.part[p] *= b.part[p];
  return a;
}
inline FontF16 operator+(FontF16 a, float b) {
  for (int p = 0; p < FONT_PARTS; p++) a.part[p] += b;
  return a;
}

inline void font_load16(FontF16& v, const float* p) { std::memcpy(&v, p, sizeof v); }

// Within one part, a and b trade the blocks of B lanes (B below the part's
// width) as font_exchange below describes.
template <int B>
[[gnu::always_inline]] inline void font_exchange_part(FontPart& lo, FontPart& hi) {
  const FontPart a = lo, b = hi;
#if KERNEL_LEVEL >= 4
  if constexpr (B == 8) {
    lo = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    hi = __builtin_shufflevector(a, b, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
  } else if constexpr (B == 4) {
    lo = __builtin_shufflevector(a, b, 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
    hi = __builtin_shufflevector(a, b, 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  } else if constexpr (B == 2) {
    lo = __builtin_shufflevector(a, b, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
    hi = __builtin_shufflevector(a, b, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
  } else {
    lo = __builtin_shufflevector(a, b, 0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30);
    hi = __builtin_shufflevector(a, b, 1, 17, 3, 19, 5, 21, 7, 23, 9, 25, 11, 27, 13, 29, 15, 31);
  }
#elif KERNEL_LEVEL == 3
  if constexpr (B == 4) {
    lo = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
    hi = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
  } else if constexpr (B == 2) {
    lo = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
    hi = __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
  } else {
    lo = __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14);
    hi = __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15);
  }
#else
  if constexpr (B == 2) {
    lo = __builtin_shufflevector(a, b, 0, 1, 4, 5);
    hi = __builtin_shufflevector(a, b, 2, 3, 6, 7);
  } else {
    lo = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    hi = __builtin_shufflevector(a, b, 1, 5, 3, 7);
  }
#endif
}

// Rows lo and hi (hi the row B on) trade their off-diagonal B-by-B blocks:
// lo keeps the lanes whose bit B is clear and takes hi's in place of the
// others, hi the other way round (for the lane sums below). Blocks of whole
// parts only change places.
template <int B>
inline void font_exchange(FontF16& lo, FontF16& hi) {
  if constexpr (B >= FONT_PART) {
    constexpr int SHIFT = B / FONT_PART;  // parts in a block
    for (int p = 0; p < FONT_PARTS; p++)
      if (p & SHIFT) {
        const FontPart taken = lo.part[p];
        lo.part[p] = hi.part[p - SHIFT];
        hi.part[p - SHIFT] = taken;
      }
  } else {
    for (int p = 0; p < FONT_PARTS; p++) font_exchange_part<B>(lo.part[p], hi.part[p]);
  }
}

// 2B vectors to B: each pair trades blocks as in the transpose and is added,
// so that after B = 8, 4, 2, 1 lane j of v[0] holds the sum of v[j]'s lanes.
template <int B>
inline void font_sum_stage(FontF16* v) {
  for (int i = 0; i < B; i++) {
    FontF16 a = v[i], b = v[i + B];
    font_exchange<B>(a, b);
    v[i] = a + b;
  }
}

inline void font_lane_sums(FontF16* v) {
  font_sum_stage<8>(v);
  font_sum_stage<4>(v);
  font_sum_stage<2>(v);
  font_sum_stage<1>(v);
}

// One part of a group's lanes (FONT_PART voices): their filters and gains,
// held in registers over a run of frames, so that a frame's step loads and
// stores nothing but its input and its sums.
struct FontLanePart {
  FontPart b0, b1, b2, a2, e;
  FontPart x1, x2, level, step;
  FontPart left, left_step, right, right_step;

  static FontPart at(const float* lanes, int p) {
    FontPart v;
    std::memcpy(&v, lanes + p * FONT_PART, sizeof v);
    return v;
  }
  static void put(float* lanes, int p, const FontPart& v) { std::memcpy(lanes + p * FONT_PART, &v, sizeof v); }
  void load(const FontLanes& s, int p) {
    b0 = at(s.b0, p), b1 = at(s.b1, p), b2 = at(s.b2, p), a2 = at(s.a2, p), e = at(s.e, p);
    x1 = at(s.x1, p), x2 = at(s.x2, p), level = at(s.level, p), step = at(s.step, p);
    left = at(s.left, p), left_step = at(s.left_step, p), right = at(s.right, p), right_step = at(s.right_step, p);
  }
  void store(FontLanes* s, int p) const {
    put(s->x1, p, x1), put(s->x2, p, x2), put(s->level, p, level), put(s->step, p, step);
    put(s->left, p, left), put(s->right, p, right);
  }
  // One step, with the anti-denormal offset the blocks add; the output is the
  // new level. The feedback's two products are summed first and the new level
  // takes the input's part and theirs in turn, so that one step waits on the
  // one before for a multiply and two adds.
  [[gnu::always_inline]] void run(const FontPart& in) {
    const FontPart p = ((b0 * in + b1 * x1) + b2 * x2) + FONT_ANTI_DENORMAL;
    const FontPart feedback = e * level + a2 * step;
    step = p + feedback;
    level = (level + p) + feedback;
    x2 = x1;
    x1 = in;
  }
};

// A FONT_PART-square block of rows turned to columns (stages B = FONT_PART / 2 .. 1).
template <int B>
[[gnu::always_inline]] inline void font_part_transpose(FontPart* rows) {
  if constexpr (B >= 1) {
#pragma GCC unroll 16
    for (int i = 0; i < FONT_PART; i++)
      if ((i & B) == 0) font_exchange_part<B>(rows[i], rows[i + B]);
    font_part_transpose<B / 2>(rows);
  }
}

// Sixteen frames of FONT_PART rows (x the first row's first frame), turned to
// each frame's FONT_PART lanes.
[[gnu::always_inline]] inline void font_part_frames(const float* x, int32_t stride, FontPart* frames) {
#pragma GCC unroll 4
  for (int b = 0; b < 16; b += FONT_PART) {
    FontPart rows[FONT_PART];
#pragma GCC unroll 16
    for (int l = 0; l < FONT_PART; l++) std::memcpy(&rows[l], x + l * stride + b, sizeof rows[l]);
    font_part_transpose<FONT_PART / 2>(rows);
#pragma GCC unroll 16
    for (int j = 0; j < FONT_PART; j++) frames[b + j] = rows[j];
  }
}

constexpr int FONT_LANE_CHUNK = 64;  // frames whose sums wait for the turn to stereo pairs
// The same with S send buses' sums beside the mix's: fewer, so that all the
// sums stay in the first-level cache with the rows.
template <int S>
constexpr int font_lane_chunk() { return S == 0 ? FONT_LANE_CHUNK : FONT_LANE_CHUNK / 2; }

// One part's frames [0, n) (n <= font_lane_chunk<S>()) into part p of the sums,
// left and right of frame j at 2j and 2j + 1: set by the first group, added to
// by the others, in the groups' order. With S sends, send bus b's sums follow
// at b + 1 times 2 font_lane_chunk<S>() on, each side's output times the lane's send.
template <bool FIRST, int S>
[[gnu::always_inline]] inline void font_part_run(FontLanePart& q, const FontPart* send, const float* x,
                                                 int32_t stride, int p, FontF16* sums, int32_t n) {
  for (int32_t k = 0; k < n; k += 16) {
    FontPart in[16];
    font_part_frames(x + k, stride, in);
    const int32_t m = n - k < 16 ? n - k : 16;
    FontF16* frame = sums + 2 * k;
#pragma GCC unroll 16
    for (int32_t j = 0; j < m; j++, frame += 2) {
      q.run(in[j]);
      const FontPart left = q.level * q.left, right = q.level * q.right;
      if constexpr (FIRST) {
        frame[0].part[p] = left;
        frame[1].part[p] = right;
      } else {
        frame[0].part[p] += left;
        frame[1].part[p] += right;
      }
      for (int b = 0; b < S; b++) {
        FontF16* bus = frame + (b + 1) * 2 * font_lane_chunk<S>();
        if constexpr (FIRST) {
          bus[0].part[p] = left * send[b];
          bus[1].part[p] = right * send[b];
        } else {
          bus[0].part[p] += left * send[b];
          bus[1].part[p] += right * send[b];
        }
      }
      q.left += q.left_step;
      q.right += q.right_step;
    }
  }
}

// Frames [0, len) of one bus's side sums (sums as font_part_run leaves them)
// added into out, sixteen frames at a time: each frame's left and right lane
// sums come out as stereo pairs.
inline void font_sums_out(FontF16* sums, float* __restrict out, int32_t len) {
  for (int32_t k = 0; k < len; k += 16) {
    const int32_t m = len - k < 16 ? len - k : 16;
    FontF16* sides = sums + 2 * k;
    for (int32_t j = 2 * m; j < 32; j++) sides[j] = FontF16{};
    font_lane_sums(sides);
    font_lane_sums(sides + 16);
    const FontF16 &first = sides[0], &second = sides[16];
    float* o = out + 2 * k;
    if (m == 16) {
      FontF16 a, b;
      font_load16(a, o);
      font_load16(b, o + 16);
      a += first;
      b += second;
      std::memcpy(o, &a, sizeof a);
      std::memcpy(o + 16, &b, sizeof b);
    } else {
      for (int i = 0; i < 2 * m; i++) o[i] += i < 16 ? first[i] : second[i - 16];
    }
  }
}

// G groups of lanes (rows g * 16 + l of x) over n frames: their sides are
// summed across the groups first, so that one turn from lanes to stereo pairs
// serves them all. Each part of each group runs alone over a chunk of frames.
// With S sends, sends[b] takes send bus b's sums the same way.
template <int G, int S>
void font_lane_groups(FontLanes* __restrict s, const float* __restrict x, int32_t stride,
                      float* __restrict out, float* const* sends, int32_t n) {
  constexpr int32_t CHUNK = font_lane_chunk<S>();
  alignas(64) FontF16 sums[(1 + S) * 2 * CHUNK];
  // The gains move on from chunk to chunk in s, and are put back at the end.
  float gains[G][2][FONT_LANES];
  for (int g = 0; g < G; g++) {
    std::memcpy(gains[g][0], s[g].left, sizeof gains[g][0]);
    std::memcpy(gains[g][1], s[g].right, sizeof gains[g][1]);
  }
  for (int32_t c = 0; c < n; c += CHUNK) {
    const int32_t len = n - c < CHUNK ? n - c : CHUNK;
    for (int g = 0; g < G; g++) {
      for (int p = 0; p < FONT_PARTS; p++) {
        FontLanePart q;
        q.load(s[g], p);
        FontPart send[S > 0 ? S : 1];
        for (int b = 0; b < S; b++) send[b] = FontLanePart::at(s[g].send[b], p);
        const float* rows = x + (g * 16 + p * FONT_PART) * stride + c;
        if (g == 0)
          font_part_run<true, S>(q, send, rows, stride, p, sums, len);
        else
          font_part_run<false, S>(q, send, rows, stride, p, sums, len);
        q.store(s + g, p);
      }
    }
    font_sums_out(sums, out + 2 * c, len);
    for (int b = 0; b < S; b++) font_sums_out(sums + (b + 1) * 2 * CHUNK, sends[b] + 2 * c, len);
  }
  for (int g = 0; g < G; g++) {
    std::memcpy(s[g].left, gains[g][0], sizeof gains[g][0]);
    std::memcpy(s[g].right, gains[g][1], sizeof gains[g][1]);
  }
}

constexpr int FONT_GROUPS_AT_ONCE = 3;  // more would leave too few registers

template <int S>
void font_lanes_render_sending(FontLanes* __restrict s, int groups, const float* __restrict x, int32_t stride,
                               float* __restrict out, float* const* sends, int32_t n) {
  for (int g = 0; g < groups; g += FONT_GROUPS_AT_ONCE) {
    const float* rows = x + g * FONT_LANES * stride;
    switch (groups - g) {
      case 1: font_lane_groups<1, S>(s + g, rows, stride, out, sends, n); break;
      case 2: font_lane_groups<2, S>(s + g, rows, stride, out, sends, n); break;
      default: font_lane_groups<3, S>(s + g, rows, stride, out, sends, n); break;
    }
  }
}

void font_lanes_render(FontLanes* __restrict s, int groups, const float* __restrict x, int32_t stride,
                       float* __restrict out, int32_t n) {
  font_lanes_render_sending<0>(s, groups, x, stride, out, nullptr, n);
}

void font_lanes_send(FontLanes* __restrict s, int groups, const float* __restrict x, int32_t stride,
                     float* __restrict out, float* const* sends, int send_count, int32_t n) {
  switch (send_count) {
    case 0: font_lanes_render_sending<0>(s, groups, x, stride, out, sends, n); break;
    case 1: font_lanes_render_sending<1>(s, groups, x, stride, out, sends, n); break;
    default: font_lanes_render_sending<2>(s, groups, x, stride, out, sends, n); break;
  }
}

// ---- The bus into the block ----

constexpr float FONT_INT32_LIMIT = 2147483520.0f;  // largest float below 2^31

inline int32_t font_to_block(float x) {
  return int32_t(x < -FONT_INT32_LIMIT ? -FONT_INT32_LIMIT : x > FONT_INT32_LIMIT ? FONT_INT32_LIMIT : x);
}

// A plain loop, which the compilers turn into each level's vectors.
void font_bus_to_block(float* __restrict bus, int32_t* __restrict out, int32_t n) {
  for (int32_t k = 0; k < n; k++) {
    out[k] = add_saturating(out[k], font_to_block(bus[k]));
    bus[k] = 0.0f;
  }
}
