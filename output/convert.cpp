// Sample converters from the engine's 32-bit blocks to the output formats, and
// the mu-law table they use.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "output/output_internal.h"

namespace {

// ---- The mu-law table ----
// The byte for a code m = 16 * segment + step is 0xFF - m for values >= 0 and
// 0x7F - m for negative values. Each table below gives, per code, the first
// magnitude that takes it: the segments double their step (1, 2, 4 .. 128,
// scaled by 4096/4080 so the top segment ends at 4095), with their own rounding.
constexpr int ULAW_CODES = 128;

constexpr std::array<int16_t, ULAW_CODES> positive_thresholds = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    16,   18,   20,   22,   24,   26,   28,   30,   32,   34,   36,   38,   40,   42,   44,   46,
    48,   52,   56,   60,   64,   68,   72,   76,   80,   84,   88,   92,   96,   100,  104,  108,
    112,  120,  128,  136,  144,  152,  160,  168,  176,  184,  192,  200,  208,  217,  225,  233,
    241,  257,  273,  289,  305,  321,  337,  353,  369,  385,  401,  417,  433,  449,  466,  482,
    498,  530,  562,  594,  626,  658,  690,  723,  755,  787,  819,  851,  883,  915,  948,  980,
    1012, 1076, 1140, 1205, 1269, 1333, 1397, 1462, 1526, 1590, 1654, 1719, 1783, 1847, 1911, 1976,
    2040, 2169, 2297, 2426, 2554, 2683, 2811, 2940, 3068, 3197, 3325, 3454, 3582, 3711, 3839, 3968,
};

// Code 0 never occurs below zero: -1 already takes code 1. Its slot holds 0,
// the magnitude of no negative value.
constexpr std::array<int16_t, ULAW_CODES> negative_thresholds = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    16,   18,   20,   22,   24,   26,   28,   30,   33,   35,   37,   39,   41,   43,   45,   47,
    49,   53,   57,   61,   65,   69,   73,   77,   81,   85,   89,   93,   97,   101,  105,  109,
    113,  121,  129,  137,  145,  153,  161,  169,  177,  185,  193,  201,  209,  217,  225,  233,
    241,  257,  273,  290,  306,  322,  338,  354,  370,  386,  402,  418,  434,  450,  466,  482,
    498,  531,  563,  595,  627,  659,  691,  723,  755,  788,  820,  852,  884,  916,  948,  980,
    1013, 1077, 1141, 1205, 1270, 1334, 1398, 1462, 1527, 1591, 1655, 1719, 1784, 1848, 1912, 1977,
    2041, 2169, 2298, 2426, 2555, 2683, 2812, 2940, 3069, 3198, 3326, 3455, 3583, 3712, 3840, 3969,
};

constexpr bool strictly_rising(const std::array<int16_t, ULAW_CODES>& thresholds) {
  for (int m = 1; m < ULAW_CODES; m++)
    if (thresholds[m] <= thresholds[m - 1]) return false;
  return true;
}
static_assert(strictly_rising(positive_thresholds) && strictly_rising(negative_thresholds));
static_assert(positive_thresholds[ULAW_CODES - 1] <= ULAW_HIGHEST);
static_assert(negative_thresholds[ULAW_CODES - 1] <= -ULAW_LOWEST);

// Fills each code's run of values, from its threshold up to the next code's.
constexpr std::array<uint8_t, ULAW_TABLE_SIZE> build_ulaw_table() {
  std::array<uint8_t, ULAW_TABLE_SIZE> table{};
  for (int m = 0; m < ULAW_CODES; m++) {
    int end = m + 1 < ULAW_CODES ? positive_thresholds[m + 1] : ULAW_HIGHEST + 1;
    for (int i = positive_thresholds[m]; i < end; i++) table[i - ULAW_LOWEST] = uint8_t(0xFF - m);
  }
  for (int m = 1; m < ULAW_CODES; m++) {
    int end = m + 1 < ULAW_CODES ? negative_thresholds[m + 1] : -ULAW_LOWEST + 1;
    for (int magnitude = negative_thresholds[m]; magnitude < end; magnitude++)
      table[-magnitude - ULAW_LOWEST] = uint8_t(0x7F - m);
  }
  return table;
}

constexpr std::array<uint8_t, ULAW_TABLE_SIZE> ulaw_table = build_ulaw_table();

// ---- Per-value rules ----
// 16-bit full scale is +-2^28 in the block.
constexpr int SHIFT_16BIT = 13;
constexpr int SHIFT_8BIT = 21;
constexpr int SHIFT_ULAW = 16;

inline int32_t clip(int32_t value, int32_t low, int32_t high) {
  return std::min(std::max(value, low), high);
}

inline int32_t signed_16(int32_t x) { return clip(x >> SHIFT_16BIT, -32768, 32767); }
inline int32_t signed_8(int32_t x) { return clip(x >> SHIFT_8BIT, -128, 127); }

// A 16-bit value as stored in memory, so that its bytes come out high byte
// first or low byte first whatever the machine's own order.
template <bool HighFirst>
inline uint16_t in_byte_order(uint16_t value) {
  constexpr bool host_high_first = std::endian::native == std::endian::big;
  if constexpr (HighFirst == host_high_first) return value;
  return uint16_t((value << 8) | (value >> 8));
}

template <bool HighFirst>
inline uint16_t s16_value(int32_t x) {
  return in_byte_order<HighFirst>(uint16_t(signed_16(x)));
}
template <bool HighFirst>
inline uint16_t u16_value(int32_t x) {
  return in_byte_order<HighFirst>(uint16_t(signed_16(x) ^ 0x8000));
}
inline uint8_t s8_value(int32_t x) { return uint8_t(signed_8(x)); }
inline uint8_t u8_value(int32_t x) { return uint8_t(signed_8(x) ^ 0x80); }
inline uint8_t ulaw_value(int32_t x) {
  return ulaw_table[clip(x >> SHIFT_ULAW, ULAW_LOWEST, ULAW_HIGHEST) - ULAW_LOWEST];
}

// ---- The one pass ----
// Values are converted a chunk at a time into a local buffer and then copied
// out. Output values are at most half as wide as input ones, so a chunk's
// bytes never reach past the input already read, which makes the pass safe in
// place; the fixed-length inner loop is one the compiler vectorises.
constexpr int32_t CHUNK_VALUES = 256;

template <typename Out, Out (*Convert)(int32_t)>
[[gnu::always_inline]] inline void convert_values(const int32_t* samples, int32_t count, void* out) {
  static_assert(sizeof(Out) < sizeof(int32_t));
  if (count <= 0) return;
  Out chunk[CHUNK_VALUES];
  auto* bytes = static_cast<unsigned char*>(out);
  int32_t done = 0;
  for (; count - done >= CHUNK_VALUES; done += CHUNK_VALUES) {
    for (int32_t i = 0; i < CHUNK_VALUES; i++) chunk[i] = Convert(samples[done + i]);
    std::memcpy(bytes + size_t(done) * sizeof(Out), chunk, sizeof chunk);
  }
  int32_t rest = count - done;
  for (int32_t i = 0; i < rest; i++) chunk[i] = Convert(samples[done + i]);
  std::memcpy(bytes + size_t(done) * sizeof(Out), chunk, size_t(rest) * sizeof(Out));
}

}  // namespace

// Each converter is built for AVX-512, AVX2 and the baseline, and the loader
// picks the widest this CPU runs: the same integers, more per instruction.
// The loader's choice runs before ThreadSanitizer's runtime is up, so its
// builds keep the baseline only; so do clang's (the fuzz targets), whose clones
// of these functions do not link.
#if defined(__SANITIZE_THREAD__) || defined(__clang__)
#define WIDEST
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WIDEST
#endif
#endif
#ifndef WIDEST
#define WIDEST [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
#endif

WIDEST void to_s8(const int32_t* samples, int32_t count, void* out) {
  convert_values<uint8_t, s8_value>(samples, count, out);
}
WIDEST void to_u8(const int32_t* samples, int32_t count, void* out) {
  convert_values<uint8_t, u8_value>(samples, count, out);
}
WIDEST void to_s16(const int32_t* samples, int32_t count, void* out) {
  convert_values<uint16_t, s16_value<false>>(samples, count, out);
}
WIDEST void to_u16(const int32_t* samples, int32_t count, void* out) {
  convert_values<uint16_t, u16_value<false>>(samples, count, out);
}
WIDEST void to_s16_swapped(const int32_t* samples, int32_t count, void* out) {
  convert_values<uint16_t, s16_value<true>>(samples, count, out);
}
WIDEST void to_u16_swapped(const int32_t* samples, int32_t count, void* out) {
  convert_values<uint16_t, u16_value<true>>(samples, count, out);
}
WIDEST void to_ulaw(const int32_t* samples, int32_t count, void* out) {
  convert_values<uint8_t, ulaw_value>(samples, count, out);
}

#undef WIDEST

uint8_t ulaw_byte(int value) {
  return ulaw_table[clip(value, ULAW_LOWEST, ULAW_HIGHEST) - ULAW_LOWEST];
}

SampleConverter choose_converter(int32_t format) {
  bool is_signed = format & FMT_SIGNED;
  if (format & FMT_16BIT) {
    if (format & FMT_BYTESWAP) return is_signed ? to_s16_swapped : to_u16_swapped;
    return is_signed ? to_s16 : to_u16;
  }
  if (format & FMT_ULAW) return to_ulaw;
  return is_signed ? to_s8 : to_u8;
}

int bytes_per_value(int32_t format) { return (format & FMT_16BIT) ? 2 : 1; }

int32_t values_in_frames(int32_t format, int32_t frames) {
  return (format & FMT_MONO) ? frames : frames * 2;
}
