// Integration: Debian's three General MIDI fonts read without an error, with
// the presets and samples they hold, and a piano preset of each loads (the
// compressed font's samples decoded). Skipped where a font is not installed.
#include <filesystem>
#include <string>

#include "support/test_support.h"

#include "instruments/soundfont_internal.h"

namespace {

struct DebianFont {
  const char* name;
  const char* path;
  size_t presets;
  size_t samples;
  size_t piano_samples;  // samples loaded for bank 0, program 0
};

const DebianFont debian_fonts[] = {
    {"TimGM6mb", "/usr/share/sounds/sf2/TimGM6mb.sf2", 136, 520, 9},
    {"FluidR3_GM", "/usr/share/sounds/sf2/FluidR3_GM.sf2", 189, 1418, 41},
    {"MuseScore_General", "/usr/share/sounds/sf3/MuseScore_General.sf3", 311, 2202, 145},
};

class DebianFontTest : public QuavelinTest, public ::testing::WithParamInterface<DebianFont> {};

size_t loaded_samples(const SoundFont* font) {
  size_t count = 0;
  for (const SfSample& s : font->samples) count += s.data != nullptr;
  return count;
}

TEST_P(DebianFontTest, ReadsAndLoadsAPiano) {
  const DebianFont& f = GetParam();
  if (!std::filesystem::exists(f.path)) GTEST_SKIP() << f.path << " is not installed";
  SoundFont* font = soundfont_open(f.path, nullptr);
  ASSERT_NE(font, nullptr) << recorded_text();
  // Debian's fonts are sound: nothing skipped or repaired.
  EXPECT_EQ(recording_log.messages.size(), 0u) << recorded_text();
  EXPECT_EQ(font->presets.size(), f.presets);
  EXPECT_EQ(font->samples.size(), f.samples);
  const SfPreset* piano = soundfont_find_preset(font, 0, 0);
  ASSERT_NE(piano, nullptr);
  EXPECT_EQ(soundfont_load_preset(font, piano), 0) << recorded_text();
  EXPECT_EQ(loaded_samples(font), f.piano_samples);
  for (const SfSample& s : font->samples) {
    if (!s.data) continue;
    EXPECT_GT(s.frames, 0u);
    EXPECT_LE(s.loop_end, s.frames);
    EXPECT_LE(s.loop_start, s.loop_end);
  }
  // Every General MIDI program and the standard drum set have a preset.
  for (int program = 0; program < 128; program++)
    EXPECT_NE(soundfont_find_preset(font, 0, program), nullptr) << program;
  const SfPreset* kit = soundfont_find_preset(font, 128, 0);
  ASSERT_NE(kit, nullptr);
  for (int key = 35; key <= 81; key++) EXPECT_TRUE(soundfont_preset_has_key(font, kit, key)) << key;
  soundfont_unload_samples(font);
  EXPECT_EQ(loaded_samples(font), 0u);
  soundfont_close(font);
}

INSTANTIATE_TEST_SUITE_P(Fonts, DebianFontTest, ::testing::ValuesIn(debian_fonts),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
