// The pitch tables shared by the voice code, the resampler and pre-resampling.
#include <array>
#include <cmath>

#include "engine/engine.h"

namespace {

std::array<int32_t, 128> make_key_freqs() {
  std::array<int32_t, 128> table{};
  for (int n = 0; n < 128; n++)
    table[n] = int32_t(std::lround(440000.0 * std::pow(2.0, (n - 69) / 12.0)));
  return table;
}

std::array<float, 256> make_semitone_fractions() {
  std::array<float, 256> table{};
  for (int i = 0; i < 256; i++) table[i] = float(std::pow(2.0, i / 3072.0));
  return table;
}

std::array<float, 128> make_semitones() {
  std::array<float, 128> table{};
  for (int i = 0; i < 128; i++) table[i] = float(std::pow(2.0, i / 12.0));
  return table;
}

const std::array<int32_t, 128> key_freqs = make_key_freqs();
const std::array<float, 256> semitone_fractions = make_semitone_fractions();
const std::array<float, 128> semitones = make_semitones();

}  // namespace

const int32_t* const key_freq_table = key_freqs.data();
const float* const semitone_fraction_table = semitone_fractions.data();
const float* const semitone_table = semitones.data();

float pitch_factor(uint32_t offset) {
  return semitone_fractions[(offset >> 5) & 255] * semitones[(offset >> 13) & 127];
}
