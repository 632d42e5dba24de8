// Channels and voices: instrument and sample choice, allocation and stealing,
// note-off, pedal, channel operations, pitch bend and gains.
#include <cmath>
#include <cstring>

#include "base/settings.h"
#include "engine/engine_internal.h"
#include "voice_kit.h"

using voice_kit::SampleSpec;
using voice_kit::plain_sample;

class VoicesTest : public voice_kit::EngineTest {};

// ---- Launching a voice ----

TEST_F(VoicesTest, NoteOnLaunchesLowestIdleVoiceWithFreshState) {
  SampleSpec spec = plain_sample(rate());
  spec.pan_pos = 30;
  spec.vib_ctl_ratio = 5;
  spec.trem_phase_step = 7;
  spec.trem_sweep_step = 9;
  spec.vib_sweep_step = 11;
  place_program(0, {spec});
  engine.voices[0].state = VS_HELD;  // busy voice on another channel
  engine.voices[0].channel = 5;
  engine.voices[1].tick_countdown = 17;  // left over from an earlier note
  engine.voices[1].pos = 12345;
  engine.voices[1].vib_step_cache[3] = 99;

  note_on(2, 69, 100);

  const VoiceState& v = engine.voices[1];
  EXPECT_EQ(v.state, VS_HELD);
  EXPECT_EQ(v.channel, 2);
  EXPECT_EQ(v.note, 69);
  EXPECT_EQ(v.velocity, 100);
  EXPECT_EQ(v.base_freq, 440000);
  EXPECT_EQ(v.play_freq, 440000);
  EXPECT_EQ(v.pos, 0);
  EXPECT_EQ(v.step, 4096);  // recorded rate = output rate, key root = note frequency
  EXPECT_EQ(v.tick_countdown, 0);
  EXPECT_EQ(v.env_delta, 0);
  EXPECT_EQ(v.pan_value, 30);  // the channel has no panning of its own
  EXPECT_EQ(v.trem_phase_inc, 7);
  EXPECT_EQ(v.trem_sweep_inc, 9);
  EXPECT_EQ(v.vib_sweep_inc, 11);
  EXPECT_EQ(v.vib_period, 5);
  EXPECT_EQ(v.vib_countdown, 0);
  EXPECT_EQ(v.vib_phase, 0);
  EXPECT_EQ(v.vib_step_cache[3], 0);
  EXPECT_EQ(count_calls("show_note 1"), 1);
  EXPECT_EQ(engine.voices[2].state, VS_IDLE);
}

TEST_F(VoicesTest, ChannelPanningOverridesSamplePanning) {
  SampleSpec spec = plain_sample(rate());
  spec.pan_pos = 30;
  place_program(0, {spec});
  engine.channels[0].pan_ctl = 100;
  note_on(0, 60, 100);
  EXPECT_EQ(engine.voices[0].pan_value, 100);
}

TEST_F(VoicesTest, FixedNoteSetsTheFrequency) {
  SampleSpec spec = plain_sample(rate());
  spec.fixed_note = 60;
  place_program(0, {spec});
  note_on(0, 69, 100);
  EXPECT_EQ(engine.voices[0].base_freq, 261626);
  EXPECT_EQ(engine.voices[0].note, 69);
}

// A tuning file (--tuning) moves a patch voice's key: a key 100 cents up
// plays the next key's frequency, and the step follows.
TEST_F(VoicesTest, TuningFileMovesThePatchVoicesKey) {
  place_program(0, {plain_sample(rate())});
  engine.settings->tuning_given = 1;
  engine.settings->tuning_cents[69] = 100.0f;
  engine.settings->tuning_cents[60] = -50.0f;
  note_on(0, 69, 100);
  note_on(0, 60, 100);
  EXPECT_NEAR(engine.voices[0].base_freq, 440000.0 * std::exp2(1.0 / 12.0), 1.0);
  EXPECT_NEAR(engine.voices[1].base_freq, 261625.6 * std::exp2(-0.5 / 12.0), 1.0);
  EXPECT_NEAR(engine.voices[0].step, 4096.0 * std::exp2(1.0 / 12.0), 1.0);
  engine.settings->tuning_given = 0;  // equal temperament again: no float on the path
  note_on(0, 62, 100);
  EXPECT_EQ(engine.voices[2].base_freq, key_freq_table[62]);
}

TEST_F(VoicesTest, PickSampleByRangeThenByClosestRoot) {
  auto ranged = [&](int32_t low, int32_t high, int32_t root) {
    SampleSpec spec = plain_sample(rate());
    spec.key_low = low;
    spec.key_high = high;
    spec.key_root = root;
    return spec;
  };
  PatchInstrument* instrument = store.add_instrument({
      ranged(100000, 300000, 200000),   // 0
      ranged(250000, 500000, 400000),   // 1: overlaps 0
      ranged(600000, 700000, 650000),   // 2
      ranged(900000, 950000, 750000),   // 3: same root distance as 2 from 700000
  });
  struct Case {
    int32_t freq;
    int expected;
  } cases[] = {
      {100000, 0}, {300000, 0},  // range ends are inclusive
      {260000, 0},               // in two ranges: the first wins
      {300001, 1}, {500000, 1},
      {550000, 2},               // in no range: closest root 650000
      {700000, 2},               // in range 2
      {800000, 3},               // closest root 750000
      {760000, 3},
      {1000000, 3},              // far above: closest root
      {10, 0},
  };
  for (const Case& c : cases) {
    engine.voices[0].base_freq = c.freq;
    pick_sample(engine, 0, instrument);
    EXPECT_EQ(engine.voices[0].cur_sample, &instrument->sample_list[c.expected]) << "freq " << c.freq;
  }
  // A root tie (700000 is 50000 from 650000 and from 750000) goes to the earlier sample.
  PatchInstrument* tie = store.add_instrument({ranged(0, 1, 650000), ranged(0, 1, 750000)});
  engine.voices[0].base_freq = 700000;
  pick_sample(engine, 0, tie);
  EXPECT_EQ(engine.voices[0].cur_sample, &tie->sample_list[0]);
  // A single sample is taken whatever its range.
  PatchInstrument* single = store.add_instrument({ranged(0, 1, 1)});
  pick_sample(engine, 0, single);
  EXPECT_EQ(engine.voices[0].cur_sample, &single->sample_list[0]);
}

TEST_F(VoicesTest, MelodicNoteChoosesItsSampleByFrequency) {
  SampleSpec low = plain_sample(rate());
  low.key_low = 0;
  low.key_high = 300000;
  SampleSpec high = plain_sample(rate());
  high.key_low = 300001;
  high.key_high = 20000000;
  PatchInstrument* instrument = place_program(0, {low, high});
  note_on(0, 69, 100);
  EXPECT_EQ(engine.voices[0].cur_sample, &instrument->sample_list[1]);
  note_on(0, 48, 100);
  EXPECT_EQ(engine.voices[1].cur_sample, &instrument->sample_list[0]);
}

TEST_F(VoicesTest, DrumTakesFirstSampleAndWarnsAboutSeveral) {
  SampleSpec first = plain_sample(rate());
  first.key_low = 0;
  first.key_high = 1;  // a melodic choice would skip it
  SampleSpec second = plain_sample(rate());
  PatchInstrument* drum = place_drum(36, {first, second});
  note_on(9, 36, 100);
  EXPECT_EQ(engine.voices[0].state, VS_HELD);
  EXPECT_EQ(engine.voices[0].cur_sample, &drum->sample_list[0]);
  EXPECT_EQ(engine.voices[0].base_freq, key_freq_table[36]);
  EXPECT_TRUE(has_message("Strange: percussion instrument with 2 samples!", MSG_WARNING))
      << recorded_text();
}

TEST_F(VoicesTest, MissingBankOrSetFallsBackToZero) {
  BankTable empty_bank{};
  ScopedOverride<BankTable*> bank3(banks.tone_bank_list[3], &empty_bank);
  PatchInstrument* piano = place_program(5, {plain_sample(rate())});
  PatchInstrument* drum = place_drum(40, {plain_sample(rate())});
  engine.channels[0].bank = 3;  // defined but empty in slot 5
  engine.channels[0].program = 5;
  engine.channels[1].bank = 7;  // not defined at all
  engine.channels[1].program = 5;
  engine.channels[9].bank = 11;  // drum set 11 is not defined
  note_on(0, 60, 100);
  note_on(1, 61, 100);
  note_on(9, 40, 100);
  EXPECT_EQ(engine.voices[0].cur_sample, &piano->sample_list[0]);
  EXPECT_EQ(engine.voices[1].cur_sample, &piano->sample_list[0]);
  EXPECT_EQ(engine.voices[2].cur_sample, &drum->sample_list[0]);
}

TEST_F(VoicesTest, ProgramMinusOnePlaysDefaultPatch) {
  PatchInstrument* fallback = store.add_instrument({plain_sample(rate())});
  banks.default_patch_instrument = fallback;
  engine.channels[0].program = -1;
  note_on(0, 60, 100);
  EXPECT_EQ(engine.voices[0].cur_sample, &fallback->sample_list[0]);
}

TEST_F(VoicesTest, NoteWithoutInstrumentStartsNothing) {
  struct Case {
    int channel, program, note;
  } cases[] = {{0, 7, 60}, {0, -1, 60}, {9, 0, 50}};
  for (const Case& c : cases) {
    reset_all_channels(engine);
    engine.channels[c.channel].program = c.program;
    banks.tone_bank_list[0]->entry[7].loaded_instrument = WANTED_MARK;  // a load that never happened
    note_on(c.channel, c.note, 100);
    banks.tone_bank_list[0]->entry[7].loaded_instrument = nullptr;
    EXPECT_EQ(engine.voices[0].state, VS_IDLE) << "program " << c.program;
  }
  EXPECT_EQ(engine.notes_cut, 0);
  EXPECT_EQ(engine.notes_lost, 0);
  EXPECT_TRUE(recording_log.calls.empty());
}

// ---- Allocation and stealing ----

class StealingTest : public VoicesTest {
 protected:
  void SetUp() override {
    VoicesTest::SetUp();
    settings.polyphony = 4;
    place_program(0, {plain_sample(rate())});
    start_four_notes();
  }
  void start_four_notes() {
    reset_all_channels(engine);
    engine.notes_cut = engine.notes_lost = 0;
    for (int note = 60; note < 64; note++) note_on(0, note, 100);
    recording_log.calls.clear();
  }
  void set_level(int voice, int32_t left, int32_t right = 0, int32_t mode = PAN_CENTRE) {
    engine.voices[voice].level_left = left;
    engine.voices[voice].level_right = right;
    engine.voices[voice].pan_mode = mode;
  }
};

TEST_F(StealingTest, EqualLoudnessStealsHigherNumberedVoice) {
  note_off(0, 61);
  note_off(0, 62);
  set_level(1, 100);
  set_level(2, 100);
  note_on(0, 70, 90);
  EXPECT_EQ(engine.voices[2].state, VS_HELD);
  EXPECT_EQ(engine.voices[2].note, 70);
  EXPECT_EQ(engine.voices[1].state, VS_RELEASED);
  EXPECT_EQ(engine.notes_cut, 1);
  EXPECT_EQ(engine.notes_lost, 0);
  // The victim is shown once as freed, once as relaunched.
  EXPECT_EQ(recording_log.calls, (std::vector<std::string>{"show_note 2", "show_note 2"}));
}

TEST_F(StealingTest, QuietestReleasedOrPedalVoiceIsStolen) {
  struct Case {
    int32_t left1, right1, mode1, left2, right2, mode2;
    int expected;
  } cases[] = {
      {50, 0, PAN_CENTRE, 100, 0, PAN_CENTRE, 1},
      {100, 0, PAN_LEFT, 50, 0, PAN_RIGHT, 2},
      {10, 200, PAN_SPREAD, 150, 0, PAN_CENTRE, 2},  // a spread voice counts its louder side
      {10, 20, PAN_SPREAD, 15, 0, PAN_CENTRE, 2},
      {10, 9999, PAN_CENTRE, 15, 0, PAN_CENTRE, 1},  // only spread voices use the right level
  };
  for (const Case& c : cases) {
    start_four_notes();
    note_off(0, 61);
    engine.channels[0].sustain = 1;
    note_off(0, 62);
    engine.channels[0].sustain = 0;
    ASSERT_EQ(engine.voices[2].state, VS_PEDAL);
    set_level(1, c.left1, c.right1, c.mode1);
    set_level(2, c.left2, c.right2, c.mode2);
    note_on(0, 70, 90);
    EXPECT_EQ(engine.voices[c.expected].note, 70)
        << "levels " << c.left1 << "/" << c.right1 << " vs " << c.left2 << "/" << c.right2;
    EXPECT_EQ(engine.voices[3 - c.expected].state, c.expected == 1 ? VS_PEDAL : VS_RELEASED);
  }
}

TEST_F(StealingTest, HeldAndDyingVoicesAreNeverStolen) {
  cut_voice(engine, 3);
  set_level(0, 0);
  note_on(0, 70, 90);
  EXPECT_EQ(engine.notes_lost, 1);
  EXPECT_EQ(engine.notes_cut, 0);
  for (int v = 0; v < 3; v++) EXPECT_EQ(engine.voices[v].state, VS_HELD);
  EXPECT_EQ(engine.voices[3].state, VS_DYING);
  note_on(0, 71, 90);
  EXPECT_EQ(engine.notes_lost, 2);
}

TEST_F(StealingTest, VoicesAbovePolyphonyTakeNoPart) {
  note_on(0, 70, 90);
  EXPECT_EQ(engine.notes_lost, 1);
  EXPECT_EQ(engine.voices[4].state, VS_IDLE);
}

TEST_F(VoicesTest, RepeatedNoteCutsTheOldVoice) {
  place_program(0, {plain_sample(rate())});
  note_on(0, 60, 100);
  note_on(1, 60, 100);  // same note, other channel: left alone
  note_on(0, 60, 90);
  EXPECT_EQ(engine.voices[0].state, VS_DYING);
  EXPECT_EQ(engine.voices[1].state, VS_HELD);
  EXPECT_EQ(engine.voices[2].state, VS_HELD);
  EXPECT_EQ(engine.voices[2].velocity, 90);
  // Even a dying or released voice is cut again, and the new note goes to the lowest idle voice.
  note_off(0, 60);
  EXPECT_EQ(engine.voices[2].state, VS_RELEASED);
  note_on(0, 60, 80);
  EXPECT_EQ(engine.voices[0].state, VS_DYING);
  EXPECT_EQ(engine.voices[2].state, VS_DYING);
  EXPECT_EQ(engine.voices[3].state, VS_HELD);
  EXPECT_EQ(engine.notes_cut, 0);
}

// ---- Note-off, pedal and channel operations ----

TEST_F(VoicesTest, NoteOffReleasesOnlyHighestNumberedHeldVoice) {
  place_program(0, {plain_sample(rate())});
  PlayEvent on{0, 0, PE_NOTE_ON, 60, 100};
  launch_voice(engine, &on, 1);
  launch_voice(engine, &on, 3);
  note_off(0, 60);
  EXPECT_EQ(engine.voices[3].state, VS_RELEASED);
  EXPECT_EQ(engine.voices[1].state, VS_HELD);
  note_off(0, 60);
  EXPECT_EQ(engine.voices[1].state, VS_RELEASED);
  note_off(0, 60);  // nothing left to release
  EXPECT_EQ(engine.voices[1].state, VS_RELEASED);
}

TEST_F(VoicesTest, PedalHoldsReleasedNotesUntilLifted) {
  place_program(0, {plain_sample(rate())});
  note_on(0, 60, 100);
  note_on(1, 62, 100);
  engine.channels[0].sustain = 1;  // any non-zero value holds
  engine.channels[1].sustain = 1;
  recording_log.calls.clear();
  note_off(0, 60);
  note_off(1, 62);
  EXPECT_EQ(engine.voices[0].state, VS_PEDAL);
  EXPECT_EQ(recording_log.calls, (std::vector<std::string>{"show_note 0", "show_note 1"}));
  release_pedal_voices(engine, 0);
  EXPECT_EQ(engine.voices[0].state, VS_RELEASED);
  EXPECT_EQ(engine.voices[1].state, VS_PEDAL);  // the other channel's pedal is still down
}

TEST_F(VoicesTest, AllNotesOffRespectsThePedal) {
  place_program(0, {plain_sample(rate())});
  note_on(3, 60, 100);
  note_on(3, 62, 100);
  note_on(4, 60, 100);
  note_on(3, 64, 100);
  note_off(3, 64);
  engine.channels[3].sustain = 127;
  release_channel(engine, 3);
  EXPECT_EQ(engine.voices[0].state, VS_PEDAL);
  EXPECT_EQ(engine.voices[1].state, VS_PEDAL);
  EXPECT_EQ(engine.voices[2].state, VS_HELD);
  EXPECT_EQ(engine.voices[3].state, VS_RELEASED);
  EXPECT_TRUE(has_message("All notes off on channel 3", MSG_INFO));
  engine.channels[3].sustain = 0;
  release_channel(engine, 3);  // nothing held any more: pedal voices stay until the pedal lifts
  EXPECT_EQ(engine.voices[0].state, VS_PEDAL);
  release_pedal_voices(engine, 3);
  EXPECT_EQ(engine.voices[0].state, VS_RELEASED);
  EXPECT_EQ(engine.voices[1].state, VS_RELEASED);
}

TEST_F(VoicesTest, SoundOffCutsEverySoundingVoiceOfTheChannel) {
  place_program(0, {plain_sample(rate())});
  for (int note = 60; note < 65; note++) note_on(2, note, 100);
  note_on(5, 60, 100);
  note_off(2, 61);
  engine.channels[2].sustain = 1;
  note_off(2, 62);
  cut_voice(engine, 3);
  engine.voices[4].state = VS_IDLE;
  recording_log.calls.clear();
  silence_channel(engine, 2);
  const uint8_t expected[] = {VS_DYING, VS_DYING, VS_DYING, VS_DYING, VS_IDLE, VS_HELD};
  for (int v = 0; v < 6; v++) EXPECT_EQ(engine.voices[v].state, expected[v]) << "voice " << v;
  EXPECT_EQ(recording_log.calls,
            (std::vector<std::string>{"show_note 2", "show_note 1", "show_note 0"}));
}

TEST_F(VoicesTest, KeyPressureChangesOneHeldVoice) {
  place_program(0, {plain_sample(rate())});
  PlayEvent on{0, 0, PE_NOTE_ON, 60, 100};
  launch_voice(engine, &on, 0);
  launch_voice(engine, &on, 2);
  PlayEvent pressure{0, 0, PE_KEY_PRESSURE, 60, 20};
  handle_key_pressure(engine, &pressure);
  EXPECT_EQ(engine.voices[2].velocity, 20);
  EXPECT_EQ(engine.voices[0].velocity, 100);
  EXPECT_FLOAT_EQ(engine.voices[2].gain_left, engine.voices[0].gain_left * 20.0f / 100.0f);
}

TEST_F(VoicesTest, VolumeAndPanChangesReachHeldAndPedalVoicesOnly) {
  place_program(0, {plain_sample(rate())});
  note_on(0, 60, 100);  // held
  note_on(0, 61, 100);  // pedal
  note_on(0, 62, 100);  // released
  engine.channels[0].sustain = 1;
  note_off(0, 61);
  engine.channels[0].sustain = 0;
  note_off(0, 62);
  const float before = engine.voices[0].gain_left;
  engine.channels[0].volume = 45;
  regain_channel(engine, 0);
  EXPECT_FLOAT_EQ(engine.voices[0].gain_left, before / 2);
  EXPECT_FLOAT_EQ(engine.voices[1].gain_left, before / 2);
  EXPECT_EQ(engine.voices[2].gain_left, before);
  engine.channels[0].pan_ctl = 0;
  repan_channel(engine, 0);
  EXPECT_EQ(engine.voices[0].pan_mode, PAN_LEFT);
  EXPECT_EQ(engine.voices[1].pan_value, 0);
  EXPECT_EQ(engine.voices[2].pan_mode, PAN_CENTRE);
}

TEST_F(VoicesTest, ControllerResetKeepsBankProgramPanAndRange) {
  ChannelState& ch = engine.channels[4];
  ch = ChannelState{3, 17, 10, 1, 20, 100, 30, 12, 1.5f, {}, 0, {}, true, {}};
  ch.controllers[1] = 100;
  ch.controllers[91] = 40;
  ch.channel_pressure = 50;
  ch.key_pressure[60] = 9;
  default_controllers(engine, 4);
  EXPECT_EQ(ch.controllers[1], 0);
  EXPECT_EQ(ch.controllers[91], 0);
  EXPECT_EQ(ch.channel_pressure, 0);
  EXPECT_EQ(ch.key_pressure[60], 0);
  EXPECT_EQ(ch.bank, 3);
  EXPECT_EQ(ch.program, 17);
  EXPECT_EQ(ch.pan_ctl, 20);
  EXPECT_EQ(ch.bend_range, 12);
  EXPECT_EQ(ch.volume, 90);
  EXPECT_EQ(ch.expression, 127);
  EXPECT_EQ(ch.sustain, 0);
  EXPECT_EQ(ch.bend, 8192);
  EXPECT_EQ(ch.bend_factor, 0.0f);
  settings.default_program = 33;
  engine.voices[40].state = VS_HELD;
  reset_all_channels(engine);
  EXPECT_EQ(ch.bank, 0);
  EXPECT_EQ(ch.program, 33);
  EXPECT_EQ(ch.pan_ctl, -1);
  EXPECT_EQ(ch.bend_range, 2);
  EXPECT_EQ(engine.voices[40].state, VS_IDLE);  // all 48, whatever the polyphony
  EXPECT_TRUE(recording_log.calls.empty());
}

TEST_F(VoicesTest, ShowControllersInOrder) {
  engine.channels[6] = ChannelState{0, 0, 11, 22, -1, 33, 44, 2, 0.0f, {}, 0, {}, true, {}};
  show_controllers(engine, 6);
  EXPECT_EQ(recording_log.calls,
            (std::vector<std::string>{"show_volume 6 11", "show_expression 6 44",
                                      "show_sustain 6 22", "show_pitch_bend 6 33"}));
}

// ---- Pitch ----

class PitchTest : public VoicesTest {
 protected:
  void SetUp() override {
    VoicesTest::SetUp();
    place_program(0, {plain_sample(rate())});
    note_on(0, 69, 100);
  }
  void bend(int value, int range = 2) {
    engine.channels[0].bend = value;
    engine.channels[0].bend_range = range;
    engine.channels[0].bend_factor = 0.0f;
    rebend_channel(engine, 0);
  }
};

TEST_F(PitchTest, CentreBendRestoresFrequencyExactly) {
  bend(0);
  ASSERT_NE(engine.voices[0].play_freq, 440000);
  bend(8192);
  EXPECT_EQ(engine.voices[0].play_freq, 440000);
  EXPECT_EQ(engine.voices[0].step, 4096);
}

TEST_F(PitchTest, FullBendsUseTheTablesExactly) {
  bend(0);  // offset 16384: exactly two semitones, dividing
  EXPECT_EQ(engine.channels[0].bend_factor, semitone_table[2]);
  EXPECT_EQ(engine.voices[0].play_freq, int32_t(440000.0f / semitone_table[2]));
  EXPECT_EQ(engine.voices[0].play_freq, 391995);
  bend(16383);  // offset 16382
  const float up = semitone_fraction_table[255] * semitone_table[1];
  EXPECT_EQ(engine.channels[0].bend_factor, up);
  EXPECT_EQ(engine.voices[0].play_freq, int32_t(440000.0f * up));
  EXPECT_EQ(engine.voices[0].step,
            int32_t(double(engine.voices[0].play_freq) / 440000.0 * 4096.0));
}

TEST_F(PitchTest, CachedBendFactorIsUsed) {
  engine.channels[0].bend = 9000;
  engine.channels[0].bend_factor = 2.0f;  // as if computed earlier for this bend
  rebend_channel(engine, 0);
  EXPECT_EQ(engine.voices[0].play_freq, 880000);
  EXPECT_EQ(engine.voices[0].step, 8192);
}

TEST_F(PitchTest, OutOfRangeBendPlaysUnbent) {
  bend(20000);
  EXPECT_EQ(engine.voices[0].play_freq, 440000);
  bend(-5);
  EXPECT_EQ(engine.voices[0].play_freq, 440000);
}

TEST_F(PitchTest, BackwardStepKeepsItsDirection) {
  engine.voices[0].step = -4096;
  bend(0);
  EXPECT_EQ(engine.voices[0].step, -int32_t(391995.0 / 440000.0 * 4096.0));
}

TEST_F(PitchTest, BendEmptiesVibratoCache) {
  engine.voices[0].vib_period = 10;
  for (int32_t& slot : engine.voices[0].vib_step_cache) slot = 77;
  bend(9000);
  for (int32_t slot : engine.voices[0].vib_step_cache) EXPECT_EQ(slot, 0);
}

TEST_F(PitchTest, PreResampledSampleIgnoresBend) {
  SampleSpec fixed = plain_sample(rate());
  fixed.recorded_rate = 0;
  place_program(1, {fixed});
  engine.channels[1].program = 1;
  note_on(1, 69, 100);
  const int32_t step = engine.voices[1].step;
  engine.channels[1].bend = 0;
  engine.channels[1].bend_factor = 0.0f;
  rebend_channel(engine, 1);
  EXPECT_EQ(engine.voices[1].step, step);
  EXPECT_EQ(engine.channels[1].bend_factor, 0.0f);
}

TEST_F(PitchTest, StepIsComputedInDoublePrecision) {
  // 440000 x 22050 exceeds 32 bits; the quotient is truncated once, at the end.
  SampleSpec spec = plain_sample(rate());
  spec.recorded_rate = 44100;
  spec.key_root = 261626;
  place_program(2, {spec});
  engine.channels[2].program = 2;
  note_on(2, 69, 100);
  const int32_t expected = int32_t(440000.0 * 44100.0 / (22050.0 * 261626.0) * 4096.0);
  EXPECT_EQ(engine.voices[1].step, expected);
  EXPECT_EQ(expected, 13777);
}

TEST_F(PitchTest, HugeBendStaysInRange) {
  SampleSpec spec = plain_sample(rate());
  spec.key_root = 8176;  // note 0 as root, played at note 127
  place_program(3, {spec});
  engine.channels[3].program = 3;
  engine.channels[3].bend = 16383;
  engine.channels[3].bend_range = 127;
  note_on(3, 127, 100);
  EXPECT_EQ(engine.voices[1].play_freq, INT32_MAX);
  EXPECT_EQ(engine.voices[1].step, 1 << 30);
  SampleSpec rootless = plain_sample(rate());
  rootless.key_root = 0;
  place_program(4, {rootless});
  engine.channels[4].program = 4;
  note_on(4, 60, 100);
  EXPECT_EQ(engine.voices[2].step, 1 << 30);
}

// ---- Gains ----

struct PanCase {
  int first, last;
  int32_t mode;
};
constexpr PanCase PAN_CASES[] = {
    {0, 4, PAN_LEFT}, {5, 60, PAN_SPREAD}, {61, 67, PAN_CENTRE},
    {68, 123, PAN_SPREAD}, {124, 127, PAN_RIGHT},
};

TEST_F(VoicesTest, PlacementForEveryPan) {
  place_program(0, {plain_sample(rate())});
  note_on(0, 60, 127);
  engine.channels[0].volume = 127;
  const float g = 2048383.0f;  // 127 x 127 x 127 at gain 1 and 100 %
  for (const PanCase& c : PAN_CASES) {
    for (int pan = c.first; pan <= c.last; pan++) {
      engine.voices[0].pan_value = pan;
      engine.voices[0].gain_right = -1.0f;
      update_voice_gains(engine, 0);
      ASSERT_EQ(engine.voices[0].pan_mode, c.mode) << "pan " << pan;
      if (c.mode == PAN_SPREAD) {
        const float t = g * 0x1p-27f;
        EXPECT_EQ(engine.voices[0].gain_left, t * float(127 - pan)) << "pan " << pan;
        EXPECT_EQ(engine.voices[0].gain_right, t * float(pan)) << "pan " << pan;
      } else {
        EXPECT_EQ(engine.voices[0].gain_left, c.mode == PAN_CENTRE ? g * 0x1p-21f : g * 0x1p-20f);
        EXPECT_EQ(engine.voices[0].gain_right, -1.0f) << "pan " << pan;  // not touched
      }
    }
  }
}

TEST_F(VoicesTest, CentredVoiceHasHalfTheOneSidedLevel) {
  place_program(0, {plain_sample(rate())});
  note_on(0, 60, 100);
  engine.voices[0].pan_value = 64;
  update_voice_gains(engine, 0);
  const float centre = engine.voices[0].gain_left;
  engine.voices[0].pan_value = 0;
  update_voice_gains(engine, 0);
  EXPECT_EQ(engine.voices[0].gain_left, 2 * centre);
}

TEST_F(VoicesTest, MonoOutputCentresEveryVoice) {
  memory_output.format |= FMT_MONO;
  place_program(0, {plain_sample(rate())});
  note_on(0, 60, 127);
  for (int pan : {0, 30, 64, 100, 127}) {
    engine.voices[0].pan_value = pan;
    update_voice_gains(engine, 0);
    EXPECT_EQ(engine.voices[0].pan_mode, PAN_CENTRE) << "pan " << pan;
    EXPECT_EQ(engine.voices[0].gain_left, 127.0f * 90 * 127 * 0x1p-21f);
  }
}

TEST_F(VoicesTest, GainIsRoundedToFloatInTwoSteps) {
  SampleSpec spec = plain_sample(rate());
  spec.gain = 0.3f;
  place_program(0, {spec});
  settings.amplification = 70;
  update_master_gain(engine);
  EXPECT_EQ(engine.master_gain, 0.7f);
  note_on(0, 60, 127);  // 127 x 90 x 127 = 1451610
  // One rounding of the exact product would give 304838.094.
  EXPECT_EQ(engine.voices[0].gain_left, 304838.125f * 0x1p-21f);
}
