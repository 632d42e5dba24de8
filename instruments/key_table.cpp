// The frequency of every MIDI note in milli-Hz, the unit of a patch sample's
// key range and root.
#include <array>
#include <cmath>

#include "instruments/instruments.h"

namespace {

std::array<int32_t, 128> make_key_freqs() {
  std::array<int32_t, 128> table{};
  for (int n = 0; n < 128; n++)
    table[n] = int32_t(std::lround(440000.0 * std::pow(2.0, (n - 69) / 12.0)));
  return table;
}

const std::array<int32_t, 128> key_freqs = make_key_freqs();

}  // namespace

const int32_t* const key_freq_table = key_freqs.data();
