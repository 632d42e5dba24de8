// System exclusive messages to play events: a table of messages (the bytes
// after 0xF0) with the events each makes or why it makes none; bank select by
// mode; and the live decoder handing on every event of one message.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "midi/midi_internal.h"
#include "support/test_support.h"

namespace {

// Narrows plain ints to the bytes of an event, so the tables can write sums such as 562 >> 7
// without casts. The first member stays 0, and b can be left out for events that carry one value.
PlayEvent ev(int channel, int type, int a, int b = 0) {
  return PlayEvent{0, uint8_t(channel), uint8_t(type), uint8_t(a), uint8_t(b)};
}

// The bytes may end with 0xF7 or stop before it: the Gm2SystemOn row has none and is still taken.
// An empty event list does not mean refusal, since GmSystemOffChangesNothing is taken and makes
// none, so the verdict is kept and compared separately.
struct SysexCase {
  const char* name;
  std::vector<uint8_t> bytes;
  SysexVerdict verdict;
  std::vector<PlayEvent> events;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SysexCase. Failures then show the row's name instead of a dump of the object's bytes.
void PrintTo(const SysexCase& c, std::ostream* out) { *out << c.name; }

// In the GS rows, address, data and checksum add up to a multiple of 128: 0x40 + 0x00 + 0x7F +
// 0x00 is 191, 191 % 128 is 63, so the checksum is 65, or 0x41. The part digit is not the channel:
// 0x11 gives channel 0, 0x10 gives 9 and 0x1F gives 15. One-byte octave tuning maps 64 to 512 in
// steps of 5, so 74 gives 562, sent as 562 >> 7 = 4 beside the note number and 50 in the last
// byte. Key 60 with 0x7F 0x7F 0x7F means no change and makes no event.
const SysexCase SYSEX_CASES[] = {
    {"GmSystemOn", {0x7E, 0x7F, 0x09, 0x01, 0xF7}, SYSEX_TAKEN, {ev(0, PE_SYSTEM_RESET, RESET_GM)}},
    {"Gm2SystemOn", {0x7E, 0x10, 0x09, 0x03}, SYSEX_TAKEN, {ev(0, PE_SYSTEM_RESET, RESET_GM2)}},
    {"GmSystemOffChangesNothing", {0x7E, 0x7F, 0x09, 0x02, 0xF7}, SYSEX_TAKEN, {}},
    {"GmSystemOnTooLong", {0x7E, 0x7F, 0x09, 0x01, 0x00, 0xF7}, SYSEX_BAD_LENGTH, {}},
    {"GsReset", {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}, SYSEX_TAKEN,
     {ev(0, PE_SYSTEM_RESET, RESET_GS)}},
    {"GsResetBadChecksum", {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x40, 0xF7}, SYSEX_BAD_CHECKSUM, {}},
    {"GsDrumPartOfPartOne", {0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x15, 0x01, 0x19, 0xF7}, SYSEX_TAKEN,
     {ev(0, PE_DRUM_PART, 1)}},
    {"GsDrumPartOfPartTenOff", {0x41, 0x10, 0x42, 0x12, 0x40, 0x10, 0x15, 0x00, 0x1B, 0xF7}, SYSEX_TAKEN,
     {ev(9, PE_DRUM_PART, 0)}},
    {"GsDrumPartOfPartSixteenSecondMap", {0x41, 0x10, 0x42, 0x12, 0x40, 0x1F, 0x15, 0x02, 0x0A, 0xF7},
     SYSEX_TAKEN, {ev(15, PE_DRUM_PART, 1)}},
    {"GsMasterVolume", {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x04, 0x40, 0x7C, 0xF7}, SYSEX_TAKEN,
     {ev(0, PE_MASTER_VOLUME, 0, 0x40)}},
    {"GsReverbMacroAndLevelInOneMessage",
     {0x41, 0x10, 0x42, 0x12, 0x40, 0x01, 0x30, 0x04, 0x00, 0x00, 0x50, 0x3B, 0xF7}, SYSEX_TAKEN,
     {ev(0, PE_EFFECT_SETTING, EFFECT_REVERB_MACRO, 4), ev(0, PE_EFFECT_SETTING, EFFECT_REVERB_LEVEL, 0x50)}},
    {"GsUnknownAddress", {0x41, 0x10, 0x42, 0x12, 0x40, 0x01, 0x10, 0x00, 0x2F, 0xF7}, SYSEX_UNKNOWN, {}},
    {"GsTooShort", {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0xF7}, SYSEX_BAD_LENGTH, {}},
    {"XgSystemOnAnyDevice", {0x43, 0x1F, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, SYSEX_TAKEN,
     {ev(0, PE_SYSTEM_RESET, RESET_XG)}},
    {"XgSystemOnOfADump", {0x43, 0x00, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, SYSEX_UNKNOWN, {}},
    {"XgPartModeDrums", {0x43, 0x10, 0x4C, 0x08, 0x03, 0x07, 0x02, 0xF7}, SYSEX_TAKEN, {ev(3, PE_DRUM_PART, 1)}},
    {"MasterVolume", {0x7F, 0x7F, 0x04, 0x01, 0x11, 0x22, 0xF7}, SYSEX_TAKEN, {ev(0, PE_MASTER_VOLUME, 0x11, 0x22)}},
    {"MasterBalance", {0x7F, 0x7F, 0x04, 0x02, 0x00, 0x40, 0xF7}, SYSEX_TAKEN, {ev(0, PE_MASTER_BALANCE, 0, 0x40)}},
    {"MasterFineTuning", {0x7F, 0x7F, 0x04, 0x03, 0x00, 0x60, 0xF7}, SYSEX_TAKEN,
     {ev(0, PE_MASTER_FINE_TUNING, 0, 0x60)}},
    {"MasterCoarseTuning", {0x7F, 0x7F, 0x04, 0x04, 0x00, 0x42, 0xF7}, SYSEX_TAKEN,
     {ev(0, PE_MASTER_COARSE_TUNING, 0, 0x42)}},
    {"MasterVolumeShort", {0x7F, 0x7F, 0x04, 0x01, 0x11, 0xF7}, SYSEX_BAD_LENGTH, {}},
    {"Gm2ReverbType", {0x7F, 0x7F, 0x04, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x04, 0xF7}, SYSEX_TAKEN,
     {ev(0, PE_EFFECT_SETTING, EFFECT_REVERB_MACRO, 4)}},
    {"SingleNoteTuningRealTime", {0x7F, 0x7F, 0x08, 0x02, 0x05, 0x02, 69, 70, 0x20, 0x18, 60, 0x7F, 0x7F, 0x7F, 0xF7},
     SYSEX_TAKEN,
     {ev(0, PE_TUNING_BANK, 0, 0), ev(1, PE_TUNING_KEY, 69, 5), ev(0x18 >> 3, PE_TUNING_PITCH, 70, 0x20)}},
    {"SingleNoteTuningWrongCount", {0x7F, 0x7F, 0x08, 0x02, 0x05, 0x02, 69, 70, 0x20, 0x18, 0xF7}, SYSEX_BAD_LENGTH,
     {}},
    {"SingleNoteTuningWithBankNonRealTime", {0x7E, 0x7F, 0x08, 0x07, 0x01, 0x03, 0x01, 60, 61, 0x00, 0x00, 0xF7},
     SYSEX_TAKEN, {ev(0, PE_TUNING_BANK, 1, 0), ev(0, PE_TUNING_KEY, 60, 3), ev(0, PE_TUNING_PITCH, 61, 0)}},
    {"OctaveTuningOneByte",
     {0x7E, 0x7F, 0x08, 0x08, 0x00, 0x00, 0x01, 64, 74, 54, 64, 64, 64, 64, 64, 64, 64, 64, 0, 0xF7}, SYSEX_TAKEN,
     {ev(0, PE_OCTAVE_TUNING, 0 << 3 | 512 >> 7, 512 & 127), ev(0, PE_OCTAVE_TUNING, 1 << 3 | 562 >> 7, 562 & 127),
      ev(0, PE_OCTAVE_TUNING, 2 << 3 | 462 >> 7, 462 & 127), ev(0, PE_OCTAVE_TUNING, 3 << 3 | 4, 0),
      ev(0, PE_OCTAVE_TUNING, 4 << 3 | 4, 0), ev(0, PE_OCTAVE_TUNING, 5 << 3 | 4, 0),
      ev(0, PE_OCTAVE_TUNING, 6 << 3 | 4, 0), ev(0, PE_OCTAVE_TUNING, 7 << 3 | 4, 0),
      ev(0, PE_OCTAVE_TUNING, 8 << 3 | 4, 0), ev(0, PE_OCTAVE_TUNING, 9 << 3 | 4, 0),
      ev(0, PE_OCTAVE_TUNING, 10 << 3 | 4, 0), ev(0, PE_OCTAVE_TUNING, 11 << 3 | 192 >> 7, 192 & 127)}},
    {"OctaveTuningWrongLength", {0x7E, 0x7F, 0x08, 0x08, 0x00, 0x00, 0x01, 64, 0xF7}, SYSEX_BAD_LENGTH, {}},
    {"OtherMaker", {0x42, 0x30, 0x00, 0x01, 0xF7}, SYSEX_UNKNOWN, {}},
    {"Empty", {0xF7}, SYSEX_BAD_LENGTH, {}},
};

class SysexDecoding : public ::testing::TestWithParam<SysexCase> {};

// Each row runs as a test of its own, so one failing message does not hide the result of the
// others.
TEST_P(SysexDecoding, MakesTheEventsOrSaysWhyNot) {
  const SysexCase& c = GetParam();
  // The array must have room for the longest message's events; the tuning dump below fills 1 + 2 *
  // 128 = 257 places of one this size.
  PlayEvent events[SYSEX_EVENTS_MAX];
  // Starting from taken means a refused row passes only if the decoder writes its reason. The dump
  // test starts from another value to check the opposite case.
  SysexVerdict verdict = SYSEX_TAKEN;
  const int count = decode_sysex(c.bytes.data(), int(c.bytes.size()), events, &verdict);
  EXPECT_EQ(verdict, c.verdict);
  // Comparing whole vectors checks the count, the order and the values together, and reads only
  // the places that the decoder reported.
  EXPECT_EQ(std::vector<PlayEvent>(events, events + count), c.events);
}

INSTANTIATE_TEST_SUITE_P(Messages, SysexDecoding, ::testing::ValuesIn(SYSEX_CASES),
                         [](const ::testing::TestParamInfo<SysexCase>& param_info) {
                           // The row's name becomes part of the test's name, so it must be unique
                           // in the table and made of letters and digits.
                           return std::string(param_info.param.name);
                         });

// A tuning dump: 128 keys, two events each, once its checksum holds.
std::vector<uint8_t> tuning_dump(int program) {
  // The program is the fifth byte, and comes back as the last value of the key events.
  std::vector<uint8_t> bytes = {0x7E, 0x7F, 0x08, 0x01, uint8_t(program)};
  // Sixteen blanks stand in for the tuning's name, so the first key's three bytes start at index
  // 21.
  bytes.insert(bytes.end(), 16, ' ');
  // Each key is tuned to itself plus 0x40 0x00, which is 8192 of 16384 steps, or half a semitone.
  for (int key = 0; key < 128; key++) bytes.insert(bytes.end(), {uint8_t(key), 0x40, 0x00});
  uint8_t check = 0;
  // The XOR runs over everything so far, the leading 0x7E included, so it must be done before the
  // checksum and 0xF7 are appended.
  for (uint8_t b : bytes) check ^= b;
  bytes.push_back(check & 0x7F);
  bytes.push_back(0xF7);
  return bytes;
}

TEST(SysexDumpTest, BulkDumpGivesEveryKeyAndChecksItsSum) {
  std::vector<uint8_t> bytes = tuning_dump(9);
  PlayEvent events[SYSEX_EVENTS_MAX];
  SysexVerdict verdict = SYSEX_UNKNOWN;
  // An assertion that stops the test, because the checks below read events by index up to 202.
  ASSERT_EQ(decode_sysex(bytes.data(), int(bytes.size()), events, &verdict), 1 + 2 * 128);
  EXPECT_EQ(verdict, SYSEX_TAKEN);
  EXPECT_EQ(events[0], ev(0, PE_TUNING_BANK, 0, 0));  // the form without a bank: bank 0
  // After the bank event, key k has its pair at 1 + 2k and 2 + 2k, so key 100 is at 201 and 202.
  EXPECT_EQ(events[1 + 2 * 100], ev(0, PE_TUNING_KEY, 100, 9));
  EXPECT_EQ(events[1 + 2 * 100 + 1], ev(0, PE_TUNING_PITCH, 100, 0x40));
  // The last byte is 0xF7 and the one before it the checksum; one flipped bit there must refuse
  // the whole dump, with no events from the keys already read.
  bytes[bytes.size() - 2] ^= 1;
  EXPECT_EQ(decode_sysex(bytes.data(), int(bytes.size()), events, &verdict), 0);
  EXPECT_EQ(verdict, SYSEX_BAD_CHECKSUM);
}

TEST(SysexDumpTest, LiveDecoderHandsOnEveryEventOfAMessage) {
  MidiByteDecoder decoder;
  reset_byte_decoder(&decoder, true);
  std::vector<uint8_t> bytes = {0xF0};
  const std::vector<uint8_t> dump = tuning_dump(0);
  bytes.insert(bytes.end(), dump.begin(), dump.end());
  // A note follows the dump directly, to show that the decoder returns to ordinary messages after
  // 0xF7.
  bytes.insert(bytes.end(), {0x90, 60, 100});
  std::vector<PlayEvent> events;
  PlayEvent event{};
  // One byte can complete a message that makes many events, so the inner loop takes them all
  // before the next byte goes in.
  for (uint8_t byte : bytes)
    for (int made = decode_midi_byte(&decoder, byte, &event); made; made = next_decoded_event(&decoder, &event))
      events.push_back(event);
  // One bank event, two for each of the 128 keys, and the note.
  ASSERT_EQ(events.size(), 1 + 2u * 128 + 1);
  EXPECT_EQ(events.back(), ev(0, PE_NOTE_ON, 60, 100));
  // Without a font only the resets come through, as they always did.
  reset_byte_decoder(&decoder, false);
  events.clear();
  for (uint8_t byte : bytes)
    for (int made = decode_midi_byte(&decoder, byte, &event); made; made = next_decoded_event(&decoder, &event))
      events.push_back(event);
  // The same bytes now leave only the note: the dump is still consumed, but it holds no reset to
  // hand on.
  EXPECT_EQ(events, std::vector<PlayEvent>{ev(0, PE_NOTE_ON, 60, 100)});
}

// The last two members are the expected choice. The drums value can be -1 as well as 0 and 1, and
// the GS row keeps -1 apart from a plain no.
struct BankModeCase {
  const char* name;
  BankSelectMode mode;
  int msb, lsb;
  int bank, drums;
};

void PrintTo(const BankModeCase& c, std::ostream* out) { *out << c.name; }

// The same number can mean different things by mode: 120 chooses drums in GM2 but not in XG. The
// variation comes from the MSB in GS, where the LSB of 3 is ignored, and from the LSB in the XG
// and GM2 rows.
const BankModeCase BANK_MODE_CASES[] = {
    {"GsMsbIsTheVariation", BANK_SELECT_GS, 8, 3, 8, -1},
    {"XgLsbIsTheVariation", BANK_SELECT_XG, 0, 3, 3, 0},
    {"XgMsb127Drums", BANK_SELECT_XG, 127, 0, 0, 1},
    {"XgMsb126Drums", BANK_SELECT_XG, 126, 0, 0, 1},
    {"XgMsb120IsNoDrumBank", BANK_SELECT_XG, 120, 0, 0, 0},
    {"Gm2Msb120Drums", BANK_SELECT_GM2, 120, 0, 0, 1},
    {"Gm2Msb121LsbIsTheVariation", BANK_SELECT_GM2, 121, 2, 2, 0},
};

class BankModes : public ::testing::TestWithParam<BankModeCase> {};

TEST_P(BankModes, ChooseTheBankAndTheDrums) {
  const BankModeCase& c = GetParam();
  const BankChoice choice = chosen_bank(c.mode, c.msb, c.lsb);
  EXPECT_EQ(choice.bank, c.bank);
  EXPECT_EQ(choice.drums, c.drums);
}

INSTANTIATE_TEST_SUITE_P(Modes, BankModes, ::testing::ValuesIn(BANK_MODE_CASES),
                         [](const ::testing::TestParamInfo<BankModeCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST(BankModeNames, AreTheOptionsWords) {
  EXPECT_EQ(bank_select_mode_named("auto"), BANK_SELECT_AUTO);
  EXPECT_EQ(bank_select_mode_named("gs"), BANK_SELECT_GS);
  EXPECT_EQ(bank_select_mode_named("xg"), BANK_SELECT_XG);
  EXPECT_EQ(bank_select_mode_named("gm2"), BANK_SELECT_GM2);
  // The words are matched with their case, and a null name gets the same -1 as an unknown word.
  EXPECT_EQ(bank_select_mode_named("GS"), -1);
  EXPECT_EQ(bank_select_mode_named(nullptr), -1);
}

}  // namespace
