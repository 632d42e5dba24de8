// The live byte-stream decoder: a table of byte streams and the play events
// each must give, as MIDI 1.0 reads them; then long and random streams.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "midi_test_support.h"

namespace {

// With font_controllers, as while a font is in use.
std::vector<PlayEvent> decode(const std::vector<uint8_t>& bytes, bool font_controllers = false) {
  MidiByteDecoder decoder;
  reset_byte_decoder(&decoder, false);
  decoder.font_controllers = font_controllers;
  std::vector<PlayEvent> events;
  PlayEvent event{};
  for (uint8_t byte : bytes)
    if (decode_midi_byte(&decoder, byte, &event)) events.push_back(event);
  return events;
}

PlayEvent ev(int channel, int type, int a, int b = 0) {
  return PlayEvent{0, uint8_t(channel), uint8_t(type), uint8_t(a), uint8_t(b)};
}

struct StreamCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<PlayEvent> events;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

const StreamCase stream_cases[] = {
    {"NoteOnAndOff", {0x90, 60, 100, 0x80, 60, 64}, {ev(0, PE_NOTE_ON, 60, 100), ev(0, PE_NOTE_OFF, 60, 64)}},
    {"VelocityZeroStaysANoteOn", {0x95, 60, 0}, {ev(5, PE_NOTE_ON, 60, 0)}},
    {"RunningStatus", {0x91, 60, 100, 62, 90, 60, 0}, {ev(1, PE_NOTE_ON, 60, 100), ev(1, PE_NOTE_ON, 62, 90), ev(1, PE_NOTE_ON, 60, 0)}},
    {"RunningStatusOfOneDataByte", {0xC2, 5, 7}, {ev(2, PE_PROGRAM, 5), ev(2, PE_PROGRAM, 7)}},
    {"RealTimeBetweenDataBytes", {0x90, 0xF8, 60, 0xFE, 100, 0xFA, 61, 0xFF, 80},
     {ev(0, PE_NOTE_ON, 60, 100), ev(0, PE_NOTE_ON, 61, 80)}},
    {"RealTimeInsideSysExKeepsIt", {0xF0, 0x7E, 0x7F, 0xF8, 0x09, 0x01, 0xF7}, {ev(0, PE_SYSTEM_RESET, 0)}},
    {"DataWithoutStatusSkipped", {60, 100, 0x90, 60, 100}, {ev(0, PE_NOTE_ON, 60, 100)}},
    {"CutShortByNewStatusIsLost", {0x90, 60, 0x80, 61, 0}, {ev(0, PE_NOTE_OFF, 61, 0)}},
    {"SystemCommonCancelsRunningStatus", {0x90, 60, 100, 0xF2, 1, 2, 61, 100}, {ev(0, PE_NOTE_ON, 60, 100)}},
    {"SystemCommonDataSkipped", {0xF1, 0x20, 0x90, 60, 1, 0xF2, 60, 100, 61}, {ev(0, PE_NOTE_ON, 60, 1)}},
    {"TuneRequestCancelsRunningStatus", {0x90, 60, 100, 0xF6, 61, 100}, {ev(0, PE_NOTE_ON, 60, 100)}},
    {"SysExCancelsRunningStatus", {0x90, 60, 100, 0xF0, 1, 2, 0xF7, 61, 100}, {ev(0, PE_NOTE_ON, 60, 100)}},
    {"SysExEndedByStatusThenMessage", {0xF0, 0x43, 1, 2, 0x90, 60, 100}, {ev(0, PE_NOTE_ON, 60, 100)}},
    {"StrayEndOfSysExIgnored", {0xF7, 0x90, 60, 100}, {ev(0, PE_NOTE_ON, 60, 100)}},
    {"GmSystemOn", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {ev(0, PE_SYSTEM_RESET, 0)}},
    {"Gm2SystemOnAnyDevice", {0xF0, 0x7E, 0x10, 0x09, 0x03, 0xF7}, {ev(0, PE_SYSTEM_RESET, RESET_GM2)}},
    {"GmSystemOffIsNoReset", {0xF0, 0x7E, 0x7F, 0x09, 0x02, 0xF7}, {}},
    {"GsReset", {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}, {ev(0, PE_SYSTEM_RESET, RESET_GS)}},
    {"GsResetWithTrailingByteIsNot", {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0x00, 0xF7}, {}},
    {"GmResetCutShortIsNoReset", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0x90, 60, 1}, {ev(0, PE_NOTE_ON, 60, 1)}},
    {"Controllers", {0xB3, 7, 100, 10, 20, 11, 30, 64, 127, 0, 2, 32, 0, 32, 5},
     {ev(3, PE_VOLUME, 100), ev(3, PE_PANNING, 20), ev(3, PE_EXPRESSION, 30), ev(3, PE_SUSTAIN, 127),
      ev(3, PE_BANK_SELECT, 2), ev(3, PE_BANK_SELECT, 0)}},
    {"ModeControllers", {0xB0, 120, 0, 121, 0, 123, 0, 124, 0, 127, 0},
     {ev(0, PE_SOUND_OFF, 0), ev(0, PE_CONTROLLER_RESET, 0), ev(0, PE_NOTES_OFF, 0), ev(0, PE_NOTES_OFF, 0),
      ev(0, PE_NOTES_OFF, 0)}},
    {"UnusedControllerGivesNothing", {0xB0, 1, 64, 91, 40}, {}},
    {"BendRangeRpn", {0xB9, 101, 0, 100, 0, 6, 12}, {ev(9, PE_BEND_RANGE, 12)}},
    {"RpnIsPerChannel", {0xB0, 101, 0, 100, 0, 0xB1, 6, 12, 0xB0, 6, 7}, {ev(0, PE_BEND_RANGE, 7)}},
    {"NullRpnDataEntryIgnored", {0xB0, 101, 0, 100, 0, 101, 127, 100, 127, 6, 12}, {}},
    {"NrpnDataEntryIgnored", {0xB0, 99, 0, 98, 0, 6, 12}, {}},
    {"NoSelectionDataEntryIgnored", {0xB0, 6, 12}, {}},
    {"PitchBendAndKeyPressure", {0xE4, 0x10, 0x50, 0xA4, 60, 33}, {ev(4, PE_PITCH_BEND, 0x10, 0x50), ev(4, PE_KEY_PRESSURE, 60, 33)}},
    {"ChannelPressureUnused", {0xD0, 50, 0x90, 1, 2}, {ev(0, PE_NOTE_ON, 1, 2)}},
    {"UndefinedStatusesSkipped", {0xF4, 1, 0xF5, 2, 0xF9, 0xFD, 0x90, 3, 4}, {ev(0, PE_NOTE_ON, 3, 4)}},
};

class ByteStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ByteStreamTest, GivesTheEvents) {
  const StreamCase& c = GetParam();
  EXPECT_EQ(decode(c.bytes), c.events);
}

INSTANTIATE_TEST_SUITE_P(Streams, ByteStreamTest, ::testing::ValuesIn(stream_cases),
                         [](const ::testing::TestParamInfo<StreamCase>& param_info) { return std::string(param_info.param.name); });

// While a font is in use: the controllers a font modulator may name and the
// channel pressure give events too.
const StreamCase font_stream_cases[] = {
    {"SourceControllers", {0xB2, 1, 64, 16, 5, 91, 40, 119, 1},
     {ev(2, PE_CONTROLLER, 1, 64), ev(2, PE_CONTROLLER, 16, 5), ev(2, PE_CONTROLLER, 91, 40),
      ev(2, PE_CONTROLLER, 119, 1)}},
    {"OwnEventsStay", {0xB0, 7, 100, 64, 127, 121, 0}, {ev(0, PE_VOLUME, 100), ev(0, PE_SUSTAIN, 127), ev(0, PE_CONTROLLER_RESET, 0)}},
    {"NoSourceNoEvent", {0xB0, 38, 5, 33, 1, 99, 1, 122, 0}, {}},
    {"ChannelPressure", {0xD4, 50, 0}, {ev(4, PE_CHANNEL_PRESSURE, 50), ev(4, PE_CHANNEL_PRESSURE, 0)}},
    // A font's NRPNs: MSB 120, the LSB the generator (100 and 101 add 100 and 1000), data entry its offset.
    {"FontNrpnOffsetsAGenerator", {0xB1, 99, 120, 98, 8, 6, 70, 38, 5},
     {ev(1, PE_GENERATOR_SELECT, 8), ev(1, PE_GENERATOR_DATA, 0, 70), ev(1, PE_GENERATOR_DATA, 1, 5)}},
    {"FontNrpnSelectBuildsLargeNumbers", {0xB0, 99, 120, 98, 100, 98, 5, 98, 101, 98, 2},
     {ev(0, PE_GENERATOR_SELECT, 105)}},
    {"OtherNrpnMakesNothing", {0xB0, 99, 1, 98, 8, 6, 70}, {}},
};

class FontByteStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FontByteStreamTest, GivesTheEvents) {
  const StreamCase& c = GetParam();
  EXPECT_EQ(decode(c.bytes, true), c.events);
}

INSTANTIATE_TEST_SUITE_P(Streams, FontByteStreamTest, ::testing::ValuesIn(font_stream_cases),
                         [](const ::testing::TestParamInfo<StreamCase>& param_info) { return std::string(param_info.param.name); });

TEST(ByteStreamLongTest, SysExOfAnyLengthEndsAndTheStreamGoesOn) {
  std::vector<uint8_t> bytes = {0x90, 60, 100, 0xF0};
  bytes.insert(bytes.end(), 200000, 0x55);  // past every counter's range
  bytes.insert(bytes.end(), {0xF7, 0x90, 61, 100});
  EXPECT_EQ(decode(bytes), (std::vector<PlayEvent>{ev(0, PE_NOTE_ON, 60, 100), ev(0, PE_NOTE_ON, 61, 100)}));
}

TEST(ByteStreamLongTest, ResetPrefixFollowedByLongBodyIsNoReset) {
  std::vector<uint8_t> bytes = {0xF0, 0x7E, 0x7F, 0x09, 0x01};
  bytes.insert(bytes.end(), 65536 * 2, 0x77);  // a 16-bit count would wrap back to 5
  bytes.pop_back();
  bytes.push_back(0xF7);
  EXPECT_TRUE(decode(bytes).empty());
}

TEST(ByteStreamLongTest, RandomBytesGiveOnlyValidEvents) {
  std::mt19937 random(16);
  std::vector<uint8_t> bytes(1 << 20);
  for (uint8_t& byte : bytes) byte = uint8_t(random());
  std::vector<PlayEvent> events = decode(bytes);
  EXPECT_GT(events.size(), 1000u);
  for (const PlayEvent& event : events) {
    EXPECT_LT(event.channel, 16);
    EXPECT_LT(event.a, 128);
    EXPECT_LT(event.b, 128);
    EXPECT_TRUE(event.type >= PE_NOTE_ON && event.type <= PE_SYSTEM_RESET && event.type != PE_TEMPO)
        << int(event.type);
  }
  // While a font is in use: the same, and the modulator sources besides.
  size_t font_events = 0;
  for (const PlayEvent& event : decode(bytes, true)) {
    EXPECT_LT(event.channel, 16);
    EXPECT_LT(event.a, 128);
    EXPECT_LT(event.b, 128);
    if (event.type == PE_CONTROLLER) {
      font_events++;
      EXPECT_TRUE(font_event_controller(event.a)) << int(event.a);
    } else if (event.type == PE_CHANNEL_PRESSURE || (event.type >= PE_DRUM_PART && event.type <= PE_FONT_MESSAGES_LAST)) {
      font_events++;
    } else {
      EXPECT_TRUE(event.type >= PE_NOTE_ON && event.type <= PE_SYSTEM_RESET && event.type != PE_TEMPO)
          << int(event.type);
    }
  }
  EXPECT_GT(font_events, 100u);
}

}  // namespace
