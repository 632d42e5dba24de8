// Player commands between blocks, and seeking with the replay of the controls
// that were set before the new position.
#include <algorithm>
#include <string>
#include <vector>

#include "base/settings.h"
#include "engine/engine_internal.h"
#include "voice_kit.h"

using voice_kit::Song;
using voice_kit::plain_sample;

class CommandsTest : public voice_kit::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    place_program(0, {plain_sample(rate(), 1000, 60000)});
    song.at(0, 0, PE_NOTE_ON, 60, 100).end(100000);
  }
  int play() {
    return run_event_loop(engine, song.events.data(), int(song.events.size()),
                          song.events.back().time);
  }
  // The command arrives at the given block's poll (1 = after the first block),
  // every earlier poll finding nothing.
  static void command_at(int block, int code, int value = 0) {
    recording_log.commands.clear();
    for (int i = 1; i < block; i++) recording_log.commands.push_back({CMD_NONE, 0});
    recording_log.commands.push_back({code, value});
  }
  // The interface's commands in order; CMD_NONE ends one block's polling.
  static void queue(const std::vector<std::pair<int, int>>& commands) {
    recording_log.commands.assign(commands.begin(), commands.end());
  }
  Song song;
};

TEST_F(CommandsTest, PreviousRestartsOnlyAfterTwoSeconds) {
  memory_output.sample_rate = 20480;  // 2 seconds = 20 blocks
  struct Case {
    int poll;
    int expected;
  } cases[] = {{19, CMD_PREVIOUS_FILE}, {20, CMD_RESTART}};
  for (const Case& c : cases) {
    reset_engine(engine);
    recording_log = RecordingLog{};
    memory_log = MemoryOutputLog{};
    command_at(c.poll, CMD_PREVIOUS);
    EXPECT_EQ(play(), c.expected) << "poll " << c.poll;
    EXPECT_EQ(engine.play_position, c.poll * BLOCK_FRAMES);
    EXPECT_EQ(memory_log.discards, 1);
    EXPECT_EQ(memory_log.drains, 0);
  }
}

TEST_F(CommandsTest, StopCommandsDiscardAndReturn) {
  for (int code : {int(CMD_QUIT), int(CMD_NEXT), int(CMD_PREVIOUS_FILE), int(CMD_LOAD_FILE)}) {
    reset_engine(engine);
    memory_log = MemoryOutputLog{};
    command_at(1, code);
    EXPECT_EQ(play(), code) << cmd_name(code);
    EXPECT_EQ(memory_log.calls, (std::vector<std::string>{"write", "discard"})) << cmd_name(code);
  }
}

TEST_F(CommandsTest, VolumeClampsAndReachesReleasedVoices) {
  song.events.insert(song.events.begin() + 1, PlayEvent{0, 0, PE_NOTE_ON, 62, 100});
  song.events.insert(song.events.begin() + 2, PlayEvent{5, 0, PE_NOTE_OFF, 62, 0});
  struct Case {
    int change, amplification;
    float master;
  } cases[] = {{-1000, 0, 0.0f}, {1000, 800, 8.0f}, {-30, 40, 0.4f}};
  for (const Case& c : cases) {
    reset_engine(engine);
    settings.amplification = 70;
    recording_log.calls.clear();
    queue({{CMD_VOLUME, c.change}, {CMD_QUIT, 0}});  // one block's polling
    EXPECT_EQ(play(), CMD_QUIT);
    EXPECT_EQ(settings.amplification, c.amplification);
    EXPECT_EQ(engine.master_gain, c.master);
    ASSERT_EQ(engine.voices[1].state, VS_RELEASED);
    const float expected = 1.0f * float(100 * 90 * 127) * c.master * 0x1p-21f;
    EXPECT_EQ(engine.voices[0].gain_left, expected) << "change " << c.change;
    EXPECT_EQ(engine.voices[1].gain_left, expected) << "change " << c.change;
    EXPECT_NE(std::find(recording_log.calls.begin(), recording_log.calls.end(),
                        "show_master_volume " + std::to_string(c.amplification)),
              recording_log.calls.end());
  }
}

TEST_F(CommandsTest, ForwardMovesOnOrEndsTheSong) {
  queue({{CMD_FORWARD, 10000}, {CMD_NONE, 0}, {CMD_QUIT, 0}});
  EXPECT_EQ(play(), CMD_QUIT);
  EXPECT_EQ(recording_log.shown_times, (std::vector<int>{2048, 12048 + 2048}));
  EXPECT_EQ(memory_log.discards, 1);  // only the quit's

  reset_engine(engine);
  memory_log = MemoryOutputLog{};
  command_at(1, CMD_FORWARD, 100000 - 2048);  // reaches the length exactly
  EXPECT_EQ(play(), CMD_NEXT);
  EXPECT_EQ(memory_log.discards, 0);
}

TEST_F(CommandsTest, BackPastTheStartRestartsAtZero) {
  queue({{CMD_NONE, 0}, {CMD_BACK, 5000}, {CMD_NONE, 0}, {CMD_BACK, 1000}, {CMD_NONE, 0},
         {CMD_QUIT, 0}});
  EXPECT_EQ(play(), CMD_QUIT);
  EXPECT_EQ(recording_log.shown_times, (std::vector<int>{2048, 4096, 2048, 3096}));
  EXPECT_EQ(memory_log.discards, 1);
}

TEST_F(CommandsTest, JumpDiscardsAndMoves) {
  queue({{CMD_JUMP, 30000}, {CMD_JUMP, 100000}});  // the length: the song ends
  EXPECT_EQ(play(), CMD_NEXT);
  EXPECT_EQ(recording_log.shown_times, (std::vector<int>{2048, 32048}));
  EXPECT_EQ(memory_log.discards, 2);
}

TEST_F(CommandsTest, RestartFromTheInterfacePlaysOnFromZero) {
  song.events.back().time = 3000;
  command_at(1, CMD_RESTART);
  EXPECT_EQ(play(), CMD_TUNE_END);
  EXPECT_EQ(memory_log.discards, 1);
  // 2048, restart, then 3000 + 44100 frames from zero.
  EXPECT_EQ(recording_log.shown_times.front(), 2048);
  EXPECT_EQ(recording_log.shown_times[1], 2048);
  EXPECT_EQ(engine.play_position, 3000 + 44100);
}

TEST_F(CommandsTest, UnassignedCodesAreIgnored) {
  queue({{7, 5}, {9, 5}, {10, 5}, {CMD_TUNE_END, 5}, {99, 5}, {-4, 5}, {CMD_QUIT, 0}});
  EXPECT_EQ(play(), CMD_QUIT);
  EXPECT_EQ(recording_log.shown_times, (std::vector<int>{2048}));
  EXPECT_EQ(memory_log.calls, (std::vector<std::string>{"write", "discard"}));
}

TEST_F(CommandsTest, CommandDuringTheTailDoesNotEndTheSongEarly) {
  song.events.back().time = 100;
  command_at(1, CMD_QUIT);
  EXPECT_EQ(play(), CMD_TUNE_END);
  EXPECT_EQ(memory_log.drains, 1);
}

TEST_F(CommandsTest, JumpKeepsEarlierControlsAndOnlyTheLastNote) {
  song.events = {};
  song.at(0, 0, PE_PROGRAM, 5)
      .at(10, 0, PE_VOLUME, 50)
      .at(20, 0, PE_NOTE_ON, 60, 100)
      .at(30, 0, PE_PANNING, 20)
      .at(40, 1, PE_SUSTAIN, 127)
      .at(50, 0, PE_PITCH_BEND, 0, 80)
      .at(60, 9, PE_PROGRAM, 3)
      .at(70, 2, PE_BANK_SELECT, 4)
      .at(80, 2, PE_BEND_RANGE, 7)
      .at(90, 3, PE_EXPRESSION, 11)
      .at(100, 3, PE_CONTROLLER_RESET)
      .at(3000, 1, PE_NOTE_ON, 64, 100)  // the last event before the jump target
      .at(4500, 1, PE_NOTE_ON, 67, 100)
      .at(4600, 1, PE_NOTE_OFF, 67)
      .end(100000);
  place_program(5, {plain_sample(rate(), 1000, 60000)});
  queue({{CMD_JUMP, 4000}, {CMD_QUIT, 0}});
  recording_log.calls.clear();
  EXPECT_EQ(play(), CMD_QUIT);

  EXPECT_EQ(engine.channels[0].program, 5);
  EXPECT_EQ(engine.channels[0].volume, 50);
  EXPECT_EQ(engine.channels[0].pan_ctl, 20);
  EXPECT_EQ(engine.channels[0].bend, 80 * 128);
  EXPECT_EQ(engine.channels[1].sustain, 127);
  EXPECT_EQ(engine.channels[9].bank, 3);
  EXPECT_EQ(engine.channels[9].program, 0);
  EXPECT_EQ(engine.channels[2].bank, 4);
  EXPECT_EQ(engine.channels[2].bend_range, 7);
  EXPECT_EQ(engine.channels[3].expression, 127);
  int sounding = 0;
  for (int v = 0; v < settings.polyphony; v++) sounding += engine.voices[v].state != VS_IDLE;
  EXPECT_EQ(sounding, 2);
  EXPECT_EQ(engine.voices[0].note, 64);
  EXPECT_EQ(engine.voices[0].state, VS_HELD);
  EXPECT_EQ(engine.voices[1].note, 67);
  EXPECT_EQ(engine.voices[1].state, VS_PEDAL);  // the pedal was down at the seek point
  // The replay was silent: after the display's reset, the jump ends a render
  // (refresh), then the note dispatched again is the first thing shown.
  const auto reset = std::find(recording_log.calls.begin(), recording_log.calls.end(), "reset_display");
  const auto second_reset = std::find(reset + 1, recording_log.calls.end(), "reset_display");
  ASSERT_NE(second_reset, recording_log.calls.end());
  EXPECT_EQ(std::vector<std::string>(second_reset + 1, second_reset + 3),
            (std::vector<std::string>{"refresh", "show_note 0"}));
  EXPECT_EQ(recording_log.shown_times, (std::vector<int>{2048, 6048}));
}

TEST_F(CommandsTest, SeekBeyondTheEndStopsOnTheEndEvent) {
  song.events.back().time = 5000;
  engine.event_list = song.events.data();
  engine.play_position = 3000;
  seek_to(engine, 9000);
  EXPECT_EQ(engine.play_position, 5000);
  EXPECT_EQ(engine.event_cursor, &song.events.back());
  seek_to(engine, 0);
  EXPECT_EQ(engine.play_position, 0);
  EXPECT_EQ(engine.event_cursor, song.events.data());
}

TEST_F(CommandsTest, SeekDropsBufferedFrames) {
  engine.event_list = song.events.data();
  produce_samples(engine, 1000);
  ASSERT_EQ(engine.buffered_frames, 1000);
  seek_to(engine, 500);
  EXPECT_EQ(engine.buffered_frames, 0);
  EXPECT_EQ(engine.buffer_cursor, engine.mix_buffer);
  EXPECT_EQ(engine.play_position, 500);
  EXPECT_EQ(engine.event_cursor, song.events.data());  // the note at 0 is dispatched again
}

TEST(CommandNames, EveryCodeHasAName) {
  EXPECT_STREQ(cmd_name(CMD_JUMP), "CMD_JUMP");
  EXPECT_STREQ(cmd_name(CMD_TUNE_END), "CMD_TUNE_END");
  EXPECT_STREQ(cmd_name(7), "?");
}
