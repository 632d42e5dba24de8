// The pitch tables against their formulas over the whole domain, their telling
// values, and the bend rule.
#include <cmath>

#include "support/test_support.h"

#include "engine/engine_internal.h"

namespace {

TEST(PitchTables, KeyFrequenciesAreRoundedEqualTemperament) {
  for (int n = 0; n < 128; n++) {
    double exact = 440000.0 * std::pow(2.0, (n - 69) / 12.0);
    EXPECT_LE(std::fabs(key_freq_table[n] - exact), 0.5) << n;
  }
  EXPECT_EQ(key_freq_table[0], 8176);
  EXPECT_EQ(key_freq_table[60], 261626);
  EXPECT_EQ(key_freq_table[69], 440000);
  EXPECT_EQ(key_freq_table[127], 12543854);
}

TEST(PitchTables, SemitoneTablesAreFloatPowersOfTwo) {
  for (int i = 0; i < 256; i++)
    EXPECT_EQ(semitone_fraction_table[i], float(std::pow(2.0, i / 3072.0))) << i;
  for (int i = 0; i < 128; i++) EXPECT_EQ(semitone_table[i], float(std::pow(2.0, i / 12.0))) << i;
  EXPECT_EQ(semitone_fraction_table[0], 1.0f);
  EXPECT_FLOAT_EQ(semitone_fraction_table[1], 1.0002257f);
  EXPECT_FLOAT_EQ(semitone_fraction_table[255], 1.0592241f);
  EXPECT_EQ(semitone_table[12], 2.0f);
  EXPECT_FLOAT_EQ(semitone_table[127], 1534.2665f);
}

TEST(PitchTables, BendFactorMultipliesFractionAndSemitone) {
  for (uint32_t offset : {0u, 31u, 32u, 8191u, 8192u, 8192u * 12u, 8192u * 2u + 4000u,
                          8192u * 127u + 8191u}) {
    float expected = semitone_fraction_table[(offset >> 5) & 255] * semitone_table[offset >> 13];
    EXPECT_EQ(pitch_factor(offset), expected) << offset;
  }
  EXPECT_EQ(pitch_factor(8192 * 12), 2.0f);
  EXPECT_EQ(pitch_factor(31), 1.0f);  // below 1/256 semitone
  EXPECT_NEAR(pitch_factor(8192 * 2 + 4096), std::pow(2.0, 2.5 / 12), 1e-6);
}

}  // namespace
