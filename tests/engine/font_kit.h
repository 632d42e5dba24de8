// Small SoundFonts built in memory for the font voice tests: presets, zones
// and samples as plain tables, sample data as arrays, no file.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <utility>
#include <vector>

#include "engine/font_voice.h"

namespace font_kit {

using GenList = std::vector<std::pair<SfGenerator, int>>;

inline SfZone make_zone(int32_t target, const GenList& gens = {}, int key_low = 0, int key_high = 127,
                        int vel_low = 0, int vel_high = 127) {
  SfZone zone{};
  zone.target = target;
  zone.key_low = uint8_t(key_low);
  zone.key_high = uint8_t(key_high);
  zone.velocity_low = uint8_t(vel_low);
  zone.velocity_high = uint8_t(vel_high);
  for (auto [g, amount] : gens) {
    zone.generators.amount[g] = int16_t(amount);
    zone.generators.set |= uint64_t(1) << g;
  }
  if (key_low != 0 || key_high != 127) zone.generators.set |= uint64_t(1) << GEN_KEY_RANGE;
  if (vel_low != 0 || vel_high != 127) zone.generators.set |= uint64_t(1) << GEN_VEL_RANGE;
  return zone;
}

// A font of one preset (bank 0, program 0) over one instrument, by default;
// tests add zones, modulators and samples to the tables directly.
class FontBuilder {
 public:
  FontBuilder() {
    font.presets.push_back(SfPreset{"preset", 0, 0, make_zone(-1), 0, 0});
    font.instruments.push_back(SfInstrument{"instrument", make_zone(-1), 0, 0});
    font.data = nullptr;
  }

  // Adds a sample with its data (and the guard frames after it); returns its index.
  int add_sample(std::vector<int16_t> pcm, uint32_t rate, int original_key, uint32_t loop_start,
                 uint32_t loop_end, uint16_t type = SF_SAMPLE_MONO, uint16_t link = 0,
                 int correction = 0) {
    const uint32_t frames = uint32_t(pcm.size());
    pcm.resize(pcm.size() + SF_GUARD_FRAMES, 0);
    pcm_.push_back(std::move(pcm));
    font.samples.push_back(SfSample{"sample", frames, loop_start, loop_end, rate,
                                    uint8_t(original_key), int8_t(correction), link, type,
                                    pcm_.back().data()});
    return int(font.samples.size()) - 1;
  }

  // An instrument zone of instrument 0, under the preset's zones as they stand.
  void add_instrument_zone(const SfZone& zone) {
    font.instrument_zones.push_back(zone);
    font.instruments[0].zone_count++;
  }
  void add_preset_zone(const SfZone& zone) {
    font.preset_zones.push_back(zone);
    font.presets[0].zone_count++;
  }
  // Gives a zone modulators: appended to the font's list.
  void give_modulators(SfZone* zone, std::initializer_list<SfModulator> list) {
    zone->first_modulator = uint32_t(font.modulators.size());
    zone->modulator_count = uint32_t(list.size());
    for (const SfModulator& m : list) font.modulators.push_back(m);
  }

  const SfPreset* preset() const { return &font.presets[0]; }

  SoundFont font{};

 private:
  std::deque<std::vector<int16_t>> pcm_;
};

// One cycle-exact sine: `cycles` periods in `frames` frames at amplitude `peak`.
inline std::vector<int16_t> sine(int frames, int cycles, double peak = 16000.0) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames));
  for (int i = 0; i < frames; i++)
    pcm[size_t(i)] = int16_t(std::lround(peak * std::sin(2.0 * M_PI * cycles * i / frames)));
  return pcm;
}

}  // namespace font_kit
