// One SoundFont voice with numbers: envelope levels at known times, pitch
// measured from the output, the low-pass filter's response, the pan law,
// sample offsets and loop modes; and voices rendered side by side in lanes
// against each rendered alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "engine/font_voice.h"
#include "tests/engine/font_kit.h"

using font_kit::FontBuilder;
using font_kit::GenList;
using font_kit::make_zone;

namespace {

constexpr int RATE = 44100;
constexpr double UNIT = 268435456.0 * FONT_GAIN;  // a full-scale voice, one side at gain 1

struct Rendered {
  std::vector<double> left, right;
  int ended_at = -1;  // frame where the voice ended, or -1
};

// Full velocity and volume: no attenuation from the default modulators.
FontSources loud_sources(int key) {
  FontSources s;
  font_sources_defaults(&s);
  s.key = key;
  s.velocity = 127;
  s.cc[7] = 127;
  return s;
}

// A font of one zone playing `pcm` (recorded at `rate`, root key 69) with the
// given instrument generators.
struct OneZone {
  FontBuilder b;
  FontVoice voice{};
  OneZone(std::vector<int16_t> pcm, const GenList& gens, uint32_t rate = RATE, int correction = 0,
          bool looped = true) {
    const uint32_t frames = uint32_t(pcm.size());
    int sample = b.add_sample(std::move(pcm), rate, 69, 0, looped ? frames : 0, SF_SAMPLE_MONO, 0,
                              correction);
    b.add_instrument_zone(make_zone(sample, gens));
    b.add_preset_zone(make_zone(0));
  }
  int start(const FontSources& s) {
    FontZonePair pairs[4];
    EXPECT_EQ(font_matching_zones(&b.font, b.preset(), s.key, s.velocity, pairs, 4), 1);
    return font_voice_start(&voice, &b.font, b.preset(), pairs[0], s, RATE);
  }
};

// How the voice is rendered: alone (font_voice_render), or in the lanes that
// voices side by side take (font_voices_render), as the engine renders it.
enum class Path { ALONE, IN_LANES };

// Renders in uneven slices (so state carried across calls is exercised);
// releases the voice at frame `release_at` when given.
Rendered render(FontVoice* v, int frames, int release_at = -1, Path path = Path::ALONE) {
  Rendered r;
  std::vector<float> out(size_t(frames) * 2, 0.0f);
  int done = 0;
  int slice = 37;
  while (done < frames) {
    int n = std::min({slice, frames - done, release_at > done ? release_at - done : frames});
    if (done == release_at) font_voice_release(v);
    bool ended = false;
    if (path == Path::ALONE)
      ended = font_voice_render(v, out.data() + 2 * done, n, false, 1.0f) != 0;
    else
      font_voices_render(&v, 1, out.data() + 2 * done, n, 1.0f, &ended);
    if (ended) {
      r.ended_at = done + n;
      break;
    }
    done += n;
    slice = slice == 37 ? 1000 : 37;
  }
  for (int k = 0; k < frames; k++) {
    r.left.push_back(out[size_t(2 * k)] / UNIT);
    r.right.push_back(out[size_t(2 * k + 1)] / UNIT);
  }
  return r;
}

double db(double x) { return 20.0 * std::log10(std::fabs(x)); }

// ---- Volume envelope ----

constexpr double DC = 0.5;                 // the DC sample's value
constexpr double CENTRE = 0.70710678;      // each side of a centred voice

struct EnvelopeCase {
  const char* name;
  GenList gens;
  int key;
  double seconds;      // when to look
  double expected_db;  // relative to full level
  double release_at;   // seconds, or < 0
};

// Attack 1 s, hold 0.5 s, decay 96 dB per second down to 48 dB, release 96 dB per second.
const GenList SHAPE = {{GEN_VOL_ENV_ATTACK, 0},  {GEN_VOL_ENV_HOLD, -1200}, {GEN_VOL_ENV_DECAY, 0},
                       {GEN_VOL_ENV_SUSTAIN, 480}, {GEN_VOL_ENV_RELEASE, 0}};

GenList with(GenList base, const GenList& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

const EnvelopeCase ENVELOPE_CASES[] = {
    {"AttackHalfway", SHAPE, 60, 0.5, db(0.5), -1},
    {"AttackQuarter", SHAPE, 60, 0.25, db(0.25), -1},
    {"Hold", SHAPE, 60, 1.3, 0.0, -1},
    {"DecayAQuarterIn", SHAPE, 60, 1.75, -24.0, -1},
    {"Sustain", SHAPE, 60, 2.5, -48.0, -1},
    {"ReleaseAQuarterIn", SHAPE, 60, 3.25, -72.0, 3.0},
    // 60 frames after 3 s is early in a steady control period, which the
    // release cuts at its half: the release runs from there.
    {"ReleaseEarlyInASteadyPeriod", SHAPE, 60, 3.25, -(48.0 + 96.0 * (3.25 - (3.0 + 60.0 / RATE))),
     3.0 + 60.0 / RATE},
    {"DelayShiftsAll", with(SHAPE, {{GEN_VOL_ENV_DELAY, -1200}}), 60, 1.0, db(0.5), -1},
    {"AttenuationCountsFourTenths", with(SHAPE, {{GEN_ATTENUATION, 150}}), 60, 1.3, -6.0, -1},
    {"KeyShortensDecay", with(SHAPE, {{GEN_KEY_TO_VOL_ENV_DECAY, 100}}), 72, 1.75, -48.0, -1},
    {"KeyLengthensHold", with(SHAPE, {{GEN_KEY_TO_VOL_ENV_HOLD, 100}}), 48, 1.9, 0.0, -1},
};

class VolumeEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(VolumeEnvelope, LevelAtKnownTime) {
  const EnvelopeCase& c = GetParam();
  OneZone z(std::vector<int16_t>(1000, 16384), with(c.gens, {{GEN_SAMPLE_MODES, 1}}));
  ASSERT_EQ(z.start(loud_sources(c.key)), 0);
  const int at = int(c.seconds * RATE);
  Rendered r = render(&z.voice, at + 1, c.release_at >= 0 ? int(c.release_at * RATE) : -1);
  ASSERT_EQ(r.ended_at, -1);
  const double level = r.left[size_t(at)] / (DC * CENTRE);
  EXPECT_NEAR(db(level), c.expected_db, 0.25) << "level " << level;
}

INSTANTIATE_TEST_SUITE_P(Cases, VolumeEnvelope, ::testing::ValuesIn(ENVELOPE_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(VolumeEnvelope, ReleaseEndsTheVoiceAt96dB) {
  OneZone z(std::vector<int16_t>(1000, 16384), with(SHAPE, {{GEN_SAMPLE_MODES, 1}}));
  ASSERT_EQ(z.start(loud_sources(60)), 0);
  Rendered r = render(&z.voice, 5 * RATE, 3 * RATE);
  // 48 dB left at 96 dB per second: half a second (render reports the end to its slice).
  EXPECT_GE(r.ended_at, int(3.5 * RATE));
  EXPECT_LE(r.ended_at, int(3.5 * RATE) + 1000 + FONT_CONTROL_FRAMES);
}

TEST(VolumeEnvelope, SilentSustainEndsTheVoiceAfterDecay) {
  OneZone z(std::vector<int16_t>(1000, 16384),
            {{GEN_SAMPLE_MODES, 1}, {GEN_VOL_ENV_DECAY, -1200}, {GEN_VOL_ENV_SUSTAIN, 1440}});
  ASSERT_EQ(z.start(loud_sources(60)), 0);
  Rendered r = render(&z.voice, RATE);
  EXPECT_GE(r.ended_at, RATE / 2);
  EXPECT_LE(r.ended_at, RATE / 2 + 1000 + FONT_CONTROL_FRAMES);
}

TEST(VolumeEnvelope, VelocityAttenuatesOnTheConcaveCurve) {
  OneZone z(std::vector<int16_t>(1000, 16384), {{GEN_SAMPLE_MODES, 1}});
  FontSources s = loud_sources(60);
  s.velocity = 64;
  ASSERT_EQ(z.start(s), 0);
  Rendered r = render(&z.voice, RATE / 10);
  // 960 cB x 0.12401 = 119 cB; the default velocity-to-cutoff modulator lowers
  // the cutoff, which leaves DC as it is.
  EXPECT_NEAR(db(r.left.back() / (DC * CENTRE)), -11.905, 0.1);
}

// ---- Pitch ----

// Frequency from the rising zero crossings of the left side after `skip` frames.
double measure_frequency(const std::vector<double>& x, int skip) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t k = size_t(skip) + 1; k < x.size(); k++) {
    if (x[k - 1] < 0.0 && x[k] >= 0.0) {
      double t = double(k - 1) + x[k - 1] / (x[k - 1] - x[k]);
      if (first < 0) first = t;
      last = t;
      crossings++;
    }
  }
  return crossings > 1 ? (crossings - 1) * double(RATE) / (last - first) : 0.0;
}

double cents_between(double f, double reference) { return 1200.0 * std::log2(f / reference); }

struct PitchCase {
  const char* name;
  GenList gens;
  int key;
  uint32_t sample_rate;
  int correction;
  int bend;
  double expected_hz;
};

const PitchCase PITCH_CASES[] = {
    {"RootKey", {}, 69, RATE, 0, 8192, 440.0},
    {"OctaveUp", {}, 81, RATE, 0, 8192, 880.0},
    {"FifthDown", {}, 62, RATE, 0, 8192, 440.0 * std::pow(2.0, -7.0 / 12.0)},
    {"CoarseTune", {{GEN_COARSE_TUNE, 1}}, 69, RATE, 0, 8192, 440.0 * std::pow(2.0, 1.0 / 12.0)},
    {"FineTune", {{GEN_FINE_TUNE, 50}}, 69, RATE, 0, 8192, 440.0 * std::pow(2.0, 50.0 / 1200.0)},
    {"SampleCorrection", {}, 69, RATE, -20, 8192, 440.0 * std::pow(2.0, -20.0 / 1200.0)},
    {"ScaleTuningHalf", {{GEN_SCALE_TUNING, 50}}, 81, RATE, 0, 8192, 440.0 * std::sqrt(2.0)},
    {"ScaleTuningZero", {{GEN_SCALE_TUNING, 0}}, 40, RATE, 0, 8192, 440.0},
    {"OverridingRootKey", {{GEN_OVERRIDING_ROOT_KEY, 57}}, 69, RATE, 0, 8192, 880.0},
    {"KeynumOverride", {{GEN_KEYNUM, 57}}, 69, RATE, 0, 8192, 220.0},
    {"SampleRateHalf", {}, 69, RATE / 2, 0, 8192, 220.0},
    {"BendUpTwoSemitones", {}, 69, RATE, 0, 16383, 440.0 * std::pow(2.0, 2.0 * 8191.0 / 8192.0 / 12.0)},
    {"BendDownTwoSemitones", {}, 69, RATE, 0, 0, 440.0 * std::pow(2.0, -2.0 / 12.0)},
};

class Pitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(Pitch, MeasuredWithinACent) {
  const PitchCase& c = GetParam();
  // 440 periods in 44100 frames: loops seamlessly; 440 Hz at 44100 Hz.
  const int frames = RATE;
  OneZone z(font_kit::sine(frames, 440), with(c.gens, {{GEN_SAMPLE_MODES, 1}}), c.sample_rate,
            c.correction);
  FontSources s = loud_sources(c.key);
  s.bend = c.bend;
  ASSERT_EQ(z.start(s), 0);
  Rendered r = render(&z.voice, RATE);
  const double measured = measure_frequency(r.left, RATE / 10);
  EXPECT_NEAR(cents_between(measured, c.expected_hz), 0.0, 1.0) << measured << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Cases, Pitch, ::testing::ValuesIn(PITCH_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Pitch, BendMovesASoundingVoice) {
  OneZone z(font_kit::sine(RATE, 440), {{GEN_SAMPLE_MODES, 1}});
  FontSources s = loud_sources(69);
  ASSERT_EQ(z.start(s), 0);
  render(&z.voice, RATE / 10);
  s.bend = 0;
  font_voice_update(&z.voice, s);
  Rendered r = render(&z.voice, RATE / 2);
  EXPECT_NEAR(cents_between(measure_frequency(r.left, 200), 440.0), -200.0, 1.0);
}

TEST(Pitch, VibratoLfoSwingsAroundThePitch) {
  // 100 cents of vibrato at 8.176 Hz (0 absolute cents).
  OneZone z(font_kit::sine(RATE, 440), {{GEN_SAMPLE_MODES, 1}, {GEN_VIB_LFO_TO_PITCH, 100}});
  ASSERT_EQ(z.start(loud_sources(69)), 0);
  Rendered r = render(&z.voice, RATE);
  // The LFO's first quarter period (30.6 ms) takes it to +100 cents: a short
  // window there is a semitone up; a whole number of periods averages out.
  std::vector<double> peak(r.left.begin() + 1100, r.left.begin() + 1600);
  EXPECT_NEAR(cents_between(measure_frequency(peak, 0), 440.0), 92.0, 6.0);
  const double whole = 8.17579891564;
  std::vector<double> periods(r.left.begin(), r.left.begin() + int(4 * RATE / whole));
  EXPECT_NEAR(cents_between(measure_frequency(periods, 0), 440.0), 0.0, 3.0);
}

// ---- Filter ----

double rms(const std::vector<double>& x, int from) {
  double sum = 0;
  for (size_t k = size_t(from); k < x.size(); k++) sum += x[k] * x[k];
  return std::sqrt(sum / double(x.size() - size_t(from)));
}

struct FilterCase {
  const char* name;
  int cycles;      // tone in Hz: cycles in one second of sample
  int cutoff_cents;
  int q_cb;
  double expected_db;
};

// 8321 absolute cents is 1000 Hz. Without resonance the filter is flat, a
// Butterworth low-pass 3 dB down at its cutoff and, with bilinear warping,
// 24.6 dB two octaves above it; 120 cB of resonance peak 12 dB over the pass
// band, which it lowers by 6 dB: at the cutoff, just below the peak, 5.93 dB.
const FilterCase FILTER_CASES[] = {
    {"AtCutoffFlat", 1000, 8321, 0, -3.01},
    {"AtCutoffResonant", 1000, 8321, 120, 5.93},
    {"TwoOctavesAbove", 4000, 8321, 0, -24.55},
    {"TwoOctavesBelow", 250, 8321, 0, -0.02},
    {"ResonanceLowersThePassBand", 250, 8321, 120, -5.48},  // 6 dB, less the resonance's rise below it
    {"OpenAtDefault", 4000, 13500, 0, 0.0},
};

class LowPass : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LowPass, Response) {
  const FilterCase& c = GetParam();
  for (Path path : {Path::ALONE, Path::IN_LANES}) {
    OneZone open(font_kit::sine(RATE, c.cycles), {{GEN_SAMPLE_MODES, 1}});
    OneZone filtered(font_kit::sine(RATE, c.cycles),
                     {{GEN_SAMPLE_MODES, 1}, {GEN_FILTER_FC, c.cutoff_cents}, {GEN_FILTER_Q, c.q_cb}});
    ASSERT_EQ(open.start(loud_sources(69)), 0);
    ASSERT_EQ(filtered.start(loud_sources(69)), 0);
    const double gain = rms(render(&filtered.voice, RATE / 2, -1, path).left, RATE / 4) /
                        rms(render(&open.voice, RATE / 2, -1, path).left, RATE / 4);
    EXPECT_NEAR(db(gain), c.expected_db, 0.3) << (path == Path::ALONE ? "alone" : "in lanes");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LowPass, ::testing::ValuesIn(FILTER_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// The resonance as the standard gives it: the pass band down by half of it,
// the peak (the response's highest point, near the cutoff) up by half of it
// over the unfiltered level; none is the Butterworth, without a peak.
TEST(LowPassDesign, ResonancePeakStandsItsAmountAboveThePassBand) {
  for (const int q_cb : {0, 30, 100, 240, 480, 960}) {
    FontFilterBlock f;
    font_lowpass(&f, 2000.0f, float(q_cb), float(RATE));
    auto response_db = [&](double hertz) {
      const std::complex<double> z = std::polar(1.0, 2.0 * M_PI * hertz / RATE);
      const std::complex<double> h = (double(f.b0) + double(f.b1) / z + double(f.b2) / (z * z)) /
                                     (1.0 + double(f.a1) / z + double(f.a2) / (z * z));
      return 20.0 * std::log10(std::abs(h));
    };
    double peak = -1e9;
    for (double hertz = 10.0; hertz < 4000.0; hertz += 0.5) peak = std::max(peak, response_db(hertz));
    EXPECT_NEAR(response_db(1.0), -q_cb / 20.0, 0.02) << q_cb;
    EXPECT_NEAR(peak, q_cb / 20.0, q_cb == 0 ? 0.02 : 0.05) << q_cb;  // without resonance: the pass band, 0 dB
  }
}

// ---- Pan ----

struct PanCase {
  const char* name;
  int pan;  // 0.1 % units, -500 left
  int cc10;
};

const PanCase PAN_CASES[] = {
    {"HardLeft", -500, 64}, {"HalfLeft", -250, 64}, {"Centre", 0, 64},
    {"HalfRight", 250, 64}, {"HardRight", 500, 64}, {"ControllerLeft", 0, 0},
    {"ControllerPlusGenerator", 250, 96}, {"ControllerRight", 0, 127},
    // A stereo sample panned fully left by the controller: its right half sits in the centre.
    {"RightHalfControllerLeft", 500, 0},
};

class PanLaw : public ::testing::TestWithParam<PanCase> {};

TEST_P(PanLaw, ConstantPower) {
  const PanCase& c = GetParam();
  OneZone z(std::vector<int16_t>(1000, 16384), {{GEN_SAMPLE_MODES, 1}, {GEN_PAN, c.pan}});
  FontSources s = loud_sources(60);
  s.cc[10] = uint8_t(c.cc10);
  ASSERT_EQ(z.start(s), 0);
  Rendered r = render(&z.voice, RATE / 10);
  // The default pan modulator: the controller's travel either side of 64 moves 500.
  double pan = c.pan + 500.0 * (c.cc10 - 64) / (c.cc10 < 64 ? 64.0 : 63.0);
  pan = std::clamp(pan, -500.0, 500.0);
  // 128 controller steps over the range, each voice in the middle of its step.
  const double angle = ((pan + 500.0) * 127.0 / 1000.0 + 0.5) / 128.0 * M_PI / 2.0;
  EXPECT_NEAR(r.left.back() / DC, std::cos(angle), 1e-4);
  EXPECT_NEAR(r.right.back() / DC, std::sin(angle), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Cases, PanLaw, ::testing::ValuesIn(PAN_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Sample points and loop modes ----

struct PointsCase {
  const char* name;
  GenList gens;
  uint32_t start, end, loop_start, loop_end;
  int loop_mode;
};

// A 40000-frame sample looped over 1000..30000.
const PointsCase POINTS_CASES[] = {
    {"Unchanged", {{GEN_SAMPLE_MODES, 1}}, 0, 40000, 1000, 30000, 1},
    {"FineOffsets",
     {{GEN_SAMPLE_MODES, 1}, {GEN_START_OFFSET, 10}, {GEN_END_OFFSET, -5},
      {GEN_LOOP_START_OFFSET, 3}, {GEN_LOOP_END_OFFSET, -7}},
     10, 39995, 1003, 29993, 1},
    {"CoarseOffsets",
     {{GEN_SAMPLE_MODES, 3}, {GEN_START_COARSE_OFFSET, 1}, {GEN_START_OFFSET, -32000},
      {GEN_LOOP_END_COARSE_OFFSET, -1}},
     768, 40000, 1000, 768, 0},
    {"PointsKeptInsideTheData",
     {{GEN_SAMPLE_MODES, 1}, {GEN_START_OFFSET, -100}, {GEN_END_OFFSET, 100},
      {GEN_LOOP_END_OFFSET, 20000}},
     0, 40000, 1000, 40000, 1},
    {"ModeTwoDoesNotLoop", {{GEN_SAMPLE_MODES, 2}}, 0, 40000, 1000, 30000, 0},
};

class SamplePoints : public ::testing::TestWithParam<PointsCase> {};

TEST_P(SamplePoints, OffsetsMoveThePoints) {
  const PointsCase& c = GetParam();
  FontBuilder b;
  int sample = b.add_sample(std::vector<int16_t>(40000, 100), RATE, 69, 1000, 30000);
  b.add_instrument_zone(make_zone(sample, c.gens));
  b.add_preset_zone(make_zone(0));
  FontZonePair pair{0, 0, sample};
  FontVoice v{};
  ASSERT_EQ(font_voice_start(&v, &b.font, b.preset(), pair, loud_sources(69), RATE), 0);
  EXPECT_EQ(v.start, c.start);
  EXPECT_EQ(v.end, c.end);
  EXPECT_EQ(v.loop_start, std::max(c.loop_start, c.start));
  if (c.loop_mode != 0) {
    EXPECT_EQ(v.loop_end, c.loop_end);
  }
  EXPECT_EQ(v.loop_mode, c.loop_mode);
}

INSTANTIATE_TEST_SUITE_P(Cases, SamplePoints, ::testing::ValuesIn(POINTS_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(LoopModes, UnloopedSampleEndsWithItsData) {
  for (Path path : {Path::ALONE, Path::IN_LANES}) {
    OneZone z(std::vector<int16_t>(4410, 16384), {}, RATE, 0, false);
    ASSERT_EQ(z.start(loud_sources(69)), 0);
    Rendered r = render(&z.voice, RATE, -1, path);
    EXPECT_GE(r.ended_at, 4410);
    EXPECT_LE(r.ended_at, 4410 + 1000);
    // In lanes the rest of the control period runs on silence (the filter,
    // off here, passes it with its tiny anti-denormal offset).
    if (path == Path::ALONE)
      EXPECT_EQ(r.left[4411], 0.0);
    else
      EXPECT_LT(std::fabs(r.left[4411]), 1e-9);
  }
}

TEST(LoopModes, LoopUntilReleaseThenPlaysToTheEnd) {
  // Loop over frames 0..100 of 4410; released at 0.5 s with a slow release,
  // the voice leaves the loop and ends with the data, 4310 frames on at most.
  std::vector<int16_t> pcm(4410, 16384);
  OneZone z(pcm, {{GEN_SAMPLE_MODES, 3}, {GEN_VOL_ENV_RELEASE, 2400}}, RATE, 0, false);
  z.b.font.samples[0].loop_end = 100;
  ASSERT_EQ(z.start(loud_sources(69)), 0);
  ASSERT_EQ(z.voice.loop_mode, 3);
  Rendered r = render(&z.voice, RATE, RATE / 2);
  ASSERT_GT(r.ended_at, RATE / 2);
  EXPECT_LE(r.ended_at, RATE / 2 + 4410 + 1000);
}

// ---- Voices side by side ----

// Twenty voices (two sets of lanes) at velocities that set twenty cutoffs
// (the last at full velocity: no filter), every other one with its control
// periods on another grid: rendered together they add up to what each
// renders alone, within float rounding of the two filter forms.
TEST(SideBySide, VoicesAddUpToEachAlone) {
  constexpr int VOICES = 20;
  constexpr int FRAMES = RATE / 2;
  OneZone z(font_kit::sine(RATE, 300), {{GEN_SAMPLE_MODES, 1}, {GEN_FILTER_Q, 120}});
  std::vector<FontVoice> together(VOICES), alone(VOICES);
  for (int i = 0; i < VOICES; i++) {
    FontSources s = loud_sources(50 + i);
    s.velocity = i == VOICES - 1 ? 127 : 10 + 6 * i;
    FontZonePair pairs[4];
    ASSERT_EQ(font_matching_zones(&z.b.font, z.b.preset(), s.key, s.velocity, pairs, 4), 1);
    ASSERT_EQ(font_voice_start(&together[size_t(i)], &z.b.font, z.b.preset(), pairs[0], s, RATE), 0);
    if (i % 2 == 1) font_voice_align(&together[size_t(i)], 10 + i);
    alone[size_t(i)] = together[size_t(i)];
  }
  std::vector<double> expected(size_t(FRAMES) * 2, 0.0);
  for (FontVoice& v : alone) {
    const Rendered r = render(&v, FRAMES);
    ASSERT_EQ(r.ended_at, -1);
    for (size_t k = 0; k < size_t(FRAMES); k++) {
      expected[2 * k] += r.left[k];
      expected[2 * k + 1] += r.right[k];
    }
  }
  std::vector<float> out(size_t(FRAMES) * 2, 0.0f);
  std::vector<FontVoice*> voices;
  for (FontVoice& v : together) voices.push_back(&v);
  for (int done = 0, slice = 37; done < FRAMES; slice = slice == 37 ? 1000 : 37) {
    const int n = std::min(slice, FRAMES - done);
    bool ended[VOICES];
    font_voices_render(voices.data(), VOICES, out.data() + 2 * done, n, 1.0f, ended);
    for (bool e : ended) ASSERT_FALSE(e);
    done += n;
  }
  double worst = 0.0, power = 0.0;
  for (size_t k = 0; k < out.size(); k++) {
    worst = std::max(worst, std::fabs(out[k] / UNIT - expected[k]));
    power += expected[k] * expected[k];
  }
  const double level = std::sqrt(power / double(out.size()));
  EXPECT_LT(db(worst / level), -80.0) << "largest difference " << worst << " at an RMS of " << level;
}

TEST(Start, UnloadedSampleStartsNoVoice) {
  OneZone z(std::vector<int16_t>(100, 1), {});
  z.b.font.samples[0].data = nullptr;
  EXPECT_EQ(z.start(loud_sources(69)), -1);
}

TEST(FadeOut, EndsAtSilenceWithinTheFade) {
  OneZone z(std::vector<int16_t>(1000, 16384), {{GEN_SAMPLE_MODES, 1}});
  ASSERT_EQ(z.start(loud_sources(60)), 0);
  render(&z.voice, RATE / 10);
  std::vector<float> out(40, 0.0f);
  font_voice_fade_out(&z.voice, out.data(), 20, false, 1.0f);
  EXPECT_GT(out[0], 0.0f);
  EXPECT_LT(std::fabs(out[38]), std::fabs(out[0]) / 10);
  EXPECT_EQ(font_voice_level(&z.voice), 0);
}

}  // namespace
