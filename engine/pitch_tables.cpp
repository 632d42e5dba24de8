// The pitch tables of bends and vibrato, shared by the voice code and the
// resampler (the note frequencies are in instruments/key_table.cpp).
#include <array>
#include <cmath>

#include "engine/engine_internal.h"

namespace {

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

const std::array<float, 256> semitone_fractions = make_semitone_fractions();
const std::array<float, 128> semitones = make_semitones();

}  // namespace

const float* const semitone_fraction_table = semitone_fractions.data();
const float* const semitone_table = semitones.data();

float pitch_factor(uint32_t offset) {
  return semitone_fractions[(offset >> 5) & 255] * semitones[(offset >> 13) & 127];
}
