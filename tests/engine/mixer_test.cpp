// Envelopes, tremolo, levels and the mixers: placements, saturation, envelope
// stages, fade-out of cut voices, control periods and split invariance.
#include <cmath>

#include "engine/resampler_fixture.h"
#include "instruments/instruments.h"

namespace {

using namespace hand_voice;

using Mixer = HandVoiceTest;

constexpr int32_t env(int offset) { return offset << 22; }  // envelope level of an offset byte

// A looped sample of constant value, so that each mixed frame shows the level.
HandSample* constant_sample(int16_t value, uint8_t modes = PSM_LOOP) {
  static std::vector<std::unique_ptr<HandSample>> kept;
  kept.push_back(std::make_unique<HandSample>(std::vector<int16_t>(64, value), modes, 0, at(63)));
  return kept.back().get();
}

TEST_F(Mixer, LevelCurveFollowsItsFormula) {
  for (int i = 0; i < 128; i++)
    EXPECT_EQ(level_curve[i], float(std::pow(2.0, -6.0 * (127 - i) / 127.0))) << i;
  EXPECT_EQ(level_curve[0], 0.015625f);
  EXPECT_FLOAT_EQ(level_curve[1], 0.016145144f);
  EXPECT_EQ(level_curve[127], 1.0f);
}

TEST_F(Mixer, StaticMixersPlaceTheVoice) {
  struct Case {
    const char* name;
    int32_t pan_mode;
    bool mono;
    int32_t add_left, add_right;  // per frame, for a sample value of 3
  };
  const Case cases[] = {
      {"spread", PAN_SPREAD, false, 300, 600},
      {"centre", PAN_CENTRE, false, 300, 300},
      {"left", PAN_LEFT, false, 300, 0},
      {"right", PAN_RIGHT, false, 0, 300},
      {"mono spread", PAN_SPREAD, true, 300, 0},
      {"mono right", PAN_RIGHT, true, 300, 0},
  };
  HandSample* three = constant_sample(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output.current_output->format = c.mono ? DEFAULT_FORMAT | FMT_MONO : DEFAULT_FORMAT;
    VoiceState& v = start_voice(0, three->sample, FRAC_ONE);
    v.pan_mode = c.pan_mode;
    v.level_left = 100;
    v.level_right = 200;
    std::vector<int32_t> buffer(2 * 10, 7);
    add_voice_to_buffer(engine, buffer.data(), 0, 9);  // eight frames at once, then one
    for (int k = 0; k < 10; k++) {
      if (c.mono) {
        EXPECT_EQ(buffer[k], 7 + (k < 9 ? c.add_left : 0)) << k;
        EXPECT_EQ(buffer[10 + k], 7) << k;
      } else {
        EXPECT_EQ(buffer[2 * k], 7 + (k < 9 ? c.add_left : 0)) << k;
        EXPECT_EQ(buffer[2 * k + 1], 7 + (k < 9 ? c.add_right : 0)) << k;
      }
    }
    EXPECT_EQ(v.tick_countdown, 0);  // a voice at rest takes no control ticks
  }
}

TEST_F(Mixer, SumsSaturateInsteadOfWrapping) {
  HandSample* loud = constant_sample(32767);
  HandSample* loud_negative = constant_sample(-32768);
  VoiceState& up = start_voice(0, loud->sample, FRAC_ONE);
  VoiceState& down = start_voice(1, loud_negative->sample, FRAC_ONE);
  up.pan_mode = down.pan_mode = PAN_SPREAD;
  up.level_left = up.level_right = down.level_left = down.level_right = LEVEL_MAX;
  // Nine frames: the first eight go through the wide loop, the last one alone.
  for (int frame : {0, 8}) {
    SCOPED_TRACE(frame);
    up.pos = down.pos = 0;
    std::vector<int32_t> buffer(2 * 9, 0);
    buffer[2 * frame] = INT32_MAX - 10;
    buffer[2 * frame + 1] = INT32_MIN + 10;
    add_voice_to_buffer(engine, buffer.data(), 0, 9);
    EXPECT_EQ(buffer[2 * frame], INT32_MAX);
    EXPECT_EQ(buffer[2 * frame + 1], INT32_MIN + 10 + 8191 * 32767);
    EXPECT_EQ(buffer[2 * (8 - frame)], 8191 * 32767);
    add_voice_to_buffer(engine, buffer.data(), 1, 9);
    EXPECT_EQ(buffer[2 * frame], INT32_MAX - 8191 * 32768);
    EXPECT_EQ(buffer[2 * (8 - frame)], -8191);
    buffer.assign(2 * 9, 0);
    buffer[2 * frame + 1] = INT32_MIN + 10;
    add_voice_to_buffer(engine, buffer.data(), 1, 9);
    EXPECT_EQ(buffer[2 * frame + 1], INT32_MIN);
  }

  // Forty-eight full-scale voices reach the rail and stay there.
  for (int voice = 0; voice < VOICE_COUNT; voice++) {
    VoiceState& v = start_voice(voice, loud->sample, FRAC_ONE);
    v.level_left = LEVEL_MAX;
  }
  std::vector<int32_t> sum(2 * 9, 0);
  for (int voice = 0; voice < VOICE_COUNT; voice++) add_voice_to_buffer(engine, sum.data(), voice, 9);
  EXPECT_EQ(sum, std::vector<int32_t>(2 * 9, INT32_MAX));
}

// ---- Levels ----

TEST_F(Mixer, LevelsComeFromGainTremoloAndEnvelope) {
  struct Case {
    const char* name;
    float gain_left, gain_right, trem_gain;
    bool tremolo, envelope;
    int32_t env_now, pan_mode;
    int32_t level_left, level_right;
  };
  const Case cases[] = {
      {"unity", 1.0f, 1.0f, 1.0f, false, false, 0, PAN_CENTRE, 4096, -1},
      {"limit at 2.0", 2.0f, 0.5f, 1.0f, false, false, 0, PAN_SPREAD, 8191, 2048},
      {"just below the limit", 1.9999f, 3.0f, 1.0f, false, false, 0, PAN_SPREAD, 8191, 8191},
      {"truncated", 1.5001f, 0.0001f, 1.0f, false, false, 0, PAN_SPREAD, 6144, 0},
      {"tremolo", 1.0f, 1.0f, 0.5f, true, false, 0, PAN_SPREAD, 2048, 2048},
      {"tremolo off ignores its gain", 1.0f, 1.0f, 0.5f, false, false, 0, PAN_LEFT, 4096, -1},
      {"envelope at 0 plays at 1/64", 1.0f, 1.0f, 1.0f, false, true, 0, PAN_CENTRE, 64, -1},
      {"envelope at the top", 1.0f, 1.0f, 1.0f, false, true, env(255), PAN_CENTRE, 4096, -1},
      {"negative gain", -1.0f, 1.0f, 1.0f, false, false, 0, PAN_SPREAD, 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandSample* sample = constant_sample(1, c.envelope ? PSM_ENVELOPE : 0);
    VoiceState& v = start_voice(0, sample->sample, FRAC_ONE);
    v.gain_left = c.gain_left;
    v.gain_right = c.gain_right;
    v.trem_gain = c.trem_gain;
    v.trem_phase_inc = c.tremolo ? 100 : 0;
    v.env_now = c.env_now;
    v.pan_mode = c.pan_mode;
    v.level_right = -1;  // left alone outside PAN_SPREAD
    refresh_levels(engine, 0);
    EXPECT_EQ(v.level_left, c.level_left);
    EXPECT_EQ(v.level_right, c.level_right);
  }
}

TEST_F(Mixer, TremoloSwingsBelowUnity) {
  HandSample* sample = constant_sample(1);
  sample->sample.trem_depth = 255;
  VoiceState& v = start_voice(0, sample->sample, FRAC_ONE);
  v.trem_phase_inc = 4096;
  // Phase 8192 is a quarter period (sin 1), 24576 three quarters (sin -1).
  const float expected[] = {0.57489038f,    0.501953125f, 0.57489043f, 0.7509765625f,
                            0.92706275f,    1.0f,         0.92706269f, 0.7509765625f};
  for (int i = 0; i < 8; i++) {
    advance_tremolo(engine, 0);
    EXPECT_EQ(v.trem_phase, 4096 * (i + 1));
    EXPECT_FLOAT_EQ(v.trem_gain, expected[i]) << "phase " << v.trem_phase;
  }
}

TEST_F(Mixer, TremoloSineIsTheLibrarySineEverywhere) {
  volatile double angle = 0.0061359232421875;  // read at run time: no folding by the compiler
  auto library = [&](int32_t k) { return std::sin(k * angle); };
  // Every kept phase, twice: computed and kept, then served from the table.
  for (int pass = 0; pass < 2; pass++)
    for (int32_t k = 0; k < TREM_SINE_KEPT; k++)
      ASSERT_EQ(tremolo_sine(k), library(k)) << "pass " << pass << " k " << k;
  // Beyond the table, and the whole range trem_phase >> 5 takes.
  for (int32_t k : {-1, TREM_SINE_KEPT, TREM_SINE_KEPT + 1, -(1 << 26), (1 << 26) - 1, 12345678})
    EXPECT_EQ(tremolo_sine(k), library(k)) << "k " << k;
}

TEST_F(Mixer, TremoloSweepDeepensToFullDepth) {
  HandSample* sample = constant_sample(1);
  sample->sample.trem_depth = 255;
  VoiceState& v = start_voice(0, sample->sample, FRAC_ONE);
  v.trem_phase_inc = 8192;  // every step lands on sin 1 or sin -1 or 0
  v.trem_phase = -8192 + 32768;  // the first step lands on 32768: sin 0 (a full period)
  v.trem_sweep_inc = 32768;
  advance_tremolo(engine, 0);  // half depth 16320 at sin ~ 0
  EXPECT_EQ(v.trem_sweep_acc, 32768);
  EXPECT_FLOAT_EQ(v.trem_gain, 0.87548828125f);
  v.trem_phase = 0;  // next lands on 8192: sin 1
  advance_tremolo(engine, 0);  // the sweep ends: full depth
  EXPECT_EQ(v.trem_sweep_inc, 0);
  EXPECT_EQ(v.trem_gain, 0.501953125f);
}

// ---- Envelopes ----

// A held voice on a sample with an envelope, launched the way a note-on does.
struct EnvelopeVoice {
  HandSample* hand;
  VoiceState* v;
};

EnvelopeVoice envelope_voice(EngineState& engine, const int32_t (&levels)[6], const int32_t (&steps)[6]) {
  HandSample* hand = constant_sample(1, PSM_LOOP | PSM_ENVELOPE);
  for (int s = 0; s < ENVELOPE_STAGES; s++) {
    hand->sample.env_level[s] = levels[s];
    hand->sample.env_step[s] = steps[s];
  }
  VoiceState& v = start_voice(engine, 0, hand->sample, FRAC_ONE);
  v.env_stage = 0;
  v.env_now = 0;
  v.tick_countdown = 0;
  EXPECT_EQ(enter_next_stage(engine, 0), 0);
  refresh_levels(engine, 0);
  return {hand, &v};
}

std::vector<int> ticks_until_rest(EngineState& engine, int voice, int limit) {
  std::vector<int> levels;
  while (engine.voices[voice].env_delta != 0 && engine.voices[voice].state != VS_IDLE &&
         limit-- > 0) {
    control_tick(engine, voice);
    levels.push_back(engine.voices[voice].env_now >> 22);
  }
  return levels;
}

TEST_F(Mixer, EnvelopeRunsItsStagesAndSkipsEmptyOnes) {
  // Attack to 200, a stage with nothing to do, decay to the sustain level 100;
  // on release: another empty stage, then 50 and 0.
  EnvelopeVoice e = envelope_voice(engine, {env(200), env(200), env(100), env(100), env(50), env(0)},
                                   {env(50), env(1), env(30), env(1), env(20), env(25)});
  VoiceState& v = *e.v;
  EXPECT_EQ(v.env_goal, env(200));
  EXPECT_EQ(v.env_stage, 1);
  EXPECT_EQ(ticks_until_rest(engine, 0, 100), (std::vector<int>{50, 100, 150, 200, 170, 140, 110, 100}));
  EXPECT_EQ(v.env_stage, 3);  // holding at the sustain level
  EXPECT_EQ(v.env_delta, 0);

  // Release from the sustain level: stage 3 has nothing to do, stage 4 starts at once.
  v.state = VS_RELEASED;
  v.env_stage = 3;
  EXPECT_EQ(enter_next_stage(engine, 0), 0);
  EXPECT_EQ(v.env_now, env(100));
  EXPECT_EQ(v.env_delta, -env(20));
  EXPECT_EQ(ticks_until_rest(engine, 0, 100), (std::vector<int>{80, 60, 50, 25, 0}));
  EXPECT_EQ(v.state, VS_IDLE);
  EXPECT_EQ(show_notes(0), 1);
}

TEST_F(Mixer, ReleaseWithNothingLeftFreesTheVoice) {
  EnvelopeVoice e = envelope_voice(engine, {env(10), env(10), env(10), env(10), env(10), env(10)},
                                   {env(10), env(1), env(1), env(1), env(1), env(1)});
  VoiceState& v = *e.v;
  EXPECT_EQ(ticks_until_rest(engine, 0, 10), (std::vector<int>{10}));
  EXPECT_EQ(v.env_stage, 3);
  v.state = VS_RELEASED;
  EXPECT_EQ(enter_next_stage(engine, 0), 1);
  EXPECT_EQ(v.state, VS_IDLE);
  EXPECT_EQ(show_notes(0), 1);
}

TEST_F(Mixer, FastStageStopsAtItsGoalInsteadOfWrapping) {
  // Rate byte 63 steps are near 1.45e9: from 250 << 22 the sum passes 2^31.
  EnvelopeVoice e = envelope_voice(engine, {env(250), env(255), env(0), env(0), env(0), env(0)},
                                   {env(250), 1450000000, 1450000000, 1, 1, 1});
  VoiceState& v = *e.v;
  EXPECT_EQ(ticks_until_rest(engine, 0, 10), (std::vector<int>{250, 255, 0}));
  EXPECT_EQ(v.env_stage, 3);
}

TEST_F(Mixer, HeldVoiceCarriesItsCountdownIntoTheRelease) {
  settings.control_ratio = 7;
  // Sustain (254) at the first tick; the release falls by 100 per tick to 0.
  EnvelopeVoice e = envelope_voice(engine, {env(254), env(254), env(254), env(0), env(0), env(0)},
                                   {env(254), 1, 1, env(100), 1, 1});
  VoiceState& v = *e.v;
  auto level = [](int offset) { return int32_t(level_curve[offset >> 1] * 4096.0f); };
  std::vector<int32_t> buffer(2 * 33, 0);
  // The call that reaches the sustain level is a changing call to its end,
  // which comes 3 samples into the period: 4 are left.
  add_voice_to_buffer(engine, buffer.data(), 0, 3);
  EXPECT_EQ(v.env_delta, 0);
  EXPECT_EQ(v.tick_countdown, 4);
  // At rest, the next call is static and leaves the countdown alone.
  add_voice_to_buffer(engine, buffer.data() + 2 * 3, 0, 30);
  EXPECT_EQ(v.tick_countdown, 4);
  for (int k = 0; k < 33; k++) EXPECT_EQ(buffer[2 * k], level(254)) << k;

  // The first release step comes when the 4 samples run out, not at once; the
  // tick that reaches 0 (with nothing left in stages 4 and 5) frees the voice.
  release_voice(engine, 0);
  const int shown_at_release = show_notes(0);
  std::vector<int32_t> release(2 * 30, 0);
  add_voice_to_buffer(engine, release.data(), 0, 30);
  for (int k = 0; k < 30; k++) {
    const int32_t expected = k < 4 ? level(254) : k < 11 ? level(154) : k < 18 ? level(54) : 0;
    EXPECT_EQ(release[2 * k], expected) << k;
    EXPECT_EQ(release[2 * k + 1], expected) << k;
  }
  EXPECT_EQ(v.state, VS_IDLE);
  EXPECT_EQ(show_notes(0), shown_at_release + 1);
}

TEST_F(Mixer, VoiceAtRestTakesNoControlTicks) {
  // Held at its sustain level since the start of the call: a gain change that
  // has not been refreshed stays unheard, as no control tick runs.
  EnvelopeVoice e = envelope_voice(engine, {env(40), env(40), env(40), env(0), env(0), env(0)},
                                   {env(40), 1, 1, env(1), 1, 1});
  VoiceState& v = *e.v;
  ASSERT_EQ(ticks_until_rest(engine, 0, 5), (std::vector<int>{40}));
  const int32_t held_level = v.level_left;
  v.tick_countdown = 5;
  v.gain_left = 0.5f;
  std::vector<int32_t> buffer(2 * 100, 0);
  add_voice_to_buffer(engine, buffer.data(), 0, 100);
  EXPECT_EQ(v.tick_countdown, 5);
  EXPECT_EQ(v.level_left, held_level);
  for (int k = 0; k < 100; k++) EXPECT_EQ(buffer[2 * k], held_level) << k;
}

TEST_F(Mixer, LevelsChangeOncePerControlPeriod) {
  for (int ratio : {1, 5}) {
    SCOPED_TRACE(ratio);
    settings.control_ratio = ratio;
    // Rises by 2 offset units (level_curve index +1) per tick from 0.
    EnvelopeVoice e = envelope_voice(engine, {env(254), 0, 0, 0, 0, 0}, {env(2), 1, 1, 1, 1, 1});
    std::vector<int32_t> buffer(2 * 12, 0);
    add_voice_to_buffer(engine, buffer.data(), 0, 12);
    for (int k = 0; k < 12; k++) {
      int ticks = k / ratio + 1;
      EXPECT_EQ(buffer[2 * k], int32_t(level_curve[ticks] * 4096.0f)) << k;
    }
    EXPECT_EQ(e.v->tick_countdown, (ratio - 12 % ratio) % ratio);
  }
}

TEST_F(Mixer, EnvelopeEndStopsTheMixingAtOnce) {
  settings.control_ratio = 2;
  EnvelopeVoice e = envelope_voice(engine, {env(100), 0, 0, 0, 0, 0}, {env(100), env(100), 1, 1, 1, 1});
  e.v->state = VS_RELEASED;  // so the decay to 0 and the end follow the attack
  std::vector<int32_t> buffer(2 * 10, 0);
  add_voice_to_buffer(engine, buffer.data(), 0, 10);
  // Tick at 0 reaches 100; tick at 2 reaches 0, skips 2..5 (already 0) and ends.
  const int32_t at_100 = int32_t(level_curve[50] * 4096.0f);
  EXPECT_EQ(buffer[0], at_100);
  EXPECT_EQ(buffer[2], at_100);
  for (int k = 2; k < 10; k++) EXPECT_EQ(buffer[2 * k], 0) << k;
  EXPECT_EQ(e.v->state, VS_IDLE);
  EXPECT_EQ(show_notes(0), 1);
}

TEST_F(Mixer, VoiceEndingInTheResamplerAddsOnlyItsSamples) {
  HandSample short_one(std::vector<int16_t>(5, 2));
  VoiceState& v = start_voice(0, short_one.sample, FRAC_ONE);
  v.level_left = 10;
  std::vector<int32_t> buffer(2 * 8, 0);
  add_voice_to_buffer(engine, buffer.data(), 0, 8);
  EXPECT_EQ(buffer, (std::vector<int32_t>{20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(v.state, VS_IDLE);
}

// ---- Fade-out of cut voices ----

TEST_F(Mixer, CutSpreadVoiceFadesEachLevelByItsOwnStep) {
  HandSample* one = constant_sample(1);
  VoiceState& v = start_voice(0, one->sample, FRAC_ONE, VS_DYING);
  v.pan_mode = PAN_SPREAD;
  v.level_left = 8000;
  v.level_right = 5;
  std::vector<int32_t> buffer(2 * 30, 0);
  add_voice_to_buffer(engine, buffer.data(), 0, 2048);
  for (int k = 0; k < 30; k++) {
    EXPECT_EQ(buffer[2 * k], k < 20 ? 8000 - 400 * (k + 1) : 0) << k;
    EXPECT_EQ(buffer[2 * k + 1], k < 5 ? 5 - (k + 1) : 0) << k;
  }
  EXPECT_EQ(v.state, VS_IDLE);
  EXPECT_EQ(show_notes(0), 0);  // the cut itself was shown
  EXPECT_EQ(v.pos, at(20));     // no more than 20 samples were taken
}

TEST_F(Mixer, QuietCutVoiceStopsAddingOnceSilent) {
  struct Case {
    const char* name;
    int32_t pan_mode;
    bool mono;
    int offset, stride;
  };
  const Case cases[] = {{"centre", PAN_CENTRE, false, 0, 2}, {"left", PAN_LEFT, false, 0, 2},
                        {"right", PAN_RIGHT, false, 1, 2},   {"mono", PAN_SPREAD, true, 0, 1}};
  HandSample* seven = constant_sample(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output.current_output->format = c.mono ? DEFAULT_FORMAT | FMT_MONO : DEFAULT_FORMAT;
    VoiceState& v = start_voice(0, seven->sample, FRAC_ONE, VS_DYING);
    v.pan_mode = c.pan_mode;
    v.level_left = 10;
    v.level_right = 3000;  // not in use outside PAN_SPREAD
    std::vector<int32_t> buffer(2 * 24, 0);
    add_voice_to_buffer(engine, buffer.data(), 0, 24);
    std::vector<int32_t> expected(2 * 24, 0);
    for (int k = 0; k < 9; k++) {
      expected[c.stride * k + c.offset] = 7 * (9 - k);
      if (c.pan_mode == PAN_CENTRE) expected[c.stride * k + 1] = 7 * (9 - k);
    }
    EXPECT_EQ(buffer, expected);
  }
}

TEST_F(Mixer, FadeOverNoSamplesAddsNothing) {
  HandSample* one = constant_sample(1);
  VoiceState& v = start_voice(0, one->sample, FRAC_ONE, VS_DYING);
  int32_t buffer[2] = {3, 4};
  fade_out_voice(engine, engine.interp_buffer, buffer, 0, 0);
  EXPECT_EQ(buffer[0], 3);
  EXPECT_EQ(buffer[1], 4);
  EXPECT_EQ(v.level_left, 4096);
}

// ---- Split invariance ----

// Rendering in one call or in two gives the same samples and the same voice,
// except that a voice whose envelope comes to rest inside a call carries a
// countdown that depends on where that call ended (its samples still agree, as
// long as no release follows).
struct SplitVoice {
  const char* name;
  uint8_t modes;
  bool tremolo, vibrato;
  int32_t step;
  int32_t pan_mode;
  uint8_t state;
  bool settles;  // the envelope reaches its sustain level during the render
  bool at_rest;  // brought to its sustain level before the render
};

void set_up_split_voice(EngineState& engine, const SplitVoice& c, HandSample& hand) {
  hand.sample.mode_bits = c.modes;
  const int32_t levels[6] = {env(250), env(200), env(120), env(60), env(20), env(0)};
  const int32_t steps[6] = {env(9), env(3), env(2), env(1), env(2), env(3)};
  for (int s = 0; s < ENVELOPE_STAGES; s++) {
    hand.sample.env_level[s] = levels[s];
    hand.sample.env_step[s] = steps[s];
  }
  hand.sample.trem_depth = 200;
  hand.sample.vib_depth = 40;
  VoiceState& v = start_voice(engine, 0, hand.sample, c.step, c.state);
  v.pan_mode = c.pan_mode;
  v.gain_left = 0.7f;
  v.gain_right = 1.3f;
  if (c.tremolo) {
    v.trem_phase_inc = 300;
    v.trem_sweep_inc = 900;
  }
  if (c.vibrato) {
    v.vib_period = 37;
    v.vib_sweep_inc = 2000;
  }
  if (c.modes & PSM_ENVELOPE) enter_next_stage(engine, 0);
  refresh_levels(engine, 0);
  while (c.at_rest && v.env_delta != 0) control_tick(engine, 0);
}

// Renders frames in calls of at most BLOCK_FRAMES, the first of `first` frames.
std::vector<int32_t> render_in_calls(EngineState& engine, int32_t frames, int32_t first) {
  std::vector<int32_t> buffer(2 * frames, 0);
  int32_t done = 0;
  int32_t next = first;
  while (done < frames && engine.voices[0].state != VS_IDLE) {
    int32_t n = std::min({next, frames - done, int32_t(BLOCK_FRAMES)});
    add_voice_to_buffer(engine, buffer.data() + 2 * done, 0, n);
    done += n;
    next = BLOCK_FRAMES;
  }
  return buffer;
}

TEST_F(Mixer, SplitCallsMixTheSame) {
  settings.control_ratio = 7;
  std::vector<int16_t> wave(3000);
  for (int i = 0; i < 3000; i++) wave[i] = int16_t(20000 * std::sin(i * 0.05) + (i % 7) * 100);
  const SplitVoice cases[] = {
      {"envelope to sustain", PSM_LOOP | PSM_ENVELOPE, false, false, 5000, PAN_SPREAD, VS_HELD,
       true, false},
      {"already at sustain", PSM_LOOP | PSM_ENVELOPE, false, true, 5000, PAN_SPREAD, VS_HELD,
       false, true},
      {"no envelope or tremolo", PSM_LOOP, false, true, 5500, PAN_CENTRE, VS_HELD, false, false},
      {"envelope, tremolo, vibrato", PSM_LOOP | PSM_ENVELOPE, true, true, 4000, PAN_SPREAD, VS_HELD,
       false, false},
      {"released envelope ends", PSM_LOOP | PSM_ENVELOPE, false, false, 4500, PAN_CENTRE,
       VS_RELEASED, false, false},
      {"ping-pong with tremolo", PSM_LOOP | PSM_BIDIR, true, false, 7000, PAN_LEFT, VS_HELD, false,
       false},
      {"one-shot ends", 0, true, true, 6000, PAN_RIGHT, VS_HELD, false, false},
  };
  const int32_t splits[] = {1, 2, 6, 7, 8, 2047, 2048, 2049};
  const int32_t frames = 2 * BLOCK_FRAMES + 100;
  for (const SplitVoice& c : cases) {
    SCOPED_TRACE(c.name);
    HandSample hand(wave, 0, at(1000.25), at(2600.5));
    set_up_split_voice(engine, c, hand);
    const VoiceState start = engine.voices[0];
    std::vector<int32_t> whole = render_in_calls(engine, frames, BLOCK_FRAMES);
    const VoiceState after = engine.voices[0];
    for (int32_t k : splits) {
      engine.voices[0] = start;
      ASSERT_EQ(render_in_calls(engine, frames, k), whole) << "first call " << k;
      EXPECT_EQ(engine.voices[0].state, after.state);
      EXPECT_EQ(engine.voices[0].env_now, after.env_now);
      EXPECT_EQ(engine.voices[0].level_left, after.level_left);
      EXPECT_EQ(engine.voices[0].trem_phase, after.trem_phase);
      if (after.state != VS_IDLE) {
        EXPECT_EQ(engine.voices[0].pos, after.pos);
        if (!c.settles) {
          EXPECT_EQ(engine.voices[0].tick_countdown, after.tick_countdown);
        }
      }
    }
  }
}

}  // namespace
