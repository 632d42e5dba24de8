// The SoundFont voices' cubic and windowed-sinc interpolation, part of the
// voice kernels' one body (voice_kernel_body.h includes this after
// font_kernel_body.h, inside its internal namespace). Written with the
// compilers' vector types as the rest of the font kernels are: every lane
// takes the same IEEE operations in the same order and the sums run in a
// fixed tree, so every set gives the same floats. Partial groups go through
// the same vector code (unused lanes zero), never through a scalar copy.

// ---- Cubic: eight frames a vector, one frame a lane ----

// Catmull-Rom through xm1, x0, x1, x2 at t in [0, 1), in Horner form.
inline void font_cubic8(const FontF8& xm1, const FontF8& x0, const FontF8& x1, const FontF8& x2,
                        const FontF8& t, FontF8* y) {
  const FontF8 a = (x0 - x1) * 3.0f + (x2 - xm1);
  const FontF8 b = ((xm1 * 2.0f - x0 * 5.0f) + (x1 * 4.0f - x2));
  const FontF8 c = x1 - xm1;
  *y = x0 + (t * 0.5f) * (c + t * (b + t * a));
}

void font_cubic_run(const int16_t* __restrict d, uint64_t pos, uint64_t step, float* __restrict out,
                    int32_t n) {
  for (int32_t k = 0; k < n; k += 8) {
    const int32_t m = n - k < 8 ? n - k : 8;
    float xm1[8] = {}, x0[8] = {}, x1[8] = {}, x2[8] = {}, t[8] = {};
    for (int j = 0; j < m; j++, pos += step) {
      const int16_t* p = d + uint32_t(pos >> 32);
      xm1[j] = float(p[-1]);
      x0[j] = float(p[0]);
      x1[j] = float(p[1]);
      x2[j] = float(p[2]);
      t[j] = float(int32_t(uint32_t(pos) >> 8)) * FONT_FRACTION_SCALE;
    }
    FontF8 a, b, c, e, f;
    std::memcpy(&a, xm1, sizeof a);
    std::memcpy(&b, x0, sizeof b);
    std::memcpy(&c, x1, sizeof c);
    std::memcpy(&e, x2, sizeof e);
    std::memcpy(&f, t, sizeof f);
    FontF8 y;
    font_cubic8(a, b, c, e, f, &y);
    if (m == 8) {
      std::memcpy(out + k, &y, sizeof y);
    } else {
      float lanes[8];
      std::memcpy(lanes, &y, sizeof lanes);
      std::memcpy(out + k, lanes, sizeof(float) * size_t(m));
    }
  }
}

// ---- Sinc: one frame at a time, the taps in lanes ----

typedef int16_t FontS8 __attribute__((vector_size(16)));

// The sum of the eight lanes, as a fixed tree.
inline float font_lane_total(const FontF8& s) {
  const FontF8 a = s + __builtin_shufflevector(s, s, 4, 5, 6, 7, 0, 1, 2, 3);
  const FontF8 b = a + __builtin_shufflevector(a, a, 2, 3, 0, 1, 6, 7, 4, 5);
  const FontF8 c = b + __builtin_shufflevector(b, b, 1, 0, 3, 2, 5, 4, 7, 6);
  return c[0];
}

// One frame: groups of eight taps, their products summed group by group in
// one vector, then across its lanes.
inline float font_sinc_one(const int16_t* d, const FontSincBand& band, uint64_t pos) {
  const int16_t* p = d + uint32_t(pos >> 32) - band.before();
  const uint32_t fraction = uint32_t(pos);
  const float* row = band.rows + size_t(fraction >> (32 - FONT_SINC_PHASE_BITS)) * size_t(2 * band.taps);
  const float f = float(int32_t((fraction << FONT_SINC_PHASE_BITS) >> 8)) * FONT_FRACTION_SCALE;
  FontF8 sum = FontF8{};
  for (int32_t g = 0; g < band.taps; g += 8, p += 8, row += 16) {
    FontS8 raw;
    FontF8 c, change;
    std::memcpy(&raw, p, sizeof raw);
    std::memcpy(&c, row, sizeof c);
    std::memcpy(&change, row + 8, sizeof change);
    sum += __builtin_convertvector(raw, FontF8) * (c + f * change);
  }
  return font_lane_total(sum);
}

void font_sinc_run(const int16_t* __restrict d, FontSincBand band, uint64_t pos, uint64_t step,
                   float* __restrict out, int32_t n) {
  for (int32_t k = 0; k < n; k++, pos += step) out[k] = font_sinc_one(d, band, pos);
}
