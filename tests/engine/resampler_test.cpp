// Resampler: interpolation, one-shot ends, forward and ping-pong loops, loop
// leaving, pre-resampled data, degenerate loops and steps, vibrato, and a
// comparison with a naive per-sample reference over random cases.
#include <algorithm>
#include <cmath>
#include <random>

#include "engine/naive_voice.h"
#include "engine/resampler_fixture.h"
#include "instruments/instruments.h"

namespace {

using namespace hand_voice;

using Resampler = HandVoiceTest;

// Outputs of a ramp of slope 16 as positions in 1/16 sample.
std::vector<int16_t> positions(std::initializer_list<double> samples) {
  std::vector<int16_t> out;
  for (double s : samples) out.push_back(int16_t(s * 16));
  return out;
}

TEST_F(Resampler, InterpolationRoundsTowardMinusInfinity) {
  // Between 0 and -3 at a half: -1.5 becomes -2; between 0 and 3 it becomes 1.
  HandSample down({0, -3, 0, 3});
  start_voice(0, down.sample, 2048);
  EXPECT_EQ(fetch(0, 6), (std::vector<int16_t>{0, -2, -3, -2, 0, 1}));
}

TEST_F(Resampler, StepOf4096CopiesTheData) {
  std::vector<int16_t> data = {5, -7, 32767, -32768, 12, 0, 99};
  HandSample one_shot(data);
  VoiceState& v = start_voice(0, one_shot.sample, FRAC_ONE);
  // N + 1 positions 0..N are interpolated; N samples are handed on.
  EXPECT_EQ(fetch(0, 2048), data);
  EXPECT_EQ(v.state, VS_IDLE);
  EXPECT_EQ(v.pos, at(8));
  EXPECT_EQ(show_notes(0), 1);
}

TEST_F(Resampler, OneShotEndsOnlyOncePastDataEnd) {
  // A call that stops exactly on data_end leaves that position to the next one,
  // so splitting the calls does not lose a sample.
  HandSample one_shot(ramp(6));
  VoiceState& v = start_voice(0, one_shot.sample, FRAC_ONE);
  EXPECT_EQ(fetch(0, 6), ramp(6));
  EXPECT_EQ(v.state, VS_HELD);
  EXPECT_EQ(v.pos, at(6));
  EXPECT_TRUE(fetch(0, 10).empty());
  EXPECT_EQ(v.state, VS_IDLE);
  EXPECT_EQ(show_notes(0), 1);
}

TEST_F(Resampler, OneShotDropsTheLastPositionProduced) {
  // Step 1.5 over 4 samples: positions 0, 1.5 and 3 are produced, then the
  // position passes data_end and 3 is not handed on.
  HandSample one_shot(ramp(4));
  start_voice(0, one_shot.sample, at(1.5));
  EXPECT_EQ(fetch(0, 100), positions({0, 1.5}));
}

TEST_F(Resampler, ForwardLoopWrapsByTheLoopLength) {
  HandSample looped(ramp(40), PSM_LOOP, at(10), at(20));
  VoiceState& v = start_voice(0, looped.sample, at(3.5));
  EXPECT_EQ(fetch(0, 12), positions({0, 3.5, 7, 10.5, 14, 17.5, 11, 14.5, 18, 11.5, 15, 18.5}));
  EXPECT_EQ(v.pos, at(22));  // past the end: the next call wraps first
  EXPECT_EQ(fetch(0, 2), positions({12, 15.5}));
}

TEST_F(Resampler, ForwardLoopPlaysThePositionOnLoopEnd) {
  HandSample looped(ramp(40), PSM_LOOP, at(10), at(20));
  start_voice(0, looped.sample, at(5));
  EXPECT_EQ(fetch(0, 7), positions({0, 5, 10, 15, 20, 15, 20}));
  // Also when a call stops on it.
  start_voice(1, looped.sample, at(5));
  EXPECT_EQ(fetch(1, 4), positions({0, 5, 10, 15}));
  EXPECT_EQ(engine.voices[1].pos, at(20));
  EXPECT_EQ(fetch(1, 3), positions({20, 15, 20}));
}

TEST_F(Resampler, PingPongReflectsAtBothEnds) {
  HandSample looped(ramp(40), PSM_LOOP | PSM_BIDIR, at(10), at(20));
  VoiceState& v = start_voice(0, looped.sample, at(3));
  // Lead-in 0..9, then 21 passes loop_to by 1 and comes back as 19, 7 passes
  // loop_from by 3 and comes back as 13.
  EXPECT_EQ(fetch(0, 11), positions({0, 3, 6, 9, 12, 15, 18, 19, 16, 13, 10}));
  EXPECT_EQ(v.step, at(3));
  EXPECT_EQ(v.pos, at(13));  // already reflected
  EXPECT_EQ(fetch(0, 4), positions({13, 16, 19, 18}));
  EXPECT_EQ(v.step, -at(3));  // the direction carries to the next call
  EXPECT_EQ(v.pos, at(15));
  EXPECT_EQ(fetch(0, 3), positions({15, 12, 11}));
}

TEST_F(Resampler, ReleasedLoopWithoutEnvelopePlaysToTheEnd) {
  HandSample looped(ramp(30), PSM_LOOP, at(10), at(20));
  VoiceState& v = start_voice(0, looped.sample, at(5), VS_RELEASED);
  EXPECT_EQ(fetch(0, 100), positions({0, 5, 10, 15, 20, 25}));
  EXPECT_EQ(v.state, VS_IDLE);

  // With an envelope the loop goes on after the release.
  HandSample enveloped(ramp(30), PSM_LOOP | PSM_ENVELOPE, at(10), at(20));
  start_voice(1, enveloped.sample, at(5), VS_RELEASED);
  EXPECT_EQ(fetch(1, 8), positions({0, 5, 10, 15, 20, 15, 20, 15}));
  EXPECT_EQ(engine.voices[1].state, VS_RELEASED);

  // A ping-pong voice released while running backwards leaves forwards.
  HandSample bidir(ramp(30), PSM_LOOP | PSM_BIDIR, at(10), at(20));
  VoiceState& b = start_voice(2, bidir.sample, -at(4), VS_RELEASED);
  b.pos = at(18);
  EXPECT_EQ(fetch(2, 100), positions({18, 22, 26}));
}

TEST_F(Resampler, PreResampledDataIsHandedOnDirectly) {
  HandSample fixed(ramp(10));
  fixed.sample.recorded_rate = 0;
  VoiceState& v = start_voice(0, fixed.sample, 12345);
  v.pos = at(2);
  int32_t count = 5;
  const int16_t* samples = fetch_voice_samples(engine, 0, &count);
  EXPECT_EQ(samples, fixed.sample.pcm + 2);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(v.pos, at(7));
  EXPECT_EQ(v.state, VS_HELD);
  count = 3;  // exactly what is left
  samples = fetch_voice_samples(engine, 0, &count);
  EXPECT_EQ(samples, fixed.sample.pcm + 7);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(v.state, VS_IDLE);
  EXPECT_EQ(show_notes(0), 1);
}

// Degenerate loops and steps must neither hang nor read outside the data.
TEST_F(Resampler, LoopShorterThanTheStepKeepsThePositionInside) {
  struct Case {
    uint8_t modes;
    int32_t from, to, step;
  };
  const Case cases[] = {
      {PSM_LOOP, at(10), at(10.25), at(1)},
      {PSM_LOOP, at(10), at(10.25), at(7.3)},
      {PSM_LOOP, at(10), at(10) + 1, at(3)},
      {PSM_LOOP | PSM_BIDIR, at(10), at(10.5), at(3)},
      {PSM_LOOP | PSM_BIDIR, at(10), at(10) + 1, at(1000)},
      {PSM_LOOP | PSM_BIDIR, at(10), at(11), at(2)},  // lands exactly on the ends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "modes " << int(c.modes) << " loop " << c.from << ".."
                                    << c.to << " step " << c.step);
    HandSample looped(ramp(20), c.modes, c.from, c.to);
    VoiceState& v = start_voice(0, looped.sample, c.step);
    v.pos = at(10);
    for (int call = 0; call < 3; call++) {
      std::vector<int16_t> out = fetch(0, 2048);
      ASSERT_EQ(out.size(), 2048u);
      for (int16_t x : out) {
        ASSERT_GE(x, c.from >> 8);
        ASSERT_LE(x, c.to >> 8);
      }
      // A forward loop may stop past its end: the next call wraps first.
      EXPECT_GE(v.pos, c.from);
      EXPECT_LE(v.pos, c.modes & PSM_BIDIR ? c.to : c.to + c.step);
    }
  }
}

TEST_F(Resampler, LoopOfNoLengthPlaysThrough) {
  for (uint8_t modes : {uint8_t(PSM_LOOP), uint8_t(PSM_LOOP | PSM_BIDIR)}) {
    HandSample looped(ramp(8), modes | PSM_ENVELOPE, at(5), at(5));
    VoiceState& v = start_voice(0, looped.sample, FRAC_ONE);
    EXPECT_EQ(fetch(0, 100), ramp(8));
    EXPECT_EQ(v.state, VS_IDLE);
  }
}

TEST_F(Resampler, LoopPastTheDataEndIsCut) {
  HandSample looped(ramp(8), PSM_LOOP, at(4), at(50));
  start_voice(0, looped.sample, FRAC_ONE);
  // Position 8 is data_end: it interpolates the guard zeros.
  EXPECT_EQ(fetch(0, 14),
            (std::vector<int16_t>{0, 16, 32, 48, 64, 80, 96, 112, 0, 80, 96, 112, 0, 80}));
}

TEST_F(Resampler, StepZeroHoldsThePosition) {
  HandSample plain(ramp(8));
  HandSample forward(ramp(8), PSM_LOOP, at(2), at(6));
  HandSample bidir(ramp(8), PSM_LOOP | PSM_BIDIR, at(2), at(6));
  for (const HandSample* s : {&plain, &forward, &bidir}) {
    VoiceState& v = start_voice(0, s->sample, 0);
    v.pos = at(3.5);
    EXPECT_EQ(fetch(0, 2048), std::vector<int16_t>(2048, int16_t(3.5 * 16)));
    EXPECT_EQ(v.pos, at(3.5));
    EXPECT_EQ(v.state, VS_HELD);
  }
  // At the very end of a one-shot, nothing is left to play.
  VoiceState& v = start_voice(0, plain.sample, 0);
  v.pos = at(8);
  EXPECT_TRUE(fetch(0, 100).empty());
  EXPECT_EQ(v.state, VS_IDLE);
}

TEST_F(Resampler, EmptySampleEndsAtOnce) {
  HandSample empty({});
  VoiceState& v = start_voice(0, empty.sample, FRAC_ONE);
  EXPECT_TRUE(fetch(0, 100).empty());
  EXPECT_EQ(v.state, VS_IDLE);
}

// ---- Vibrato ----

// A voice with vibrato whose unmodulated step is exactly 4096 (the sample is
// recorded at the output rate and played at its root frequency).
VoiceState& vibrato_voice(EngineState& engine, int voice, HandSample& hand, int32_t period, uint8_t depth) {
  hand.sample.vib_depth = depth;
  VoiceState& v = start_voice(engine, voice, hand.sample, FRAC_ONE);
  v.vib_period = period;
  return v;
}

TEST_F(Resampler, VibratoSlotsPairThePhases) {
  const std::pair<int, int> pairs[] = {{15, 16}, {0, 31}, {32, 63}, {47, 48}, {1, 30}, {33, 62}};
  for (auto [a, b] : pairs) EXPECT_EQ(vibrato_slot(a), vibrato_slot(b)) << a << " " << b;
  EXPECT_EQ(vibrato_slot(15), 0);
  EXPECT_EQ(vibrato_slot(0), 15);
  EXPECT_EQ(vibrato_slot(32), 16);
  EXPECT_EQ(vibrato_slot(47), 31);
  int uses[VIB_CACHE_SLOTS] = {};
  for (int phase = 0; phase < 64; phase++) {
    int slot = vibrato_slot(phase);
    ASSERT_GE(slot, 0);
    ASSERT_LT(slot, VIB_CACHE_SLOTS);
    uses[slot]++;
  }
  for (int n : uses) EXPECT_EQ(n, 2);
}

TEST_F(Resampler, VibratoStepsAtTheSineExtremes) {
  HandSample hand(ramp(10));
  VoiceState& v = vibrato_voice(engine, 0, hand, 10, 64);  // 64/64 semitone: depth 8192
  struct Case {
    int phase_before;
    int negate;
    int32_t step;
  };
  // sin is just below 1 at phase 16: offset 8191, factor 2^(255/3072).
  const Case cases[] = {{0, 0, 4119}, {15, 0, 4338}, {47, 0, 3866}, {47, 1, -3866}};
  for (const Case& c : cases) {
    forget_vibrato_steps(v);
    v.vib_phase = c.phase_before;
    EXPECT_EQ(next_vibrato_step(engine, 0, c.negate), c.step) << "phase " << c.phase_before + 1;
    EXPECT_EQ(v.vib_phase, c.phase_before + 1);
  }
}

TEST_F(Resampler, VibratoSineTableHoldsTheLibrarySine) {
  volatile double angle = 0.0061359232421875;  // read at run time: no folding by the compiler
  for (int phase = 0; phase < 64; phase++)
    ASSERT_EQ(vibrato_sine(phase), std::sin(phase * 16 * angle)) << "phase " << phase;
}

TEST_F(Resampler, VibratoPhaseRunsThrough63) {
  HandSample hand(ramp(10));
  VoiceState& v = vibrato_voice(engine, 0, hand, 10, 8);
  v.vib_phase = 62;
  std::vector<int> phases;
  for (int i = 0; i < 4; i++) {
    next_vibrato_step(engine, 0, 0);
    phases.push_back(v.vib_phase);
  }
  EXPECT_EQ(phases, (std::vector<int>{63, 0, 1, 2}));
}

TEST_F(Resampler, VibratoSweepDeepensThenCaches) {
  HandSample hand(ramp(10));
  VoiceState& v = vibrato_voice(engine, 0, hand, 10, 64);
  v.vib_sweep_inc = 16384;
  // Always at phase 16 (sin ~ 1), so the step shows the depth: the k-th step has
  // depth 8192 k / 4 until the accumulator passes 65535.
  const int32_t expected[] = {4154, 4215, 4276, 4338, 4338};
  const int32_t accumulators[] = {16384, 32768, 49152, 65536, 65536};
  for (int k = 0; k < 5; k++) {
    v.vib_phase = 15;
    EXPECT_EQ(next_vibrato_step(engine, 0, 0), expected[k]) << "step " << k + 1;
    EXPECT_EQ(v.vib_sweep_acc, accumulators[k]);
    // Nothing is cached while sweeping; from the step that ends the sweep on, steps are.
    EXPECT_EQ(v.vib_step_cache[0], k < 3 ? 0 : 4338);
  }
  EXPECT_EQ(v.vib_sweep_inc, 0);
}

TEST_F(Resampler, VibratoCacheSlotServesBothPhases) {
  HandSample hand(ramp(10));
  VoiceState& v = vibrato_voice(engine, 0, hand, 10, 64);
  v.vib_phase = 14;
  int32_t first = next_vibrato_step(engine, 0, 0);  // phase 15 fills slot 0
  EXPECT_EQ(v.vib_step_cache[0], first);
  v.play_freq *= 2;  // the cache is not emptied here, so phase 16 reuses slot 0
  EXPECT_EQ(next_vibrato_step(engine, 0, 1), -first);
  // Emptied (as a pitch change does), the slot is computed afresh.
  forget_vibrato_steps(v);
  v.vib_phase = 14;
  EXPECT_EQ(next_vibrato_step(engine, 0, 0), 2 * first + 1);  // 8676 = trunc(8192 x factor)
}

TEST_F(Resampler, FreshVibratoVoiceTakesItsStepFirst) {
  HandSample looped(ramp(100), PSM_LOOP, at(10), at(90));
  VoiceState& v = vibrato_voice(engine, 0, looped, 10, 64);
  fetch(0, 1);
  EXPECT_EQ(v.vib_phase, 1);
  EXPECT_EQ(v.step, 4119);
  EXPECT_EQ(v.pos, 4119);
  EXPECT_EQ(v.vib_countdown, 9);
}

TEST_F(Resampler, VibratoRenewalPeriods) {
  // The one-shot form renews every period + 1 samples, the looped forms every
  // period samples; each renewal advances the phase by one.
  HandSample plain(ramp(1000));
  HandSample forward(ramp(1000), PSM_LOOP, at(10), at(900));
  HandSample bidir(ramp(1000), PSM_LOOP | PSM_BIDIR, at(10), at(900));
  vibrato_voice(engine, 0, plain, 9, 2);
  vibrato_voice(engine, 1, forward, 9, 2);
  vibrato_voice(engine, 2, bidir, 9, 2);
  for (int voice = 0; voice < 3; voice++) fetch(voice, 100);
  EXPECT_EQ(engine.voices[0].vib_phase, 10);  // renewed before samples 0, 10, ..., 90
  EXPECT_EQ(engine.voices[1].vib_phase, 12);  // before samples 0, 9, ..., 99
  EXPECT_EQ(engine.voices[2].vib_phase, 12);
}

TEST_F(Resampler, MatchesTheNaiveReference) {
  std::mt19937 random(20240501);
  for (int trial = 0; trial < 3000; trial++) {
    RandomCase c = make_random_case(engine, random);
    engine.voices[1] = engine.voices[0];
    const VoiceState& v = engine.voices[0];
    SCOPED_TRACE(testing::Message()
                 << "trial " << trial << ": modes " << int(c.hand->sample.mode_bits) << " data_end "
                 << c.hand->sample.data_end << " loop " << c.hand->sample.loop_from << ".."
                 << c.hand->sample.loop_to << " step " << v.step << " pos " << v.pos
                 << " vibrato period " << v.vib_period << " state " << int(v.state));
    for (size_t call = 0; call < c.counts.size() && v.state != VS_IDLE; call++) {
      std::vector<int16_t> fast = fetch(0, c.counts[call]);
      std::vector<int16_t> naive = Naive(engine, 1).fetch(c.counts[call]);
      ASSERT_EQ(fast, naive) << "call " << call << " count " << c.counts[call];
      ASSERT_EQ(engine.voices[0].state, engine.voices[1].state) << "call " << call;
      ASSERT_EQ(engine.voices[0].pos, engine.voices[1].pos)
          << "call " << call << " count " << c.counts[call];
      ASSERT_EQ(engine.voices[0].step, engine.voices[1].step)
          << "call " << call << " count " << c.counts[call];
      ASSERT_EQ(engine.voices[0].vib_countdown, engine.voices[1].vib_countdown);
      ASSERT_EQ(engine.voices[0].vib_phase, engine.voices[1].vib_phase);
    }
  }
}

TEST_F(Resampler, SplitCallsGiveTheSameSamples) {
  std::mt19937 random(7);
  const int32_t splits[] = {1, 2, 3, 4, 5, 63, 64, 65, 2047, 2048};
  for (int trial = 0; trial < 400; trial++) {
    RandomCase c = make_random_case(engine, random);
    VoiceState start = engine.voices[0];
    std::vector<int16_t> whole = fetch(0, BLOCK_FRAMES);
    whole.resize(BLOCK_FRAMES, 0);
    VoiceState after = engine.voices[0];
    for (int32_t k : splits) {
      engine.voices[0] = start;
      std::vector<int16_t> parts = fetch(0, k);
      if (engine.voices[0].state != VS_IDLE) {
        std::vector<int16_t> rest = fetch(0, BLOCK_FRAMES - k);
        parts.insert(parts.end(), rest.begin(), rest.end());
      }
      parts.resize(BLOCK_FRAMES, 0);
      ASSERT_EQ(parts, whole) << "trial " << trial << " split " << k;
      ASSERT_EQ(engine.voices[0].state, after.state);
      if (after.state != VS_IDLE) {
        ASSERT_EQ(engine.voices[0].pos, after.pos);
      }
    }
  }
}

}  // namespace
