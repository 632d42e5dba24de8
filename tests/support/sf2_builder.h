// Builds SoundFont files in memory for tests and fuzz seeds: a description of
// samples, instruments and presets made into the pdta records, and chunks
// that a test may replace or resize to make a broken font.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct Sf2Gen {
  uint16_t oper;
  uint16_t amount;  // ranges: low | high << 8
};
struct Sf2Zone {
  std::vector<Sf2Gen> gens;
  std::vector<std::array<uint16_t, 5>> mods;  // source, destination, amount, amount source, transform
};
struct Sf2SampleHeader {
  std::string name;
  uint32_t start, end, loop_start, loop_end;  // absolute in smpl (frames; bytes when compressed)
  uint32_t rate = 22050;
  uint8_t key = 60;
  int8_t correction = 0;
  uint16_t link = 0;
  uint16_t type = 1;
};
struct Sf2Instrument {
  std::string name;
  std::vector<Sf2Zone> zones;
};
struct Sf2Preset {
  std::string name;
  uint16_t program, bank;
  std::vector<Sf2Zone> zones;
};
struct Sf2Font {
  std::string name = "Test font";
  uint16_t version_major = 2;
  std::string smpl;  // raw bytes of the smpl chunk
  std::vector<Sf2SampleHeader> samples;
  std::vector<Sf2Instrument> instruments;
  std::vector<Sf2Preset> presets;
};

Sf2Gen sf2_range(uint16_t oper, int low, int high);
std::string sf2_pcm(const std::vector<int16_t>& frames);

// The sub-chunk bodies by id: ifil INAM smpl phdr pbag pmod pgen inst ibag imod igen shdr.
std::map<std::string, std::string> sf2_chunks(const Sf2Font& font);
// The file from chunk bodies; size_override gives a sub-chunk header another size.
std::string sf2_assemble(const std::map<std::string, std::string>& chunks,
                         const std::map<std::string, uint32_t>& size_override = {});
std::string sf2_file(const Sf2Font& font);

// A small font: sample 0 "ramp" (frames 0..99 of value 100 * i, loop 20..80)
// and sample 1 "click" (40 frames); instrument 0 "Ramp" plays sample 0 over
// every key, instrument 1 "Click" sample 1 on keys 36-38; preset "Piano"
// (bank 0, program 0) plays instrument 0, preset "Kit" (bank 128, program 0)
// instrument 1, and preset "Bank8" (bank 8, program 5) instrument 0.
Sf2Font sf2_small_font();
