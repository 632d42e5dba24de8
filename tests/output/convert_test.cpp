// Sample converters, the mu-law table, the converter choice and the format letters.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "support/test_support.h"

#include "output/output_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t P28 = 1 << 28;  // 16-bit full scale in the engine's blocks
constexpr int32_t P21 = 1 << 21;

Bytes convert_one(SampleConverter converter, int32_t value, int bytes) {
  int32_t block[1] = {value};
  Bytes out(size_t(bytes), 0xAA);
  converter(block, 1, out.data());
  return out;
}

struct EdgeCase {
  const char* converter_name;
  SampleConverter converter;
  int32_t input;
  Bytes expected;  // in file order
};

// clang-format off
const EdgeCase edge_cases[] = {
    {"to_s16", to_s16, P28,            {0xFF, 0x7F}},
    {"to_s16", to_s16, P28 - 1,        {0xFF, 0x7F}},
    {"to_s16", to_s16, 268427264,      {0xFF, 0x7F}},  // first value that reaches the top
    {"to_s16", to_s16, 268427263,      {0xFE, 0x7F}},
    {"to_s16", to_s16, INT32_MAX,      {0xFF, 0x7F}},
    {"to_s16", to_s16, -P28,           {0x00, 0x80}},
    {"to_s16", to_s16, -P28 - 1,       {0x00, 0x80}},
    {"to_s16", to_s16, INT32_MIN,      {0x00, 0x80}},
    {"to_s16", to_s16, -1,             {0xFF, 0xFF}},
    {"to_s16", to_s16, 0,              {0x00, 0x00}},
    {"to_s16", to_s16, 8192,           {0x01, 0x00}},
    {"to_s16", to_s16, 8191,           {0x00, 0x00}},
    {"to_s16", to_s16, -8193,          {0xFE, 0xFF}},
    {"to_u16", to_u16, 0,              {0x00, 0x80}},
    {"to_u16", to_u16, -1,             {0xFF, 0x7F}},
    {"to_u16", to_u16, P28,            {0xFF, 0xFF}},
    {"to_u16", to_u16, -P28 - 1,       {0x00, 0x00}},
    {"to_s16_swapped", to_s16_swapped, 8192,     {0x00, 0x01}},
    {"to_s16_swapped", to_s16_swapped, P28,      {0x7F, 0xFF}},
    {"to_s16_swapped", to_s16_swapped, -P28 - 1, {0x80, 0x00}},
    {"to_s16_swapped", to_s16_swapped, -1,       {0xFF, 0xFF}},
    {"to_u16_swapped", to_u16_swapped, 0,        {0x80, 0x00}},
    {"to_u16_swapped", to_u16_swapped, 8192,     {0x80, 0x01}},
    {"to_u16_swapped", to_u16_swapped, P28,      {0xFF, 0xFF}},
    {"to_u16_swapped", to_u16_swapped, -P28,     {0x00, 0x00}},
    {"to_s8", to_s8, P28,              {0x7F}},
    {"to_s8", to_s8, P28 - 1,          {0x7F}},
    {"to_s8", to_s8, P28 - P21,        {0x7F}},  // first value that reaches the top
    {"to_s8", to_s8, P28 - P21 - 1,    {0x7E}},
    {"to_s8", to_s8, -P28,             {0x80}},
    {"to_s8", to_s8, -P28 - 1,         {0x80}},
    {"to_s8", to_s8, -1,               {0xFF}},
    {"to_s8", to_s8, 0,                {0x00}},
    {"to_s8", to_s8, P21,              {0x01}},
    {"to_u8", to_u8, 0,                {0x80}},
    {"to_u8", to_u8, -1,               {0x7F}},
    {"to_u8", to_u8, P28 - P21,        {0xFF}},
    {"to_u8", to_u8, P28,              {0xFF}},
    {"to_u8", to_u8, -P28 - 1,         {0x00}},
    {"to_ulaw", to_ulaw, 0,            {0xFF}},
    {"to_ulaw", to_ulaw, 65535,        {0xFF}},
    {"to_ulaw", to_ulaw, 65536,        {0xFE}},
    {"to_ulaw", to_ulaw, -1,           {0x7E}},  // -1 >> 16 is -1
    {"to_ulaw", to_ulaw, P28,          {0x80}},
    {"to_ulaw", to_ulaw, INT32_MAX,    {0x80}},
    {"to_ulaw", to_ulaw, -P28,         {0x00}},
    {"to_ulaw", to_ulaw, -P28 - 1,     {0x00}},
    {"to_ulaw", to_ulaw, INT32_MIN,    {0x00}},
    {"to_ulaw", to_ulaw, 15 << 16,     {0xF0}},
};
// clang-format on

TEST(Converters, EdgeValues) {
  for (const EdgeCase& c : edge_cases) {
    EXPECT_EQ(convert_one(c.converter, c.input, int(c.expected.size())), c.expected)
        << c.converter_name << "(" << c.input << ")";
  }
}

// ---- A naive per-value version of every converter, against the real ones ----
struct Named {
  const char* name;
  SampleConverter converter;
  int bytes;
};
const Named all_converters[] = {
    {"to_s8", to_s8, 1},   {"to_u8", to_u8, 1},
    {"to_s16", to_s16, 2}, {"to_u16", to_u16, 2},
    {"to_s16_swapped", to_s16_swapped, 2}, {"to_u16_swapped", to_u16_swapped, 2},
    {"to_ulaw", to_ulaw, 1},
};

Bytes naive(const char* name, int32_t x) {
  auto clipped = [](int64_t v, int64_t low, int64_t high) { return v < low ? low : v > high ? high : v; };
  int64_t s16 = clipped(x / 8192 - (x % 8192 < 0 ? 1 : 0), -32768, 32767);  // floor division
  int64_t s8 = clipped(x / P21 - (x % P21 < 0 ? 1 : 0), -128, 127);
  uint16_t u16 = uint16_t(s16 + 32768);
  std::string n = name;
  if (n == "to_s8") return {uint8_t(s8 & 0xFF)};
  if (n == "to_u8") return {uint8_t(s8 + 128)};
  if (n == "to_s16") return {uint8_t(s16 & 0xFF), uint8_t((s16 >> 8) & 0xFF)};
  if (n == "to_u16") return {uint8_t(u16 & 0xFF), uint8_t(u16 >> 8)};
  if (n == "to_s16_swapped") return {uint8_t((s16 >> 8) & 0xFF), uint8_t(s16 & 0xFF)};
  if (n == "to_u16_swapped") return {uint8_t(u16 >> 8), uint8_t(u16 & 0xFF)};
  int64_t i = clipped(x / 65536 - (x % 65536 < 0 ? 1 : 0), -4096, 4095);
  return {ulaw_byte(int(i))};
}

// Random values around full scale, plus the edges, over lengths that cross the
// converters' internal chunks; converted in place over the block itself.
TEST(Converters, InPlaceMatchesPerValueRule) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int32_t> wide(-(P28 + P28 / 2), P28 + P28 / 2);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  for (int32_t count : {1, 2, 255, 256, 257, 511, 512, 4096, 4096 + 37}) {
    std::vector<int32_t> input(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++) input[size_t(i)] = (i % 7 == 0) ? any(random) : wide(random);
    input[0] = P28;
    input[size_t(count) - 1] = -P28 - 1;
    for (const Named& c : all_converters) {
      std::vector<int32_t> block = input;
      c.converter(block.data(), count, block.data());
      const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
      int mismatches = 0;
      for (int32_t i = 0; i < count && mismatches < 3; i++) {
        Bytes got(bytes + size_t(i) * size_t(c.bytes), bytes + size_t(i + 1) * size_t(c.bytes));
        Bytes want = naive(c.name, input[size_t(i)]);
        if (got != want) {
          mismatches++;
          ADD_FAILURE() << c.name << " count " << count << " index " << i << " input " << input[size_t(i)];
        }
      }
      // Bytes past the converted ones are left as they were.
      size_t used = size_t(count) * size_t(c.bytes);
      EXPECT_EQ(std::memcmp(bytes + used, reinterpret_cast<const uint8_t*>(input.data()) + used,
                            input.size() * 4 - used),
                0)
          << c.name << " count " << count;
    }
  }
}

TEST(Converters, ZeroCountWritesNothing) {
  for (const Named& c : all_converters) {
    int32_t block[1] = {P28};
    uint8_t out[2] = {0xAA, 0xAA};
    c.converter(block, 0, out);
    EXPECT_EQ(out[0], 0xAA) << c.name;
    EXPECT_EQ(out[1], 0xAA) << c.name;
  }
}

// ---- The mu-law table ----
TEST(UlawTable, TellingRows) {
  struct Row {
    int index;
    uint8_t byte;
  };
  const Row rows[] = {
      {0, 0xFF},     {15, 0xF0},    {16, 0xEF},    {47, 0xE0},    {48, 0xDF},    {240, 0xC0},
      {241, 0xBF},   {2039, 0x90},  {2040, 0x8F},  {3967, 0x81},  {3968, 0x80},  {4095, 0x80},
      {-1, 0x7E},    {-15, 0x70},   {-16, 0x6F},   {-17, 0x6F},   {-32, 0x68},   {-33, 0x67},
      {-48, 0x60},   {-49, 0x5F},   {-2040, 0x10}, {-2041, 0x0F}, {-3968, 0x01}, {-3969, 0x00},
      {-4096, 0x00},
  };
  for (const Row& r : rows) EXPECT_EQ(ulaw_byte(r.index), r.byte) << "index " << r.index;
  for (int i = 3968; i <= 4095; i++) ASSERT_EQ(ulaw_byte(i), 0x80) << i;
  for (int i = -4096; i <= -3969; i++) ASSERT_EQ(ulaw_byte(i), 0x00) << i;
}

// First magnitude that takes each code 16 * segment + step, as published for the
// format; code 0 does not occur below zero.
// clang-format off
const int positive_thresholds[128] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46,
    48, 52, 56, 60, 64, 68, 72, 76, 80, 84, 88, 92, 96, 100, 104, 108,
    112, 120, 128, 136, 144, 152, 160, 168, 176, 184, 192, 200, 208, 217, 225, 233,
    241, 257, 273, 289, 305, 321, 337, 353, 369, 385, 401, 417, 433, 449, 466, 482,
    498, 530, 562, 594, 626, 658, 690, 723, 755, 787, 819, 851, 883, 915, 948, 980,
    1012, 1076, 1140, 1205, 1269, 1333, 1397, 1462, 1526, 1590, 1654, 1719, 1783, 1847, 1911, 1976,
    2040, 2169, 2297, 2426, 2554, 2683, 2811, 2940, 3068, 3197, 3325, 3454, 3582, 3711, 3839, 3968,
};
const int negative_thresholds[128] = {
    -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    16, 18, 20, 22, 24, 26, 28, 30, 33, 35, 37, 39, 41, 43, 45, 47,
    49, 53, 57, 61, 65, 69, 73, 77, 81, 85, 89, 93, 97, 101, 105, 109,
    113, 121, 129, 137, 145, 153, 161, 169, 177, 185, 193, 201, 209, 217, 225, 233,
    241, 257, 273, 290, 306, 322, 338, 354, 370, 386, 402, 418, 434, 450, 466, 482,
    498, 531, 563, 595, 627, 659, 691, 723, 755, 788, 820, 852, 884, 916, 948, 980,
    1013, 1077, 1141, 1205, 1270, 1334, 1398, 1462, 1527, 1591, 1655, 1719, 1784, 1848, 1912, 1977,
    2041, 2169, 2298, 2426, 2555, 2683, 2812, 2940, 3069, 3198, 3326, 3455, 3583, 3712, 3840, 3969,
};
// clang-format on

// At every threshold the code steps up by one: the threshold takes the code,
// the value just before it the code below.
TEST(UlawTable, EveryThreshold) {
  for (int m = 0; m < 128; m++) {
    int t = positive_thresholds[m];
    EXPECT_EQ(ulaw_byte(t), 0xFF - m) << "positive code " << m << " at " << t;
    if (m > 0) {
      EXPECT_EQ(ulaw_byte(t - 1), 0xFF - (m - 1)) << "positive code " << m << " at " << t - 1;
    }
  }
  for (int m = 1; m < 128; m++) {
    int t = negative_thresholds[m];
    EXPECT_EQ(ulaw_byte(-t), 0x7F - m) << "negative code " << m << " at " << -t;
    if (m > 1) {
      EXPECT_EQ(ulaw_byte(-(t - 1)), 0x7F - (m - 1)) << "negative code " << m << " at " << 1 - t;
    }
  }
}

// Over the whole domain the code never falls as the magnitude grows, and the
// sign decides the half of the byte range.
TEST(UlawTable, MonotonicInEachHalf) {
  for (int i = 1; i <= 4095; i++) {
    ASSERT_LE(ulaw_byte(i), ulaw_byte(i - 1)) << i;
    ASSERT_GE(ulaw_byte(i), 0x80) << i;
  }
  for (int i = -2; i >= -4096; i--) {
    ASSERT_LE(ulaw_byte(i), ulaw_byte(i + 1)) << i;
    ASSERT_LE(ulaw_byte(i), 0x7F) << i;
  }
  EXPECT_EQ(ulaw_byte(5000), 0x80);   // clipped to 4095
  EXPECT_EQ(ulaw_byte(-5000), 0x00);  // clipped to -4096
}

// ---- Choosing the converter ----
TEST(ConverterChoice, EveryFlagCombination) {
  for (int32_t format = 0; format < 32; format++) {
    SampleConverter want;
    int want_bytes;
    bool is_signed = format & FMT_SIGNED, swap = format & FMT_BYTESWAP;
    if (format & FMT_16BIT) {
      want = swap ? (is_signed ? to_s16_swapped : to_u16_swapped) : (is_signed ? to_s16 : to_u16);
      want_bytes = 2;
    } else {
      want = (format & FMT_ULAW) ? to_ulaw : is_signed ? to_s8 : to_u8;
      want_bytes = 1;
    }
    EXPECT_EQ(choose_converter(format), want) << "format " << format;
    EXPECT_EQ(bytes_per_value(format), want_bytes) << "format " << format;
  }
}

TEST(ConverterChoice, ValuesInABlock) {
  EXPECT_EQ(values_in_frames(FMT_MONO | DEFAULT_FORMAT, 2048), 2048);
  EXPECT_EQ(values_in_frames(DEFAULT_FORMAT, 2048), 4096);
}

// ---- Format letters ----
int32_t format_after(const char* letters, int32_t start = DEFAULT_FORMAT) {
  OutputMode mode = raw_output;
  mode.format = start;
  for (const char* c = letters; *c; c++) EXPECT_EQ(apply_format_letter(&mode, *c), 0) << *c;
  return mode.format;
}

TEST(FormatLetters, Effects) {
  struct Case {
    const char* letters;
    int32_t start;
    int32_t expected;
  };
  const Case cases[] = {
      {"1x", DEFAULT_FORMAT, DEFAULT_FORMAT | FMT_BYTESWAP},
      {"1xx", DEFAULT_FORMAT, DEFAULT_FORMAT},
      {"8", DEFAULT_FORMAT, FMT_SIGNED},
      {"1", 0, FMT_16BIT},
      {"M", DEFAULT_FORMAT, DEFAULT_FORMAT | FMT_MONO},
      {"MS", DEFAULT_FORMAT, DEFAULT_FORMAT},
      {"U", DEFAULT_FORMAT, DEFAULT_FORMAT | FMT_ULAW},  // U leaves 16-bit as it was
      {"Ul", DEFAULT_FORMAT, DEFAULT_FORMAT},
      {"u", DEFAULT_FORMAT, FMT_16BIT},
      {"us", DEFAULT_FORMAT, DEFAULT_FORMAT},
      {"x", FMT_BYTESWAP, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(format_after(c.letters, c.start), c.expected) << c.letters;
}

TEST(FormatLetters, NoPriorityAndUnknownLetters) {
  OutputMode mode = device_output;
  EXPECT_EQ(apply_format_letter(&mode, 'n'), 0);
  EXPECT_EQ(mode.dynamic_priority, 0);
  EXPECT_EQ(mode.format, DEFAULT_FORMAT);
  for (char c : {'z', '9', 'm', 'X', 'L', '\0'}) {
    EXPECT_EQ(apply_format_letter(&mode, c), -1) << int(c);
    EXPECT_EQ(mode.format, DEFAULT_FORMAT) << int(c);
  }
}

}  // namespace
