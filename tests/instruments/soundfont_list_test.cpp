// The program's fonts beside the patch banks: which font preset (or the
// patch) plays each slot, by origin, order and bank fallback; the banks a font
// defines; and loading only the samples of the notes a song marks.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/sf2_builder.h"
#include "support/test_support.h"

#include "instruments/soundfont_internal.h"

namespace {

constexpr uint16_t KEY_RANGE = GEN_KEY_RANGE, VEL_RANGE = GEN_VEL_RANGE;
constexpr uint16_t INSTRUMENT = GEN_INSTRUMENT, SAMPLE_ID = GEN_SAMPLE_ID;

// A font whose presets are named by the test; each plays the ramp over every
// key, drum presets the click on keys low..high.
struct PresetSpec {
  const char* name;
  uint16_t bank, program;
  int low = 0, high = 127;
};

Sf2Font font_with(std::initializer_list<PresetSpec> specs) {
  Sf2Font f = sf2_small_font();
  f.presets.clear();
  f.instruments.resize(1);
  for (const PresetSpec& p : specs) {
    uint16_t instrument = 0;
    if (p.bank == 128) {
      instrument = uint16_t(f.instruments.size());
      f.instruments.push_back({p.name, {{{sf2_range(KEY_RANGE, p.low, p.high), {SAMPLE_ID, 1}}, {}}}});
    }
    f.presets.push_back({p.name, p.program, p.bank, {{{{INSTRUMENT, instrument}}, {}}}});
  }
  return f;
}

class FontListTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    dir_ = make_temp_dir();
  }
  void TearDown() override {
    QuavelinTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string add_font(const std::string& name, const Sf2Font& font, FontOrigin origin) {
    std::string path = dir_ + "/" + name;
    write_file(path, sf2_file(font));
    name_soundfont(&banks, path.c_str(), origin);
    return path;
  }
  void map_patch(BankKind kind, int bank, int slot) {
    BankEntry& entry = define_bank(&banks, kind, bank)->entry[slot];
    entry.patch_name = strdup("mapped.pat");
  }
  // The name of the preset that plays the slot, or "patch".
  std::string player(BankKind kind, int bank, int slot) {
    FontChoice choice = soundfont_for_note(&banks, kind, bank, slot);
    return choice.font ? choice.preset->name : "patch";
  }
  std::string dir_;
};

struct ChoiceCase {
  const char* name;
  BankKind kind;
  int bank, slot;
  const char* expected;
};

// Command-line font A: piano 0:0, bank 8 program 5, drum set 0 keys 36-38.
// Configured font B: piano 0:0, organ 0:1, strings 0:4, drum set 0 key 40-41.
// Patches: tone bank 0 program 1, drum set 0 note 40.
const ChoiceCase choice_cases[] = {
    {"CommandLineFontBeatsPatchAndConfig", TONE_BANK, 0, 0, "A piano"},
    {"PatchBeatsConfiguredFont", TONE_BANK, 0, 1, "patch"},
    {"ConfiguredFontFillsUnmappedSlot", TONE_BANK, 0, 4, "B strings"},
    {"NothingMeansPatch", TONE_BANK, 0, 3, "patch"},
    {"OwnBank", TONE_BANK, 8, 5, "A bank 8"},
    {"BankFallsBackToBankZero", TONE_BANK, 8, 0, "A piano"},
    {"BankFallbackReachesConfiguredFont", TONE_BANK, 8, 4, "B strings"},
    {"DrumNoteOfCommandLineFont", DRUM_SET, 0, 36, "A kit"},
    {"DrumPatchBeatsConfiguredFont", DRUM_SET, 0, 40, "patch"},
    {"DrumNoteOnlyConfiguredFontHas", DRUM_SET, 0, 41, "B kit"},
    {"DrumNoteNoFontHas", DRUM_SET, 0, 50, "patch"},
    {"DrumSetFallsBackToSetZero", DRUM_SET, 5, 37, "A kit"},
    {"SlotOutOfRange", TONE_BANK, 0, 128, "patch"},
    {"BankOutOfRange", DRUM_SET, 200, 36, "patch"},
};

class FontChoiceTest : public FontListTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(FontChoiceTest, ChoosesByOriginAndBank) {
  add_font("b.sf2",
           font_with({{"B piano", 0, 0}, {"B organ", 0, 1}, {"B strings", 0, 4},
                      {"B kit", 128, 0, 40, 41}}),
           FONT_FROM_CONFIG);
  add_font("a.sf2", font_with({{"A piano", 0, 0}, {"A bank 8", 8, 5}, {"A kit", 128, 0, 36, 38}}),
           FONT_FROM_COMMAND_LINE);
  ASSERT_EQ(open_named_soundfonts(&banks, test_loading(synth)), 0) << recorded_text();
  map_patch(TONE_BANK, 0, 1);
  map_patch(DRUM_SET, 0, 40);
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(player(c.kind, c.bank, c.slot), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FontChoiceTest, ::testing::ValuesIn(choice_cases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(FontListTest, LaterFontOfAnOriginWins) {
  add_font("first.sf2", font_with({{"first", 0, 0}, {"only first", 0, 2}}), FONT_FROM_COMMAND_LINE);
  add_font("second.sf2", font_with({{"second", 0, 0}}), FONT_FROM_COMMAND_LINE);
  ASSERT_EQ(open_named_soundfonts(&banks, test_loading(synth)), 0);
  EXPECT_EQ(player(TONE_BANK, 0, 0), "second");
  EXPECT_EQ(player(TONE_BANK, 0, 2), "only first");
}

TEST_F(FontListTest, OneFileNamedTwiceIsReadOnce) {
  std::string path = add_font("a.sf2", font_with({{"piano", 0, 0}}), FONT_FROM_CONFIG);
  std::filesystem::create_symlink(path, dir_ + "/link.sf2");
  name_soundfont(&banks, (dir_ + "/link.sf2").c_str(), FONT_FROM_COMMAND_LINE);
  ASSERT_EQ(open_named_soundfonts(&banks, test_loading(synth)), 0);
  EXPECT_EQ(count_messages("SoundFont " + path + ": Test font, 1 presets, 2 samples"), 1)
      << recorded_text();
  // Under its command-line name the font now comes before a patch.
  map_patch(TONE_BANK, 0, 0);
  EXPECT_EQ(player(TONE_BANK, 0, 0), "piano");
}

TEST_F(FontListTest, FontBanksAndDrumSetsAreDefined) {
  add_font("a.sf2", font_with({{"p", 0, 0}, {"bank 8", 8, 5}, {"kit 25", 128, 25}}),
           FONT_FROM_CONFIG);
  ASSERT_EQ(open_named_soundfonts(&banks, test_loading(synth)), 0);
  EXPECT_NE(banks.tone_bank_list[8], nullptr);
  EXPECT_NE(banks.drum_set_list[25], nullptr);
  EXPECT_EQ(banks.tone_bank_list[9], nullptr);
}

TEST_F(FontListTest, MissingFontsByOrigin) {
  name_soundfont(&banks, "no_such_font.sf2", FONT_FROM_CONFIG);
  EXPECT_EQ(open_named_soundfonts(&banks, test_loading(synth)), 0);
  EXPECT_TRUE(has_message("SoundFont no_such_font.sf2 not found: its presets are not used",
                          MSG_INFO))
      << recorded_text();
  EXPECT_EQ(recording_log.messages.back().level, LVL_NOISY);  // shown at -idv
  name_soundfont(&banks, "no_such_font.sf2", FONT_FROM_COMMAND_LINE);
  EXPECT_EQ(open_named_soundfonts(&banks, test_loading(synth)), 1);
  EXPECT_TRUE(has_message("no_such_font.sf2: No such file or directory", MSG_ERROR))
      << recorded_text();
}

TEST_F(FontListTest, MarkedNotesLoadOnlyTheirZones) {
  Sf2Font f = sf2_small_font();
  // Piano: the ramp below key 60 at any velocity, the click from key 60 and
  // only at velocities 100-127.
  f.instruments[0].zones = {{{sf2_range(KEY_RANGE, 0, 59), {SAMPLE_ID, 0}}, {}},
                            {{sf2_range(KEY_RANGE, 60, 127), sf2_range(VEL_RANGE, 100, 127),
                              {SAMPLE_ID, 1}}, {}}};
  add_font("a.sf2", f, FONT_FROM_COMMAND_LINE);
  ASSERT_EQ(open_named_soundfonts(&banks, test_loading(synth)), 0);
  SoundFont* font = soundfont_for_note(&banks, TONE_BANK, 0, 0).font;
  ASSERT_NE(font, nullptr);
  // A song plays key 70 softly only: neither zone is wanted, nothing loads.
  banks.tone_bank_list[0]->entry[0].loaded_instrument = WANTED_MARK;
  mark_font_note(&banks, TONE_BANK, 0, 0, 70, 50);
  EXPECT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 0) << recorded_text();
  EXPECT_EQ(font->samples[0].data, nullptr);
  EXPECT_EQ(font->samples[1].data, nullptr);
  EXPECT_TRUE(has_message("Loading instrument " + font->path + ": Piano (bank 0, program 0)"))
      << recorded_text();
  EXPECT_EQ(banks.tone_bank_list[0]->entry[0].loaded_instrument, nullptr);
  // The next song plays key 70 loudly, marked in bank 3 (undefined in the
  // font): it falls back to bank 0 and loads the click alone.
  define_bank(&banks, TONE_BANK, 3)->entry[0].loaded_instrument = WANTED_MARK;
  mark_font_note(&banks, TONE_BANK, 3, 0, 70, 110);
  EXPECT_GT(load_wanted_instruments(&banks, test_loading(synth)),
            0);  // bank 3 has nothing: reported, then bank 0
  EXPECT_EQ(font->samples[0].data, nullptr);
  EXPECT_NE(font->samples[1].data, nullptr);
  // -U frees the samples between songs.
  unload_all_instruments(&banks);
  EXPECT_EQ(font->samples[1].data, nullptr);
}

TEST_F(FontListTest, UnmarkedSlotLoadsTheWholePreset) {
  add_font("a.sf2", sf2_small_font(), FONT_FROM_COMMAND_LINE);
  ASSERT_EQ(open_named_soundfonts(&banks, test_loading(synth)), 0);
  banks.tone_bank_list[0]->entry[0].loaded_instrument = WANTED_MARK;
  EXPECT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 0);
  EXPECT_NE(soundfont_for_note(&banks, TONE_BANK, 0, 0).font->samples[0].data, nullptr);
}

}  // namespace
