// Banks: lazy loading of marked slots, the bank-0 fallback, drum defaults,
// releasing and the default patch.
#include <cstdlib>
#include <cstring>

#include "instruments/loader_fixture.h"

namespace {

char* copy_name(const std::string& name) {
  char* text = static_cast<char*>(std::malloc(name.size() + 1));
  std::memcpy(text, name.c_str(), name.size() + 1);
  return text;
}

class BankTest : public PatchTest {
 protected:
  void SetUp() override {
    PatchTest::SetUp();
    prepend_search_dir(&files, dir_.c_str());
  }

  // Maps a slot to a patch name with every option not given.
  BankEntry& map(BankKind kind, int bank, int slot, const std::string& name) {
    BankEntry& entry = define_bank(&banks, kind, bank)->entry[slot];
    std::free(entry.patch_name);
    entry.patch_name = name.empty() ? nullptr : copy_name(name);
    entry.opt_note = entry.opt_amp = entry.opt_pan = -1;
    entry.opt_loop = entry.opt_env = entry.opt_tail = -1;
    return entry;
  }

  BankEntry& slot(BankKind kind, int bank, int number) {
    return (kind == TONE_BANK ? banks.tone_bank_list : banks.drum_set_list)[bank]
        ->entry[number];
  }

  // A looped 44100 Hz sample with an envelope that the automatic rules keep.
  static PatchFileFields looped_patch() {
    PatchSampleFields s = sample16(std::vector<int>(64, 1000), 8, 56);
    s.modes |= PSM_ENVELOPE;
    s.env_rate = {10, 20, 30, 40, 50, 60};
    return one(s);
  }

  static std::string warning(int level, const std::string& text) {
    for (const auto& m : recording_log.messages)
      if (m.text == text && m.type == MSG_WARNING && m.level == level) return m.text;
    return "(missing at level " + std::to_string(level) + ") " + text;
  }
};

TEST_F(BankTest, UnmappedSlotFallsBackToBankZeroInOnePass) {
  write_patch("p5.pat", looped_patch());
  define_bank(&banks, TONE_BANK, 3);
  map(TONE_BANK, 0, 5, "p5.pat");
  slot(TONE_BANK, 3, 5).loaded_instrument = WANTED_MARK;

  EXPECT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 1);
  std::string text = "No instrument mapped to tone bank 3, program 5";
  EXPECT_EQ(warning(LVL_VERBOSE, text), text) << recorded_text();
  EXPECT_EQ(slot(TONE_BANK, 3, 5).loaded_instrument, nullptr);
  PatchInstrument* loaded = slot(TONE_BANK, 0, 5).loaded_instrument;
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(loaded, WANTED_MARK);
  EXPECT_EQ(loaded->sample_count, 1);
}

TEST_F(BankTest, UnmappedInBothBanksWarnsTwiceAtBothLevels) {
  define_bank(&banks, DRUM_SET, 3);
  slot(DRUM_SET, 3, 5).loaded_instrument = WANTED_MARK;
  EXPECT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 2);
  std::string first = "No instrument mapped to drum set 3, program 5";
  std::string second = "No instrument mapped to drum set 0, program 5"
                       " - this instrument will not be heard";
  EXPECT_EQ(warning(LVL_VERBOSE, first), first);
  EXPECT_EQ(warning(LVL_NORMAL, second), second);
  EXPECT_EQ(slot(DRUM_SET, 0, 5).loaded_instrument, nullptr);
  EXPECT_EQ(slot(DRUM_SET, 3, 5).loaded_instrument, nullptr);
}

TEST_F(BankTest, FallbackDoesNotDisturbALoadedBankZeroSlot) {
  write_patch("p.pat", looped_patch());
  define_bank(&banks, TONE_BANK, 9);
  map(TONE_BANK, 0, 1, "p.pat").loaded_instrument = WANTED_MARK;
  ASSERT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 0);
  PatchInstrument* first = slot(TONE_BANK, 0, 1).loaded_instrument;
  slot(TONE_BANK, 9, 1).loaded_instrument = WANTED_MARK;
  recording_log.messages.clear();
  EXPECT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 1);
  EXPECT_EQ(slot(TONE_BANK, 0, 1).loaded_instrument, first);
  EXPECT_EQ(count_messages("Loading instrument " + dir_ + "/p.pat"), 0);
}

TEST_F(BankTest, FailuresAddUpAcrossKindsAndBanks) {
  define_bank(&banks, TONE_BANK, 127);
  define_bank(&banks, DRUM_SET, 64);
  map(TONE_BANK, 127, 0, "missing_a");
  map(DRUM_SET, 64, 35, "missing_b");
  map(DRUM_SET, 0, 36, "missing_c");
  slot(TONE_BANK, 127, 0).loaded_instrument = WANTED_MARK;
  slot(TONE_BANK, 127, 1).loaded_instrument = WANTED_MARK;  // unmapped, bank 0 too
  slot(DRUM_SET, 64, 35).loaded_instrument = WANTED_MARK;
  slot(DRUM_SET, 0, 36).loaded_instrument = WANTED_MARK;
  EXPECT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 5);
  EXPECT_TRUE(has_message("Instrument `missing_a' can't be found.", MSG_ERROR));
  EXPECT_TRUE(has_message("Couldn't load instrument missing_a (tone bank 127, program 0)",
                          MSG_ERROR));
  EXPECT_TRUE(has_message("Couldn't load instrument missing_b (drum set 64, program 35)",
                          MSG_ERROR));
  EXPECT_TRUE(has_message("Couldn't load instrument missing_c (drum set 0, program 36)",
                          MSG_ERROR));
  for (int bank : {0, 127})
    for (int program : {0, 1}) EXPECT_EQ(slot(TONE_BANK, bank, program).loaded_instrument, nullptr);
}

TEST_F(BankTest, MissingTableIsReported) {
  EXPECT_EQ(load_marked_slots(&banks, test_loading(synth), TONE_BANK, 7), 0);
  EXPECT_EQ(load_marked_slots(&banks, test_loading(synth), DRUM_SET, 200), 0);
  EXPECT_TRUE(has_message("Huh. Tried to load instruments in non-existent tone bank 7", MSG_ERROR));
  EXPECT_TRUE(
      has_message("Huh. Tried to load instruments in non-existent drumset 200", MSG_ERROR));
}

struct DrumCase {
  const char* label;
  int opt_note, opt_loop, opt_env;
  int fixed_note;
  uint8_t modes;  // besides PSM_16BIT
};

class DrumTest : public BankTest, public ::testing::WithParamInterface<DrumCase> {};

TEST_P(DrumTest, SlotDefaultsAndOptions) {
  const DrumCase& c = GetParam();
  write_patch("snare.pat", looped_patch());
  BankEntry& entry = map(DRUM_SET, 0, 38, "snare");
  entry.opt_note = c.opt_note;
  entry.opt_loop = c.opt_loop;
  entry.opt_env = c.opt_env;
  entry.loaded_instrument = WANTED_MARK;
  ASSERT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 0) << recorded_text();
  const PatchSample& s = entry.loaded_instrument->sample_list[0];
  EXPECT_EQ(s.fixed_note, c.fixed_note);
  EXPECT_EQ(s.mode_bits, PSM_16BIT | c.modes);
}

constexpr uint8_t LOOPED = PSM_LOOP | PSM_SUSTAIN;

INSTANTIATE_TEST_SUITE_P(
    Drums, DrumTest,
    ::testing::Values(DrumCase{"defaults", -1, -1, -1, 38, 0},
                      DrumCase{"note_40", 40, -1, -1, 40, 0},
                      DrumCase{"keep_env", -1, -1, 0, 38, PSM_ENVELOPE},
                      DrumCase{"keep_loop", -1, 0, -1, 38, LOOPED},
                      DrumCase{"keep_both", -1, 0, 0, 38, LOOPED | PSM_ENVELOPE}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(BankTest, ToneSlotWithoutOptionsKeepsLoopAndAutomaticEnvelope) {
  write_patch("lead.pat", looped_patch());
  BankEntry& entry = map(TONE_BANK, 0, 80, "lead.pat");
  entry.loaded_instrument = WANTED_MARK;
  ASSERT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 0);
  const PatchSample& s = entry.loaded_instrument->sample_list[0];
  EXPECT_EQ(s.fixed_note, 0);
  EXPECT_EQ(s.mode_bits, PSM_16BIT | LOOPED | PSM_ENVELOPE);
  EXPECT_EQ(s.recorded_rate, 44100);
}

TEST_F(BankTest, SlotOptionsReachTheLoader) {
  write_patch("lead.pat", looped_patch());
  BankEntry& entry = map(TONE_BANK, 0, 2, "lead.pat");
  entry.opt_pan = 10;
  entry.opt_amp = 50;
  entry.opt_tail = 1;
  entry.loaded_instrument = WANTED_MARK;
  ASSERT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 0);
  const PatchSample& s = entry.loaded_instrument->sample_list[0];
  EXPECT_EQ(s.pan_pos, 10);
  EXPECT_EQ(s.gain, 0.5f);
  EXPECT_EQ(s.data_end, 56 << 12);
}

TEST_F(BankTest, FailedSlotIsTriedAgainForTheNextSong) {
  BankEntry& entry = map(TONE_BANK, 0, 1, "later");
  entry.loaded_instrument = WANTED_MARK;
  EXPECT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 1);
  EXPECT_EQ(entry.loaded_instrument, nullptr);

  write_patch("later.pat", looped_patch());
  entry.loaded_instrument = WANTED_MARK;  // the next song marks it again
  EXPECT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 0);
  ASSERT_NE(entry.loaded_instrument, nullptr);
  EXPECT_NE(entry.loaded_instrument, WANTED_MARK);
}

TEST_F(BankTest, UnloadingFreesInstrumentsAndKeepsTheMapping) {
  write_patch("a.pat", looped_patch());
  define_bank(&banks, DRUM_SET, 5);
  BankEntry& tone = map(TONE_BANK, 0, 0, "a.pat");
  BankEntry& drum = map(DRUM_SET, 5, 60, "a.pat");
  tone.loaded_instrument = drum.loaded_instrument = WANTED_MARK;
  BankEntry& wanted = slot(TONE_BANK, 0, 9);
  ASSERT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 0);
  std::string loading = "Loading instrument " + dir_ + "/a.pat";
  EXPECT_EQ(count_messages(loading), 2);

  wanted.loaded_instrument = WANTED_MARK;  // never freed, just forgotten
  unload_all_instruments(&banks);
  EXPECT_EQ(tone.loaded_instrument, nullptr);
  EXPECT_EQ(drum.loaded_instrument, nullptr);
  EXPECT_EQ(wanted.loaded_instrument, nullptr);
  EXPECT_STREQ(tone.patch_name, "a.pat");
  EXPECT_EQ(tone.opt_note, -1);

  tone.loaded_instrument = drum.loaded_instrument = WANTED_MARK;  // the next song
  ASSERT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 0);
  EXPECT_EQ(count_messages(loading), 4);
  release_bank(&banks, DRUM_SET, 5);
  EXPECT_EQ(drum.loaded_instrument, nullptr);
  EXPECT_NE(tone.loaded_instrument, nullptr);
  release_bank(&banks, DRUM_SET, 6);  // no such table: nothing happens
}

TEST_F(BankTest, DefaultPatchKeepsLoopAndEnvelopeAsInTheFile) {
  PatchFileFields patch = looped_patch();
  patch.samples[0].env_rate = {63, 63, 63, 63, 63, 63};  // the automatic rules would strip it
  write_patch("default.pat", patch);
  EXPECT_EQ(install_default_patch(&banks, test_loading(synth), "default"), 0);
  ASSERT_NE(banks.default_patch_instrument, nullptr);
  EXPECT_EQ(settings.default_program, -1);
  const PatchSample& s = banks.default_patch_instrument->sample_list[0];
  EXPECT_EQ(s.mode_bits, PSM_16BIT | LOOPED | PSM_ENVELOPE);
  EXPECT_EQ(s.fixed_note, 0);
  EXPECT_EQ(s.pan_pos, 60);
}

TEST_F(BankTest, FailedDefaultPatchKeepsTheEarlierOne) {
  EXPECT_EQ(install_default_patch(&banks, test_loading(synth), "nowhere"), -1);
  EXPECT_EQ(settings.default_program, 0);
  EXPECT_EQ(banks.default_patch_instrument, nullptr);

  write_patch("first.pat", looped_patch());
  ASSERT_EQ(install_default_patch(&banks, test_loading(synth), "first"), 0);
  PatchInstrument* first = banks.default_patch_instrument;
  settings.default_program = 5;
  EXPECT_EQ(install_default_patch(&banks, test_loading(synth), "nowhere"), -1);
  EXPECT_EQ(banks.default_patch_instrument, first);
  EXPECT_EQ(settings.default_program, 5);
  ASSERT_EQ(install_default_patch(&banks, test_loading(synth), "first"), 0);  // the earlier one is released
  EXPECT_NE(banks.default_patch_instrument, nullptr);
  EXPECT_EQ(settings.default_program, -1);
}

TEST_F(BankTest, ResetForgetsEverything) {
  write_patch("a.pat", looped_patch());
  define_bank(&banks, TONE_BANK, 1);
  map(TONE_BANK, 1, 3, "a.pat").loaded_instrument = WANTED_MARK;
  map(DRUM_SET, 0, 40, "a.pat").loaded_instrument = WANTED_MARK;
  slot(TONE_BANK, 0, 7).loaded_instrument = WANTED_MARK;
  ASSERT_EQ(install_default_patch(&banks, test_loading(synth), "a"), 0);
  ASSERT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 1);

  reset_banks(&banks);
  EXPECT_EQ(banks.tone_bank_list[1], nullptr);
  EXPECT_EQ(banks.default_patch_instrument, nullptr);
  ASSERT_NE(banks.tone_bank_list[0], nullptr);
  ASSERT_NE(banks.drum_set_list[0], nullptr);
  for (BankTable* table : {banks.tone_bank_list[0], banks.drum_set_list[0]})
    for (const BankEntry& entry : table->entry) {
      EXPECT_EQ(entry.patch_name, nullptr);
      EXPECT_EQ(entry.loaded_instrument, nullptr);
    }
}

TEST_F(BankTest, ReleasingNothingIsHarmless) {
  release_instrument(nullptr);
  EXPECT_EQ(define_bank(&banks, TONE_BANK, 128), nullptr);
  EXPECT_EQ(define_bank(&banks, DRUM_SET, -1), nullptr);
}

}  // namespace
