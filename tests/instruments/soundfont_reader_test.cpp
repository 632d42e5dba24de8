// The SoundFont reader and sample loader with fonts built in the test: what a
// good font reads as, the generator order rules, lazy and shared sample
// loading, and broken fonts (each gets a message naming the file and reads
// as nothing, or as the part that is sound).
#include <cstring>
#include <filesystem>
#include <string>

#include "support/sf2_builder.h"
#include "support/test_support.h"

#include "instruments/soundfont_internal.h"

namespace {

constexpr uint16_t KEY_RANGE = GEN_KEY_RANGE, VEL_RANGE = GEN_VEL_RANGE;
constexpr uint16_t INSTRUMENT = GEN_INSTRUMENT, SAMPLE_ID = GEN_SAMPLE_ID;

class SoundFontReaderTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    dir_ = make_temp_dir();
    path_ = dir_ + "/test.sf2";
  }
  void TearDown() override {
    soundfont_close(font_);
    std::filesystem::remove_all(dir_);
    QuavelinTest::TearDown();
  }
  SoundFont* open_bytes(const std::string& bytes) {
    write_file(path_, bytes);
    soundfont_close(font_);
    font_ = soundfont_open(path_.c_str(), nullptr);
    return font_;
  }
  SoundFont* open_font(const Sf2Font& font) { return open_bytes(sf2_file(font)); }
  // True when some message starts with "PATH: " and holds the text.
  bool reported(const std::string& text) const {
    for (const auto& m : recording_log.messages)
      if (m.text.rfind(path_ + ": ", 0) == 0 && m.text.find(text) != std::string::npos)
        return true;
    return false;
  }

  std::string dir_, path_;
  SoundFont* font_ = nullptr;
};

TEST_F(SoundFontReaderTest, SmallFontReadsAsBuilt) {
  SoundFont* font = open_font(sf2_small_font());
  ASSERT_NE(font, nullptr) << recorded_text();
  EXPECT_EQ(font->name, "Test font");
  ASSERT_EQ(font->presets.size(), 3u);
  ASSERT_EQ(font->samples.size(), 2u);
  const SfPreset* piano = soundfont_find_preset(font, 0, 0);
  ASSERT_NE(piano, nullptr);
  EXPECT_EQ(piano->name, "Piano");
  EXPECT_EQ(soundfont_find_preset(font, 128, 0)->name, "Kit");
  EXPECT_EQ(soundfont_find_preset(font, 8, 5)->name, "Bank8");
  EXPECT_EQ(soundfont_find_preset(font, 0, 1), nullptr);
  EXPECT_EQ(soundfont_find_preset(font, 129, 0), nullptr);
  const SfSample& ramp = font->samples[0];
  EXPECT_EQ(ramp.frames, 100u);
  EXPECT_EQ(ramp.loop_start, 20u);
  EXPECT_EQ(ramp.loop_end, 80u);
  EXPECT_EQ(ramp.data, nullptr);  // nothing loaded by reading
  // Positions are relative to each sample's own data.
  EXPECT_EQ(font->samples[1].frames, 40u);
  EXPECT_EQ(font->samples[1].loop_start, 0u);
  const SfPreset* kit = soundfont_find_preset(font, 128, 0);
  EXPECT_TRUE(soundfont_preset_has_key(font, kit, 36));
  EXPECT_TRUE(soundfont_preset_has_key(font, kit, 38));
  EXPECT_FALSE(soundfont_preset_has_key(font, kit, 39));
  EXPECT_FALSE(soundfont_preset_has_key(font, kit, 35));
}

TEST_F(SoundFontReaderTest, LoadingReadsOnlyThePresetsSamplesOnceWithGuardZeros) {
  SoundFont* font = open_font(sf2_small_font());
  ASSERT_NE(font, nullptr);
  ASSERT_EQ(soundfont_load_preset(font, soundfont_find_preset(font, 0, 0)), 0);
  const SfSample& ramp = font->samples[0];
  ASSERT_NE(ramp.data, nullptr);
  EXPECT_EQ(font->samples[1].data, nullptr);  // the kit's sample waits for the kit
  for (int i = 0; i < 100; i++) ASSERT_EQ(ramp.data[i], 100 * i) << i;
  for (int i = 0; i < SF_GUARD_FRAMES; i++) EXPECT_EQ(ramp.data[100 + i], 0);
  // The preset in bank 8 shares the sample: loading it reads nothing again.
  const int16_t* first = ramp.data;
  ASSERT_EQ(soundfont_load_preset(font, soundfont_find_preset(font, 8, 5)), 0);
  EXPECT_EQ(ramp.data, first);
  soundfont_unload_samples(font);
  EXPECT_EQ(ramp.data, nullptr);
}

TEST_F(SoundFontReaderTest, DrumKeysLoadOnlyTheirZones) {
  Sf2Font f = sf2_small_font();
  // Two drum zones on different samples: key 36 the click, key 40 the ramp.
  f.instruments[1].zones.push_back({{sf2_range(KEY_RANGE, 40, 40), {SAMPLE_ID, 0}}, {}});
  SoundFont* font = open_font(f);
  ASSERT_NE(font, nullptr);
  const SfPreset* kit = soundfont_find_preset(font, 128, 0);
  ASSERT_EQ(soundfont_load_preset_keys(font, kit, 36, 36), 0);
  EXPECT_NE(font->samples[1].data, nullptr);
  EXPECT_EQ(font->samples[0].data, nullptr);
}

TEST_F(SoundFontReaderTest, GeneratorOrderRules) {
  Sf2Font f = sf2_small_font();
  // keyRange not first and velRange after another generator are ignored; a
  // duplicate replaces the earlier one; generators after sampleID are ignored;
  // sample generators in a preset zone are ignored.
  f.instruments[0].zones = {{{{GEN_PAN, 100}, sf2_range(KEY_RANGE, 10, 20),
                              sf2_range(VEL_RANGE, 5, 6), {GEN_ATTENUATION, 10},
                              {GEN_ATTENUATION, 30}, {SAMPLE_ID, 0}, {GEN_COARSE_TUNE, 5}},
                             {}}};
  f.presets[0].zones = {{{sf2_range(KEY_RANGE, 30, 90), sf2_range(VEL_RANGE, 1, 100),
                          {GEN_SAMPLE_MODES, 1}, {GEN_PAN, 7}, {INSTRUMENT, 0}},
                         {}}};
  SoundFont* font = open_font(f);
  ASSERT_NE(font, nullptr) << recorded_text();
  const SfZone& iz = font->instrument_zones[font->instruments[0].first_zone];
  EXPECT_EQ(iz.key_low, 0);
  EXPECT_EQ(iz.key_high, 127);
  EXPECT_EQ(iz.velocity_low, 0);
  EXPECT_EQ(iz.velocity_high, 127);
  EXPECT_EQ(iz.generators.amount[GEN_ATTENUATION], 30);
  EXPECT_TRUE(iz.generators.has(GEN_PAN));
  EXPECT_FALSE(iz.generators.has(GEN_COARSE_TUNE));
  EXPECT_EQ(iz.target, 0);
  const SfPreset* piano = soundfont_find_preset(font, 0, 0);
  const SfZone& pz = font->preset_zones[piano->first_zone];
  EXPECT_EQ(pz.key_low, 30);
  EXPECT_EQ(pz.key_high, 90);
  EXPECT_EQ(pz.velocity_low, 1);
  EXPECT_EQ(pz.velocity_high, 100);
  EXPECT_FALSE(pz.generators.has(GEN_SAMPLE_MODES));
  EXPECT_EQ(pz.generators.amount[GEN_PAN], 7);
}

TEST_F(SoundFontReaderTest, GlobalZonesAndModulators) {
  Sf2Font f = sf2_small_font();
  f.instruments[0].zones.insert(f.instruments[0].zones.begin(),
                                {{{GEN_ATTENUATION, 50}}, {{{2, 48, 960, 0, 0}}}});
  // A later zone without an instrument is ignored; the first one is global.
  f.presets[0].zones = {{{{GEN_PAN, -100 & 0xffff}}, {}},
                        {{{INSTRUMENT, 0}}, {{{0x0502, 48, 100, 0, 2}}}},
                        {{{GEN_PAN, 3}}, {}}};
  SoundFont* font = open_font(f);
  ASSERT_NE(font, nullptr) << recorded_text();
  const SfInstrument& ramp = font->instruments[0];
  EXPECT_EQ(ramp.global.target, -1);
  EXPECT_EQ(ramp.global.generators.amount[GEN_ATTENUATION], 50);
  ASSERT_EQ(ramp.global.modulator_count, 1u);
  EXPECT_EQ(font->modulators[ramp.global.first_modulator].amount, 960);
  EXPECT_EQ(ramp.zone_count, 1u);
  const SfPreset* piano = soundfont_find_preset(font, 0, 0);
  EXPECT_EQ(piano->global.generators.amount[GEN_PAN], -100);
  ASSERT_EQ(piano->zone_count, 1u);
  const SfZone& zone = font->preset_zones[piano->first_zone];
  ASSERT_EQ(zone.modulator_count, 1u);
  const SfModulator& m = font->modulators[zone.first_modulator];
  EXPECT_EQ(m.source, 0x0502);
  EXPECT_EQ(m.destination, 48);
  EXPECT_EQ(m.transform, 2);
}

TEST_F(SoundFontReaderTest, StereoLinkOutsideTheTableMakesTheSampleMono) {
  Sf2Font f = sf2_small_font();
  f.samples[0].type = SF_SAMPLE_LEFT;
  f.samples[0].link = 7;
  SoundFont* font = open_font(f);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->samples[0].type, SF_SAMPLE_MONO);
  EXPECT_EQ(font->samples[0].link, 0);
}

// ---- Broken fonts: each case gets a message naming the file ----

struct BrokenCase {
  const char* name;
  std::string (*build)();
  const char* text;    // part of the message
  bool reads;          // the sound part of the font still reads
};

std::string empty_file() { return ""; }
std::string truncated() {
  std::string bytes = sf2_file(sf2_small_font());
  return bytes.substr(0, bytes.size() - 30);
}
std::string not_riff() { return std::string("RIFX") + std::string(200, '\0'); }
std::string huge_list_size() {
  return sf2_assemble(sf2_chunks(sf2_small_font()), {{"pgen", 0x7ffffff0u}});
}
std::string odd_record_size() {
  auto chunks = sf2_chunks(sf2_small_font());
  chunks["pbag"] += "\x01\x02\x03";
  return sf2_assemble(chunks);
}
std::string version_one() {
  Sf2Font f = sf2_small_font();
  f.version_major = 1;
  return sf2_file(f);
}
std::string missing_table() {
  auto chunks = sf2_chunks(sf2_small_font());
  chunks.erase("imod");
  return sf2_assemble(chunks);
}
std::string bad_terminal() {
  auto chunks = sf2_chunks(sf2_small_font());
  chunks["phdr"][chunks["phdr"].size() - 14] = 99;  // terminal's bag index
  return sf2_assemble(chunks);
}
std::string sample_past_data() {
  Sf2Font f = sf2_small_font();
  f.samples[1].end = 100000;
  return sf2_file(f);
}
std::string sample_id_past_table() {
  Sf2Font f = sf2_small_font();
  f.instruments[1].zones[0].gens[1].amount = 9;
  return sf2_file(f);
}
std::string instrument_past_table() {
  Sf2Font f = sf2_small_font();
  f.presets[2].zones[0].gens[0].amount = 40;
  return sf2_file(f);
}
std::string backwards_bags() {
  Sf2Font f = sf2_small_font();
  auto chunks = sf2_chunks(f);
  chunks["phdr"][38 + 24] = 3;  // preset 1's bag index past preset 2's
  return sf2_assemble(chunks);
}
std::string empty_key_range() {
  Sf2Font f = sf2_small_font();
  f.instruments[1].zones[0].gens[0] = sf2_range(KEY_RANGE, 50, 40);
  return sf2_file(f);
}
std::string no_presets() {
  Sf2Font f = sf2_small_font();
  f.presets.clear();
  return sf2_file(f);
}

const BrokenCase broken_cases[] = {
    {"Empty", empty_file, "expected a RIFF header of 12 bytes, found 0 bytes", false},
    {"Truncated", truncated, "file is truncated", false},
    {"NotRiff", not_riff, "expected RIFF sfbk", false},
    {"HugeListSize", huge_list_size, "chunk pgen in pdta is larger than what is left of it", false},
    {"OddRecordSize", odd_record_size, "pbag size: expected a non-zero multiple of 4 bytes, found 19", false},
    {"VersionOne", version_one, "expected version 2.x or 3.x, found 1.4", false},
    {"MissingTable", missing_table, "pdta: expected sub-chunk imod, found igen", false},
    {"BadTerminal", bad_terminal, "phdr terminal record: expected bag index 3, found 99", false},
    {"NoPresets", no_presets, "empty font", false},
    {"SamplePastData", sample_past_data, "sample \"click\" lies outside smpl", true},
    {"SampleIdPastTable", sample_id_past_table, "expected a sample below 2, found 9", true},
    {"InstrumentPastTable", instrument_past_table, "expected an instrument below 2, found 40", true},
    {"BackwardsBags", backwards_bags, "preset \"Kit\" skipped", true},
    {"EmptyKeyRange", empty_key_range, "expected low <= high in its ranges", true},
};

class BrokenFontTest : public SoundFontReaderTest,
                       public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenFontTest, ReportsNamingTheFont) {
  const BrokenCase& c = GetParam();
  SoundFont* font = open_bytes(c.build());
  EXPECT_TRUE(reported(c.text)) << recorded_text();
  EXPECT_EQ(font != nullptr, c.reads) << recorded_text();
  if (font) {
    // What is left plays: the piano always survives these cases.
    const SfPreset* piano = soundfont_find_preset(font, 0, 0);
    ASSERT_NE(piano, nullptr);
    EXPECT_EQ(soundfont_load_preset(font, piano), 0);
    for (const SfPreset& p : font->presets) soundfont_load_preset(font, &p);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenFontTest, ::testing::ValuesIn(broken_cases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SoundFontReaderTest, MissingFileIsReportedByName) {
  EXPECT_EQ(soundfont_open((dir_ + "/none.sf2").c_str(), nullptr), nullptr);
  EXPECT_TRUE(has_message(dir_ + "/none.sf2: No such file or directory")) << recorded_text();
}

TEST_F(SoundFontReaderTest, SampleDataCutAfterReadingFailsToLoadWithAMessage) {
  SoundFont* font = open_font(sf2_small_font());
  ASSERT_NE(font, nullptr);
  std::filesystem::resize_file(path_, 40);  // the file shrinks under the open font
  EXPECT_EQ(soundfont_load_preset(font, soundfont_find_preset(font, 0, 0)), -1);
  EXPECT_TRUE(reported("can't load sample \"ramp\"")) << recorded_text();
  EXPECT_EQ(font->samples[0].data, nullptr);
}

}  // namespace
