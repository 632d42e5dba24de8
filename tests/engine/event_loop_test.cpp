// The event loop: dispatch of the play list, block output, the tail, the
// flush and the final report, and renders that do not depend on how they are split.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/stop_signals.h"
#include "engine/engine_internal.h"
#include "voice_kit.h"

using voice_kit::SampleSpec;
using voice_kit::Song;
using voice_kit::plain_sample;

class EventLoopTest : public voice_kit::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    place_program(0, {plain_sample(rate())});
  }
  int play(Song& song) {
    return run_event_loop(engine, song.events.data(), int(song.events.size()),
                          song.events.back().time);
  }
  static void quit_at_poll(int poll) {
    for (int i = 1; i < poll; i++) recording_log.commands.push_back({CMD_NONE, 0});
    recording_log.commands.push_back({CMD_QUIT, 0});
  }
  // Index of the first recorded call equal to text, or -1.
  static int call_index(const std::string& text) {
    for (size_t i = 0; i < recording_log.calls.size(); i++)
      if (recording_log.calls[i] == text) return int(i);
    return -1;
  }
};

TEST_F(EventLoopTest, FullBlocksThenTailThenPartialBlockAndDrain) {
  Song song;
  song.at(0, 0, PE_NOTE_ON, 60, 100).end(5000);
  EXPECT_EQ(play(song), CMD_TUNE_END);
  // 5000 frames of song and 44100 of tail: 23 full blocks and 1996 frames.
  std::vector<int32_t> expected(23, BLOCK_FRAMES);
  expected.push_back(1996);
  EXPECT_EQ(memory_log.block_frames, expected);
  EXPECT_EQ(memory_log.values.size(), size_t(2 * 49100));
  EXPECT_EQ(memory_log.drains, 1);
  EXPECT_EQ(memory_log.discards, 0);
  EXPECT_EQ(memory_log.calls.back(), "drain");
  EXPECT_EQ(engine.play_position, 49100);
  ASSERT_EQ(recording_log.shown_times.size(), 23u);
  for (int i = 0; i < 23; i++) EXPECT_EQ(recording_log.shown_times[i], (i + 1) * BLOCK_FRAMES);
  EXPECT_EQ(recording_log.polls, 23);
}

TEST_F(EventLoopTest, StopSignalOrFailedWriteEndsTheSongAtTheNextBlock) {
  for (bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "failed write");
    memory_log = MemoryOutputLog{};
    recording_log.messages.clear();
    if (by_signal) {
      catch_stop_signals();
      std::raise(SIGTERM);
      release_stop_signals();
    } else {
      output.current_output->write_error = ENOSPC;
    }
    Song song;
    song.at(0, 0, PE_NOTE_ON, 60, 100).end(10000);
    EXPECT_EQ(play(song), CMD_QUIT);
    // One whole block goes out; no tail, no report, nothing asked of the interface.
    EXPECT_EQ(memory_log.block_frames, (std::vector<int32_t>{BLOCK_FRAMES}));
    EXPECT_FALSE(has_message("Playing time: ~2 seconds"));
    EXPECT_EQ(recording_log.polls, 0);
    reset_stop_signal();
    output.current_output->write_error = 0;
  }
}

TEST_F(EventLoopTest, FlushWithNothingBufferedStillDrains) {
  memory_output.sample_rate = 2048;
  Song song;
  song.end(2048);  // 2048 + 2 x 2048 frames: exactly three blocks
  EXPECT_EQ(play(song), CMD_TUNE_END);
  EXPECT_EQ(memory_log.block_frames, (std::vector<int32_t>{2048, 2048, 2048}));
  EXPECT_EQ(memory_log.calls, (std::vector<std::string>{"write", "write", "write", "drain"}));
}

TEST_F(EventLoopTest, MonoOutputWritesOneValuePerFrame) {
  memory_output.format |= FMT_MONO;
  Song song;
  song.at(0, 0, PE_NOTE_ON, 69, 100).end(3000);
  play(song);
  EXPECT_EQ(memory_log.values.size(), size_t(3000 + 44100));
}

TEST_F(EventLoopTest, ReportsPlayingTimeAndCounts) {
  settings.polyphony = 1;
  engine.notes_cut = 5;  // from an earlier song
  engine.notes_lost = 5;
  Song song;
  song.at(0, 0, PE_NOTE_ON, 60, 100)
      .at(10, 0, PE_NOTE_OFF, 60)
      .at(20, 0, PE_NOTE_ON, 62, 100)  // steals the released voice
      .at(30, 0, PE_NOTE_ON, 64, 100)  // finds only a held voice
      .end(1000);
  play(song);
  // 1000 + 44100 frames rendered: two whole seconds, reported with the tail's two added.
  EXPECT_TRUE(has_message("Playing time: ~4 seconds", MSG_INFO)) << recorded_text();
  EXPECT_TRUE(has_message("Notes cut: 1", MSG_INFO));
  EXPECT_TRUE(has_message("Notes lost totally: 1", MSG_INFO));
}

TEST_F(EventLoopTest, EventsAtOneTimeAreDispatchedInOrderBeforeAnySample) {
  Song song;
  song.at(100, 0, PE_VOLUME, 0).at(100, 0, PE_NOTE_ON, 69, 100).at(100, 0, PE_VOLUME, 90).end(200);
  play(song);
  const int volume_zero = call_index("show_volume 0 0");
  const int note = call_index("show_note 0");
  const int volume_back = call_index("show_volume 0 90");
  EXPECT_TRUE(volume_zero >= 0 && volume_zero < note && note < volume_back);
  // Silence before the note; from frame 100 on, the note at volume 90.
  ASSERT_EQ(memory_log.values.size(), size_t(2 * (200 + 44100)));
  for (int i = 0; i < 200; i++) EXPECT_EQ(memory_log.values[i], 0) << "value " << i;
  EXPECT_NE(memory_log.values[200], 0);
}

TEST_F(EventLoopTest, VolumeAtTheNoteTimeAppliesFromItsFirstSample) {
  // A volume of 0 at the note's own time: never heard; one frame later: one frame heard.
  for (int32_t volume_time : {100, 101}) {
    reset_engine(engine);
    memory_log = MemoryOutputLog{};
    Song song;
    song.at(100, 0, PE_NOTE_ON, 69, 100).at(volume_time, 0, PE_VOLUME, 0).end(300);
    play(song);
    ASSERT_EQ(memory_log.values.size(), size_t(2 * (300 + 44100)));
    const int32_t heard = 2 * (volume_time - 100);  // values of the frames before the change
    for (int32_t i = 0; i < 600; i++) {
      const bool audible = i >= 200 && i < 200 + heard;
      EXPECT_EQ(memory_log.values[size_t(i)] != 0, audible) << "value " << i << ", volume at " << volume_time;
    }
  }
}

TEST_F(EventLoopTest, NoteOnWithVelocityZeroReleases) {
  Song song;
  song.at(0, 0, PE_NOTE_ON, 60, 100).at(10, 0, PE_NOTE_ON, 60, 0).end(100000);
  quit_at_poll(1);
  EXPECT_EQ(play(song), CMD_QUIT);
  EXPECT_EQ(engine.voices[0].state, VS_RELEASED);
  EXPECT_EQ(engine.voices[1].state, VS_IDLE);
}

TEST_F(EventLoopTest, ControllerEventsReachChannelsAndDisplay) {
  Song song;
  song.at(0, 9, PE_PROGRAM, 5)          // drum channel: selects drum set 5
      .at(0, 1, PE_PROGRAM, 7)
      .at(0, 1, PE_BANK_SELECT, 3)
      .at(0, 0, PE_NOTE_ON, 60, 100)
      .at(1, 0, PE_PANNING, 0)           // no fast panning: the sounding note keeps its place
      .at(2, 0, PE_BEND_RANGE, 12)       // the sounding note keeps its pitch
      .at(3, 0, PE_EXPRESSION, 64)
      .at(4, 2, PE_PITCH_BEND, 5, 66)    // 5 + 128 x 66
      .at(5, 3, PE_SUSTAIN, 1)
      .at(6, 3, PE_VOLUME, 40)
      .at(7, 3, PE_CONTROLLER_RESET)
      .at(8, 0, PE_TEMPO, 1, 2)
      .at(9, 0, 77, 1, 2)                // unknown code
      .end(100000);
  quit_at_poll(1);
  play(song);
  EXPECT_EQ(engine.channels[9].bank, 5);
  EXPECT_EQ(engine.channels[9].program, 0);
  EXPECT_EQ(engine.channels[1].program, 7);
  EXPECT_EQ(engine.channels[1].bank, 3);
  EXPECT_EQ(engine.channels[0].pan_ctl, 0);
  EXPECT_EQ(engine.voices[0].pan_value, 64);
  EXPECT_EQ(engine.channels[0].bend_range, 12);
  EXPECT_EQ(engine.voices[0].play_freq, key_freq_table[60]);
  EXPECT_EQ(engine.channels[0].expression, 64);
  EXPECT_EQ(engine.channels[2].bend, 5 + 128 * 66);
  EXPECT_EQ(engine.channels[3].sustain, 0);
  EXPECT_EQ(engine.channels[3].volume, 90);
  const std::vector<std::string> shown = {
      "show_program 9 5", "show_program 1 7", "show_note 0", "show_panning 0 0",
      "show_expression 0 64", "show_pitch_bend 2 8453", "show_sustain 3 1", "show_volume 3 40",
      "show_volume 3 90", "show_expression 3 127", "show_sustain 3 0", "show_pitch_bend 3 8192"};
  std::vector<std::string> calls;
  for (const std::string& call : recording_log.calls)
    if (call != "refresh" && call != "reset_display") calls.push_back(call);
  EXPECT_EQ(calls, shown);
}

TEST_F(EventLoopTest, FastPanningMovesSoundingNotes) {
  settings.fast_panning = 1;
  Song song;
  song.at(0, 0, PE_NOTE_ON, 60, 100).at(1, 0, PE_PANNING, 0).end(100000);
  quit_at_poll(1);
  play(song);
  EXPECT_EQ(engine.voices[0].pan_value, 0);
  EXPECT_EQ(engine.voices[0].pan_mode, PAN_LEFT);
}

TEST_F(EventLoopTest, PedalReleaseAndSoundOffAndNotesOff) {
  Song song;
  song.at(0, 0, PE_SUSTAIN, 127)
      .at(0, 0, PE_NOTE_ON, 60, 100)
      .at(0, 0, PE_NOTE_ON, 62, 100)
      .at(0, 1, PE_NOTE_ON, 64, 100)
      .at(0, 2, PE_NOTE_ON, 65, 100)
      .at(1, 0, PE_NOTE_OFF, 60)
      .at(2, 0, PE_NOTES_OFF)
      .at(3, 0, PE_SUSTAIN, 0)
      .at(4, 1, PE_SOUND_OFF)
      .end(100000);
  quit_at_poll(1);
  play(song);
  EXPECT_EQ(engine.voices[0].state, VS_RELEASED);
  EXPECT_EQ(engine.voices[1].state, VS_RELEASED);
  EXPECT_EQ(engine.voices[3].state, VS_HELD);
  EXPECT_TRUE(has_message("All notes off on channel 0"));
}

// ---- Split invariance ----

namespace {

SampleSpec moving_sample(int32_t output_rate) {
  SampleSpec spec;
  spec.data.resize(3000);
  for (size_t i = 0; i < spec.data.size(); i++)
    spec.data[i] = int16_t(std::lround(9000.0 * std::sin(double(i) * 0.07)));
  spec.recorded_rate = output_rate;
  spec.mode_bits = PSM_ENVELOPE | PSM_LOOP;
  spec.loop_from = 500;
  spec.loop_to = 2900;
  const int32_t levels[6] = {250 << 22, 180 << 22, 150 << 22, 60 << 22, 20 << 22, 0};
  const int32_t steps[6] = {1 << 26, 1 << 24, 1 << 23, 1 << 24, 1 << 23, 1 << 23};
  for (int s = 0; s < 6; s++) {
    spec.env_level[s] = levels[s];
    spec.env_step[s] = steps[s];
  }
  spec.trem_phase_step = 400;
  spec.trem_sweep_step = 3000;
  spec.trem_depth = 120;
  spec.vib_ctl_ratio = 9;
  spec.vib_depth = 40;
  spec.vib_sweep_step = 5000;
  return spec;
}

}  // namespace

class SplitTest : public voice_kit::EngineTest {
 protected:
  void start_voices() {
    reset_engine(engine);
    update_master_gain(engine);
    memory_log = MemoryOutputLog{};
    engine.channels[0].pan_ctl = 20;
    note_on(0, 60, 100);
    engine.channels[0].pan_ctl = 0;
    note_on(0, 64, 110);
    engine.channels[0].pan_ctl = 64;
    note_on(0, 67, 90);
    engine.channels[0].pan_ctl = 127;
    note_on(0, 72, 80);
    note_on(0, 48, 120);
    note_off(0, 64);  // a cut voice is left out: its fade spans whatever its next call renders
    engine.channels[0].bend = 9000;
    rebend_channel(engine, 0);
  }
  std::vector<int32_t> render_in_parts(const std::vector<int32_t>& parts) {
    start_voices();
    for (int32_t part : parts) produce_samples(engine, part);
    produce_samples(engine, 0);
    return memory_log.values;
  }
};

TEST_F(SplitTest, OneCallEqualsTwoCalls) {
  place_program(0, {moving_sample(rate())});
  const int32_t total = 6000;
  const std::vector<int32_t> whole = render_in_parts({total});
  ASSERT_EQ(whole.size(), size_t(2 * total));
  for (int32_t k : {1, 2, 21, 22, 23, 2047, 2048, 2049}) {
    const std::vector<int32_t> split = render_in_parts({k, total - k});
    ASSERT_EQ(split.size(), whole.size());
    for (size_t i = 0; i < whole.size(); i++)
      ASSERT_EQ(split[i], whole[i]) << "split at " << k << ", value " << i;
  }
  int nonzero = 0;
  for (int32_t value : whole) nonzero += value != 0;
  EXPECT_GT(nonzero, total);
}
