// libFuzzer target: the SoundFont reader and sample loader. The input is the
// font file. A font that reads must hold only zones whose targets, ranges and
// modulators lie inside its tables, and samples whose positions lie inside
// their data; every preset then loads, and each loaded sample must be
// readable up to its end plus the guard frames, which are zero.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "instruments/soundfont_internal.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

char font_path[64];

void set_up_once() {
  static bool done = false;
  if (done) return;
  done = true;
  install_fuzz_records();
  char directory[] = "/tmp/fuzz_read_soundfont.XXXXXX";
  if (!mkdtemp(directory)) std::abort();
  std::snprintf(font_path, sizeof font_path, "%s/fuzz.sf2", directory);
}

void check_zone(const SoundFont& font, const SfZone& zone, size_t target_count) {
  check(zone.target >= 0 && size_t(zone.target) < target_count);
  check(zone.key_low <= zone.key_high && zone.key_high <= 127);
  check(zone.velocity_low <= zone.velocity_high && zone.velocity_high <= 127);
  check(uint64_t(zone.first_modulator) + zone.modulator_count <= font.modulators.size());
  check((zone.generators.set >> (GEN_COUNT - 1)) == 0);
}

void check_tables(const SoundFont& font) {
  for (const SfPreset& p : font.presets) {
    check(uint64_t(p.first_zone) + p.zone_count <= font.preset_zones.size());
    check(p.zone_count > 0);
    check(uint64_t(p.global.first_modulator) + p.global.modulator_count <= font.modulators.size());
    check(!p.global.generators.has(GEN_INSTRUMENT) && !p.global.generators.has(GEN_SAMPLE_ID));
  }
  for (const SfZone& z : font.preset_zones) {
    check_zone(font, z, font.instruments.size());
    check(!z.generators.has(GEN_SAMPLE_MODES) && !z.generators.has(GEN_START_OFFSET));
  }
  for (const SfInstrument& i : font.instruments)
    check(uint64_t(i.first_zone) + i.zone_count <= font.instrument_zones.size());
  for (const SfZone& z : font.instrument_zones) check_zone(font, z, font.samples.size());
  for (const SfSample& s : font.samples) {
    check(s.link < font.samples.size() && s.original_key <= 127);
    if (!(s.type & SF_SAMPLE_COMPRESSED)) check(s.loop_start <= s.loop_end && s.loop_end <= s.frames);
  }
}

void check_loaded(const SoundFont& font) {
  for (const SfSample& s : font.samples) {
    if (!s.data) continue;
    check(s.loop_start <= s.loop_end && s.loop_end <= s.frames && s.frames > 0);
    volatile int32_t sum = 0;
    for (uint32_t i = 0; i < s.frames; i++) sum = sum + s.data[i];
    for (int i = 0; i < SF_GUARD_FRAMES; i++) check(s.data[s.frames + i] == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  FILE* out = std::fopen(font_path, "wb");
  if (!out) std::abort();
  if (size) std::fwrite(data, 1, size, out);
  std::fclose(out);

  SoundFont* font = soundfont_open(font_path, nullptr);
  if (!font) return 0;
  check(!font->presets.empty());
  check_tables(*font);
  for (int bank = 0; bank <= 128; bank++)
    for (int program = 0; program < 128; program++)
      if (const SfPreset* p = soundfont_find_preset(font, bank, program))
        check(p->bank == bank && p->program == program);
  for (const SfPreset& p : font->presets) soundfont_load_preset(font, &p);
  check_loaded(*font);
  soundfont_unload_samples(font);
  for (const SfSample& s : font->samples) check(s.data == nullptr);
  soundfont_close(font);
  return 0;
}
