// Playing to a time t and jumping to t leave every channel in the same state:
// the event dispatch and the silent replay before a jump keep the same things.
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "voice_kit.h"

namespace {

using voice_kit::Song;

constexpr int32_t TARGET = 2 * BLOCK_FRAMES;  // t: the end of the second block
constexpr int32_t SONG_END = 5 * BLOCK_FRAMES;

struct SeekCase {
  const char* name;
  std::vector<PlayEvent> events;  // before SONG_END, in time order
};

void PrintTo(const SeekCase& seek_case, std::ostream* out) { *out << seek_case.name; }

PlayEvent event(int32_t time, int channel, int type, int a = 0, int b = 0) {
  return {time, uint8_t(channel), uint8_t(type), uint8_t(a), uint8_t(b)};
}

// The values only font voices read, where they are not 0.
std::string font_sources(const ChannelState& c) {
  std::string text;
  for (int n = 0; n < 128; n++)
    if (c.controllers[n] != 0) text += " cc" + std::to_string(n) + " " + std::to_string(c.controllers[n]);
  if (c.channel_pressure != 0) text += " pressure " + std::to_string(c.channel_pressure);
  for (int key = 0; key < 128; key++)
    if (c.key_pressure[key] != 0)
      text += " key " + std::to_string(key) + " pressure " + std::to_string(c.key_pressure[key]);
  return text;
}

// Every field a channel keeps. bend_factor is left out: it is a cache of bend
// and bend_range, filled whenever a voice needs it.
std::string channel_state(const EngineState& engine, int ch) {
  const ChannelState& c = engine.channels[ch];
  return "channel " + std::to_string(ch) + ": bank " + std::to_string(c.bank) + " program " +
         std::to_string(c.program) + " volume " + std::to_string(c.volume) + " sustain " +
         std::to_string(c.sustain) + " pan " + std::to_string(c.pan_ctl) + " bend " +
         std::to_string(c.bend) + " expression " + std::to_string(c.expression) +
         " bend range " + std::to_string(c.bend_range) + font_sources(c);
}

std::vector<std::string> all_channels(const EngineState& engine) {
  std::vector<std::string> states;
  for (int ch = 0; ch < MIDI_CHANNELS; ch++) states.push_back(channel_state(engine, ch));
  return states;
}

const std::vector<SeekCase> seek_cases = {
    {"volume, expression and panning",
     {event(10, 0, PE_VOLUME, 50), event(20, 1, PE_EXPRESSION, 30), event(3000, 2, PE_PANNING, 5),
      event(5000, 0, PE_VOLUME, 100), event(6000, 2, PE_PANNING, 120)}},
    {"program on a melodic and on the drum channel",
     {event(0, 0, PE_PROGRAM, 5), event(100, 9, PE_PROGRAM, 3), event(5000, 0, PE_PROGRAM, 7),
      event(5100, 9, PE_PROGRAM, 8)}},
    {"bank select before program",
     {event(0, 4, PE_BANK_SELECT, 2), event(1, 4, PE_PROGRAM, 40),
      event(5000, 4, PE_BANK_SELECT, 6)}},
    {"pitch bend and bend range",
     {event(0, 0, PE_NOTE_ON, 69, 100), event(50, 0, PE_BEND_RANGE, 12),
      event(2500, 0, PE_PITCH_BEND, 0, 96), event(5000, 0, PE_PITCH_BEND, 0, 20),
      event(5500, 0, PE_BEND_RANGE, 2)}},
    {"sustain pressed and let go",
     {event(0, 1, PE_SUSTAIN, 127), event(0, 2, PE_SUSTAIN, 127),
      event(10, 1, PE_NOTE_ON, 60, 90), event(20, 1, PE_NOTE_OFF, 60),
      event(3000, 2, PE_SUSTAIN, 0), event(5000, 1, PE_SUSTAIN, 0)}},
    {"controller reset after changes",
     {event(0, 3, PE_VOLUME, 10), event(0, 3, PE_PITCH_BEND, 5, 5),
      event(0, 3, PE_SUSTAIN, 64), event(0, 3, PE_BANK_SELECT, 9), event(0, 3, PE_PROGRAM, 9),
      event(400, 3, PE_CONTROLLER_RESET), event(500, 3, PE_EXPRESSION, 77)}},
    {"sound off and notes off leave the controls",
     {event(0, 0, PE_VOLUME, 60), event(0, 0, PE_NOTE_ON, 69, 100), event(100, 0, PE_SOUND_OFF),
      event(200, 0, PE_NOTE_ON, 70, 100), event(300, 0, PE_NOTES_OFF),
      event(400, 0, PE_KEY_PRESSURE, 70, 9)}},
    {"controllers and pressure for font voices",
     {event(0, 2, PE_CONTROLLER, 1, 100), event(10, 2, PE_CHANNEL_PRESSURE, 70),
      event(20, 2, PE_KEY_PRESSURE, 64, 30), event(30, 4, PE_CONTROLLER, 91, 5),
      event(3000, 2, PE_CONTROLLER, 1, 0), event(3000, 4, PE_CONTROLLER_RESET)}},
    {"controller reset clears them",
     {event(0, 2, PE_CONTROLLER, 1, 100), event(10, 2, PE_CHANNEL_PRESSURE, 70),
      event(20, 2, PE_KEY_PRESSURE, 64, 30), event(100, 2, PE_CONTROLLER_RESET),
      event(200, 2, PE_CONTROLLER, 2, 9)}},
    {"channel numbers above 15 fold onto 0..15",
     {event(0, 17, PE_VOLUME, 33), event(0, 25, PE_PROGRAM, 12), event(0, 31, PE_PANNING, 99)}},
    {"an event exactly at t waits for t",
     {event(0, 5, PE_VOLUME, 20), event(TARGET - 1, 5, PE_EXPRESSION, 21),
      event(TARGET, 5, PE_VOLUME, 99), event(TARGET, 6, PE_PROGRAM, 4)}},
    {"the last of several values stays",
     {event(0, 7, PE_PANNING, 0), event(1, 7, PE_PANNING, 64), event(2, 7, PE_PANNING, 127),
      event(3, 7, PE_VOLUME, 1), event(TARGET - 1, 7, PE_VOLUME, 127)}},
};

class SeekStateTest : public voice_kit::EngineTest, public ::testing::WithParamInterface<SeekCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    place_program(0, {voice_kit::plain_sample(rate(), 1000, 60000)});
    song.events = GetParam().events;
    song.end(SONG_END);
  }
  // Plays from the start and stops at the poll after the given number of blocks.
  void play_blocks(int blocks) {
    recording_log.commands.clear();
    for (int i = 1; i < blocks; i++) recording_log.commands.push_back({CMD_NONE, 0});
    recording_log.commands.push_back({CMD_QUIT, 0});
    ASSERT_EQ(run_event_loop(engine, song.events.data(), int(song.events.size()), SONG_END), CMD_QUIT);
  }
  Song song;
};

TEST_P(SeekStateTest, JumpToTKeepsWhatPlayingToTKept) {
  play_blocks(TARGET / BLOCK_FRAMES);
  ASSERT_EQ(engine.play_position, TARGET);
  const std::vector<std::string> played = all_channels(engine);

  // Backward from past t, where later events have changed the channels, and
  // forward from the start.
  for (int from_blocks : {4, 1}) {
    SCOPED_TRACE("jump from " + std::to_string(from_blocks * BLOCK_FRAMES));
    play_blocks(from_blocks);
    seek_to(engine, TARGET);
    EXPECT_EQ(engine.play_position, TARGET);
    for (int ch = 0; ch < MIDI_CHANNELS; ch++) EXPECT_EQ(channel_state(engine, ch), played[size_t(ch)]);
  }
}

INSTANTIATE_TEST_SUITE_P(Songs, SeekStateTest, ::testing::ValuesIn(seek_cases),
                         [](const ::testing::TestParamInfo<SeekCase>& param_info) {
                           std::string name;
                           for (const char* c = param_info.param.name; *c; c++)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
