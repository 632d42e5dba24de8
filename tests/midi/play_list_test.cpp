// Play list construction: the tick rate, the time advance with its carried
// fraction, the lead-in, tempo changes, quiet channels, program and bank
// tracking, and instrument marking.
#include "base/settings.h"
#include "instruments/instruments.h"
#include "midi_test_support.h"
#include "output/output.h"
#include "base/message.h"

namespace {

using Events = std::vector<PlayEvent>;

// 22050 Hz (the fixture's rate) at 1000 ticks per quarter and 120 beats per
// minute: 722534 in 16.16, 11 samples per tick with a correction of 1638.
constexpr int DIVISION = 1000;

SongResult song_of(Synth* synth, const std::string& events) {
  return read_bytes(synth, smf_file(0, DIVISION, {events}));
}

std::string note_on(uint32_t delta, int channel, int note, int velocity = 100) {
  return smf_event(delta, {0x90 | channel, note, velocity});
}
std::string program(uint32_t delta, int channel, int number) {
  return smf_event(delta, {0xC0 | channel, number});
}
std::string bank_select(uint32_t delta, int channel, int number) {
  return smf_event(delta, {0xB0 | channel, 0, number});
}

int level_of(const std::string& text) {
  for (const RecordedMessage& m : recording_log.messages)
    if (m.text == text) return m.level;
  return -1;
}

// ---- Tick rate ----

struct RateCase {
  int32_t sample_rate;
  int32_t tempo;
  int divisions;
  int32_t whole;     // samples per tick
  int32_t fraction;  // correction
};

class TickRateTest : public MidiTest, public ::testing::WithParamInterface<RateCase> {};

// Expected values: rate x tempo x 0.065536 / divisions in double precision,
// truncated, then split at bit 16.
TEST_P(TickRateTest, SplitsThe1616Value) {
  const RateCase& c = GetParam();
  reader.sample_rate = c.sample_rate;
  set_tick_rate(&reader, c.tempo, c.divisions);
  EXPECT_EQ(reader.samples_per_tick, c.whole);
  EXPECT_EQ(reader.tick_fraction, c.fraction);
  std::string text = "Samples per delta-t: " + std::to_string(c.whole) + " (correction " +
                     std::to_string(c.fraction) + ")";
  EXPECT_TRUE(has_message(text, MSG_INFO)) << recorded_text();
  EXPECT_EQ(level_of(text), LVL_DEBUG);
}

INSTANTIATE_TEST_SUITE_P(Rates, TickRateTest,
                         ::testing::Values(RateCase{22050, 500000, 1000, 11, 1638},
                                           RateCase{44100, 500000, 96, 229, 45056},
                                           RateCase{22050, 250000, 1000, 5, 33587},
                                           RateCase{22050, 500000, 384, 28, 46592},
                                           RateCase{8000, 500000, 32767, 0, 8000},
                                           RateCase{22050, 0, 96, 0, 0},
                                           // Beyond 32767 samples per tick.
                                           RateCase{22050, 0xFFFFFF, 1, 369937, 38715}),
                         [](const ::testing::TestParamInfo<RateCase>& row) {
                           const RateCase& c = row.param;
                           return "At" + std::to_string(c.sample_rate) + "Tempo" + std::to_string(c.tempo) +
                                  "Divisions" + std::to_string(c.divisions);
                         });

// ---- Time advance ----

TEST_F(MidiTest, TimeAdvanceCarriesTheFraction) {
  // 10 ticks: 110 samples, 16380 left; 30 more: 330, 65520 left; 1 more: 11
  // and one carried, 1622 left.
  SongResult song = song_of(synth, note_on(0, 0, 60) + note_on(10, 0, 61) + note_on(30, 0, 62) +
                            note_on(1, 0, 63));
  ASSERT_TRUE(song.read) << recorded_text();
  Events expected = {{0, 0, PE_NONE, 0, 0},          {0, 0, PE_NOTE_ON, 60, 100},
                     {110, 0, PE_NOTE_ON, 61, 100},  {440, 0, PE_NOTE_ON, 62, 100},
                     {452, 0, PE_NOTE_ON, 63, 100},  {452, 0, PE_END, 0, 0}};
  EXPECT_EQ(song.events, expected);
  EXPECT_EQ(song.count, 6);
  EXPECT_EQ(song.samples, 452);
}

TEST_F(MidiTest, LongStepWrapsTheFractionProduct) {
  // 3,000,000 ticks at 11 samples and 1638/65536: the whole samples count in
  // full (33,000,000), the fraction's product 4,914,000,000 is unsigned 32-bit
  // and wraps to 619,032,704, which carries 9445 samples.
  SongResult song = song_of(synth, note_on(0, 0, 60) + note_on(3000000, 0, 61));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_EQ(song.samples, 33009445);
}

TEST_F(MidiTest, SampleTimeStopsAtItsLargestValue) {
  SongResult song = song_of(synth, smf_tempo(0, 0xFFFFFF) + note_on(0, 0, 60) + note_on(0x0FFFFFFF, 0, 61) +
                            note_on(0x0FFFFFFF, 0, 62));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_EQ(song.events[3].time, INT32_MAX);
  EXPECT_EQ(song.samples, INT32_MAX);
}

TEST_F(MidiTest, TraceShowsEveryNode) {
  SongResult song = song_of(synth, note_on(7, 3, 60, 90) + smf_tempo(0, 500000));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_TRUE(has_message("     0: ch  1: event 0 (0,0)"));
  EXPECT_TRUE(has_message("     7: ch  4: event 1 (60,90)"));
  EXPECT_TRUE(has_message("     7: ch 33: event 10 (7,161)"));  // tempo 0x07A120
  EXPECT_EQ(level_of("     7: ch  4: event 1 (60,90)"), LVL_TRACE);
}

// ---- Lead-in ----

TEST_F(MidiTest, EverythingUpToTheFirstNoteIsAtSampleZero) {
  // The note 480 ticks after the first one: 5280 samples plus 11 carried,
  // 65344 left in the accumulator.
  SongResult song = song_of(synth, program(0, 0, 5) + note_on(960, 0, 60) + note_on(480, 0, 60, 0));
  ASSERT_TRUE(song.read) << recorded_text();
  Events expected = {{0, 0, PE_NONE, 0, 0},        {0, 0, PE_PROGRAM, 5, 0},
                     {0, 0, PE_NOTE_ON, 60, 100},  {5291, 0, PE_NOTE_ON, 60, 0},
                     {5291, 0, PE_END, 0, 0}};
  EXPECT_EQ(song.events, expected);
}

TEST_F(MidiTest, SongWithoutNotesLastsNoTime) {
  SongResult song = song_of(synth, program(0, 0, 5) + smf_event(500, {0xB0, 7, 100}) +
                            smf_event(700, {0x80, 60, 0}));
  ASSERT_TRUE(song.read) << recorded_text();
  for (const PlayEvent& event : song.events) EXPECT_EQ(event.time, 0);
  EXPECT_EQ(song.samples, 0);
  EXPECT_EQ(song.count, 5);
}

TEST_F(MidiTest, TempoDuringLeadInStillSetsTheRate) {
  SongResult song = song_of(synth, smf_tempo(100, 250000) + note_on(200, 0, 60) + note_on(10, 0, 61));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_EQ(song.samples, 55);  // 10 ticks at 5 samples and 33587/65536
}

// ---- Tempo ----

TEST_F(MidiTest, TempoChangeAppliesToTheTicksAfterIt) {
  // Ticks 0..480 at 722534 (5291 samples, 65344 left), ticks 480..960 at
  // 361267 (2400 + (65344 + 480 x 33587) >> 16 = 2646): 7937.
  SongResult song = song_of(synth, note_on(0, 0, 60) + smf_tempo(480, 250000) + note_on(480, 0, 61));
  ASSERT_TRUE(song.read) << recorded_text();
  Events expected = {{0, 0, PE_NONE, 0, 0},
                     {0, 0, PE_NOTE_ON, 60, 100},
                     {7937, 0, PE_NOTE_ON, 61, 100},
                     {7937, 0, PE_END, 0, 0}};
  EXPECT_EQ(song.events, expected);
  EXPECT_EQ(count_messages("Samples per delta-t: 11 (correction 1638)"), 1);
  EXPECT_TRUE(has_message("Samples per delta-t: 5 (correction 33587)"));
}

// ---- Quiet channels ----

TEST_F(MidiTest, QuietChannelsLeaveNoEventsAndDoNotEndTheLeadIn) {
  ScopedOverride<uint32_t> quiet(settings.quiet_channels, (1u << 0) | (1u << 2));
  SongResult song = song_of(synth, note_on(0, 2, 60) + program(0, 2, 9) + note_on(100, 1, 62) +
                            note_on(10, 0, 63) + note_on(10, 1, 64));
  ASSERT_TRUE(song.read) << recorded_text();
  Events expected = {{0, 1, PE_NOTE_ON, 62, 100},
                     {220, 1, PE_NOTE_ON, 64, 100},
                     {220, 0, PE_END, 0, 0}};
  EXPECT_EQ(song.events, expected);  // no PE_NONE: it is on channel 0
  EXPECT_EQ(banks.tone_bank_list[0]->entry[9].loaded_instrument, nullptr);
  EXPECT_EQ(banks.tone_bank_list[0]->entry[0].loaded_instrument, WANTED_MARK);
}

TEST_F(MidiTest, TempoIsNeverQuiet) {
  // Tempo 0x03D000: its low byte would read as quiet channel 0.
  ScopedOverride<uint32_t> quiet(settings.quiet_channels, 1u << 0);
  SongResult song = song_of(synth, note_on(0, 1, 60) + smf_tempo(0, 0x03D000) + note_on(10, 1, 61));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_TRUE(has_message("Samples per delta-t: 5 (correction 33379)")) << recorded_text();
  EXPECT_EQ(song.samples, 55);
}

// ---- Programs and banks ----

struct TrackingCase {
  const char* label;
  std::string events;
  std::vector<int> defined_tone_banks;
  std::vector<int> defined_drum_sets;
  Events expected;  // the events of types PE_PROGRAM and PE_BANK_SELECT
  std::vector<std::string> warnings;
};

class TrackingTest : public MidiTest, public ::testing::WithParamInterface<TrackingCase> {};

TEST_P(TrackingTest, PassesChangesOnly) {
  const TrackingCase& c = GetParam();
  for (int bank : c.defined_tone_banks) define_bank(&banks, TONE_BANK, bank);
  for (int set : c.defined_drum_sets) define_bank(&banks, DRUM_SET, set);
  SongResult song = song_of(synth, c.events);
  ASSERT_TRUE(song.read) << recorded_text();
  Events changes;
  for (const PlayEvent& event : song.events)
    if (event.type == PE_PROGRAM || event.type == PE_BANK_SELECT) changes.push_back(event);
  EXPECT_EQ(changes, c.expected);
  int warning_count = 0;
  for (const RecordedMessage& m : recording_log.messages) warning_count += m.type == MSG_WARNING;
  EXPECT_EQ(warning_count, int(c.warnings.size())) << recorded_text();
  for (const std::string& warning : c.warnings) {
    EXPECT_TRUE(has_message(warning, MSG_WARNING)) << warning;
    EXPECT_EQ(level_of(warning), LVL_VERBOSE);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TrackingTest,
    ::testing::Values(
        TrackingCase{"SameProgramTwice", program(0, 0, 5) + program(0, 0, 5), {}, {},
                     {{0, 0, PE_PROGRAM, 5, 0}}, {}},
        TrackingCase{"DefaultProgram", program(0, 0, 0) + program(0, 1, 3), {}, {},
                     {{0, 1, PE_PROGRAM, 3, 0}}, {}},
        TrackingCase{"UndefinedToneBankAtBankZero", bank_select(0, 0, 3), {}, {}, {},
                     {"Tone bank 3 is undefined"}},
        TrackingCase{"UndefinedToneBankAfterAnother",
                     bank_select(0, 0, 2) + bank_select(0, 0, 3) + bank_select(0, 0, 2), {2}, {},
                     {{0, 0, PE_BANK_SELECT, 2, 0},
                      {0, 0, PE_BANK_SELECT, 0, 0},
                      {0, 0, PE_BANK_SELECT, 2, 0}},
                     {"Tone bank 3 is undefined"}},
        TrackingCase{"SameBankTwice", bank_select(0, 4, 2) + bank_select(0, 4, 2), {2}, {},
                     {{0, 4, PE_BANK_SELECT, 2, 0}}, {}},
        TrackingCase{"BankSelectOnDrumChannel", bank_select(0, 9, 2) + bank_select(0, 15, 0), {2},
                     {2}, {}, {}},
        TrackingCase{"DrumSetZeroAlreadySet", program(0, 9, 0), {}, {}, {}, {}},
        TrackingCase{"UndefinedDrumSet", program(0, 9, 3), {}, {}, {}, {"Drum set 3 is undefined"}},
        TrackingCase{"DrumSets", program(0, 9, 2) + program(0, 9, 2) + program(0, 9, 5), {}, {2},
                     {{0, 9, PE_PROGRAM, 2, 0}, {0, 9, PE_PROGRAM, 0, 0}},
                     {"Drum set 5 is undefined"}},
        TrackingCase{"DrumProgramIsNoMelodicProgram", program(0, 9, 0) + program(0, 0, 0), {}, {},
                     {}, {}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST_F(MidiTest, NoProgramChangesWhileTheDefaultPatchPlaysEverything) {
  ScopedOverride<int> no_programs(settings.default_program, -1);
  SongResult song = song_of(synth, program(0, 0, 5) + note_on(0, 0, 60) + program(0, 9, 0) +
                            note_on(0, 9, 36));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_TRUE(events_of_type(song, PE_PROGRAM).empty());
  for (const BankEntry& entry : banks.tone_bank_list[0]->entry)
    EXPECT_EQ(entry.loaded_instrument, nullptr);
  EXPECT_EQ(banks.drum_set_list[0]->entry[36].loaded_instrument, WANTED_MARK);
}

// ---- Marking ----

TEST_F(MidiTest, NotesMarkTheEntriesTheyWillSound) {
  define_bank(&banks, TONE_BANK, 2);
  define_bank(&banks, DRUM_SET, 1);
  auto* loaded = reinterpret_cast<PatchInstrument*>(uintptr_t{0x1000});
  banks.drum_set_list[0]->entry[38].loaded_instrument = loaded;
  SongResult song = song_of(synth, note_on(0, 9, 36) + note_on(0, 9, 38) + note_on(0, 0, 60, 0) +
                            bank_select(0, 1, 2) + program(0, 1, 7) + note_on(0, 1, 60) +
                            program(0, 15, 1) + note_on(0, 15, 40) + smf_event(0, {0x82, 60, 0}));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_EQ(banks.drum_set_list[0]->entry[36].loaded_instrument, WANTED_MARK);
  EXPECT_EQ(banks.drum_set_list[0]->entry[38].loaded_instrument, loaded);       // left alone
  EXPECT_EQ(banks.tone_bank_list[0]->entry[0].loaded_instrument, WANTED_MARK);  // velocity 0 too
  EXPECT_EQ(banks.tone_bank_list[2]->entry[7].loaded_instrument, WANTED_MARK);
  EXPECT_EQ(banks.drum_set_list[1]->entry[40].loaded_instrument, WANTED_MARK);
  int marks = 0;
  for (BankTable* table : {banks.tone_bank_list[0], banks.tone_bank_list[2],
                           banks.drum_set_list[0], banks.drum_set_list[1]})
    for (const BankEntry& entry : table->entry) marks += entry.loaded_instrument == WANTED_MARK;
  EXPECT_EQ(marks, 4);
}

TEST_F(MidiTest, PlayListBeginsWithNoneAndEndsWithEnd) {
  SongResult song = song_of(synth, note_on(0, 3, 60) + smf_event(96, {0x83, 60, 0}));
  ASSERT_TRUE(song.read) << recorded_text();
  ASSERT_EQ(song.count, 4);
  EXPECT_EQ(song.events.front(), (PlayEvent{0, 0, PE_NONE, 0, 0}));
  EXPECT_EQ(song.events.back(), (PlayEvent{song.samples, 0, PE_END, 0, 0}));
  EXPECT_EQ(song.samples, 96 * 11 + (96 * 1638 >> 16));
}

}  // namespace
