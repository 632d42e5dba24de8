// Controllers and pressure reach sounding font voices through modulators, as
// the events of a song bring them: the default mod wheel and channel pressure
// vibrato (its depth measured from the output's pitch), a font's own
// controller and pressure modulators (on vibrato and modulation LFO depth,
// level and pan measured in dB, pitch in cents), a font modulator replacing a
// default one, and the controller reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/font_voice.h"
#include "midi/midi.h"
#include "tests/engine/font_kit.h"
#include "tests/engine/voice_kit.h"

using font_kit::FontBuilder;
using font_kit::make_zone;

namespace {

constexpr double TONE_HZ = 440.0;
constexpr double VIBRATO_HZ = 8.17579891564;  // the vibrato LFO's default rate (0 absolute cents)

// Source enumerators as a font writes them: controller index, then the CC,
// direction, polarity and type fields.
constexpr uint16_t CC = 0x80;
constexpr uint16_t NEGATIVE = 0x100;
constexpr uint16_t BIPOLAR = 0x200;
constexpr uint16_t CONCAVE = 0x400;
constexpr uint16_t CONVEX = 0x800;
constexpr uint16_t SWITCH = 0xC00;
constexpr uint16_t KEY_PRESSURE = 10;
constexpr uint16_t CHANNEL_PRESSURE = 13;
constexpr uint16_t PITCH_WHEEL = 14;
constexpr uint16_t WHEEL_SENSITIVITY = 16;
constexpr uint16_t LINK = 127;
constexpr uint16_t FEEDS = 0x8000;  // a destination naming the zone's modulator (low bits)

struct Send {
  uint8_t type;
  uint8_t a, b;
};

class FontControllers : public voice_kit::EngineTest {
 protected:
  // One looped zone over every key: a 440 Hz sine (root key 69) or a constant.
  void sine_zone(const std::vector<SfModulator>& modulators = {}) {
    add_zone(font_kit::sine(rate(), 440), modulators);
  }
  void dc_zone(const std::vector<SfModulator>& modulators = {}) {
    add_zone(std::vector<int16_t>(1000, 16384), modulators);
  }
  void note_on(int key, int velocity = 127) {
    const PlayEvent event{0, 0, PE_NOTE_ON, uint8_t(key), uint8_t(velocity)};
    ASSERT_EQ(start_font_note(engine, &event, &b.font, b.preset()), 1);
  }
  void send(const Send& s) {
    const PlayEvent event{0, 0, s.type, s.a, s.b};
    apply_play_event(engine, &event);
  }
  // The left side of `frames` frames rendered block by block.
  std::vector<double> render_left(int frames) {
    std::vector<double> left;
    while (frames > 0) {
      const int n = frames < BLOCK_FRAMES ? frames : BLOCK_FRAMES;
      render_block(engine, n);
      for (int i = 0; i < n; i++) left.push_back(double(engine.mix_buffer[2 * i]));
      frames -= n;
    }
    return left;
  }
  // The peak pitch swing in cents around 440 Hz, over four periods of the
  // vibrato: each period of the tone gives its pitch, and the RMS of their
  // deviations times sqrt(3) is a triangle's peak.
  double vibrato_depth() {
    const std::vector<double> x = render_left(int(4.0 * rate() / VIBRATO_HZ));
    double previous = -1, sum = 0;
    int periods = 0;
    for (size_t k = 1; k < x.size(); k++) {
      if (!(x[k - 1] < 0.0 && x[k] >= 0.0)) continue;
      const double t = double(k - 1) + x[k - 1] / (x[k - 1] - x[k]);
      if (previous >= 0) {
        const double cents = 1200.0 * std::log2(rate() / (t - previous) / TONE_HZ);
        sum += cents * cents;
        periods++;
      }
      previous = t;
    }
    return periods > 0 ? std::sqrt(3.0 * sum / periods) : -1.0;
  }
  double level_now() { return render_left(1000).back(); }
  // What the events do to a constant's level, in dB, with the zone's modulators.
  double level_change_db(const std::vector<SfModulator>& modulators, const std::vector<Send>& events) {
    dc_zone(modulators);
    engine.channels[0].volume = 127;  // no attenuation from the volume's default modulator
    engine.channels[0].volume_given = true;
    note_on(60);
    const double before = level_now();
    for (const Send& s : events) send(s);
    return 20.0 * std::log10(level_now() / before);
  }
  // The tone's RMS in dB over a stretch after the filter settled.
  double tone_db() {
    const std::vector<double> x = render_left(6000);
    double sum = 0;
    for (size_t k = 2000; k < x.size(); k++) sum += x[k] * x[k];
    return 10.0 * std::log10(sum / double(x.size() - 2000));
  }
  void tone_zone(int hertz, const std::vector<SfModulator>& modulators) {
    add_zone(font_kit::sine(rate(), hertz), modulators);
  }

  FontBuilder b;

 private:
  void add_zone(std::vector<int16_t> pcm, const std::vector<SfModulator>& modulators) {
    const uint32_t frames = uint32_t(pcm.size());
    const int sample = b.add_sample(std::move(pcm), uint32_t(rate()), 69, 0, frames);
    SfZone zone = make_zone(sample, {{GEN_SAMPLE_MODES, 1}});
    zone.first_modulator = uint32_t(b.font.modulators.size());
    zone.modulator_count = uint32_t(modulators.size());
    b.font.modulators.insert(b.font.modulators.end(), modulators.begin(), modulators.end());
    b.add_instrument_zone(zone);
    b.add_preset_zone(make_zone(0));
  }
};

// ---- Vibrato depth from controllers ----

struct VibratoCase {
  const char* name;
  std::vector<SfModulator> modulators;  // the instrument zone's own
  std::vector<Send> events;             // sent while the note sounds
  double expected_cents;
};

const VibratoCase VIBRATO_CASES[] = {
    {"NoControllerNoVibrato", {}, {}, 0.0},
    {"ModWheelFull", {}, {{PE_CONTROLLER, 1, 127}}, 50.0},
    {"ModWheelHalfway", {}, {{PE_CONTROLLER, 1, 64}}, 50.0 * 64 / 127},
    {"ModWheelUpThenDown", {}, {{PE_CONTROLLER, 1, 127}, {PE_CONTROLLER, 1, 0}}, 0.0},
    {"ChannelPressureFull", {}, {{PE_CHANNEL_PRESSURE, 127, 0}}, 50.0},
    {"ModWheelAndPressureAdd", {}, {{PE_CONTROLLER, 1, 127}, {PE_CHANNEL_PRESSURE, 127, 0}}, 100.0},
    {"OtherControllerLeavesIt", {}, {{PE_CONTROLLER, 2, 127}}, 0.0},
    // The font's own modulator with the default's source and destination replaces it.
    {"FontModulatorReplacesDefault",
     {{CC | 1, GEN_VIB_LFO_TO_PITCH, 200, 0, 0}}, {{PE_CONTROLLER, 1, 127}}, 200.0},
    {"FontControllerToVibrato",
     {{CC | 16, GEN_VIB_LFO_TO_PITCH, 100, 0, 0}}, {{PE_CONTROLLER, 16, 127}}, 100.0},
    {"FontControllerToModLfoPitch",
     {{CC | 16, GEN_MOD_LFO_TO_PITCH, 100, 0, 0}}, {{PE_CONTROLLER, 16, 127}}, 100.0},
        {"ResetControllersEndsIt", {}, {{PE_CONTROLLER, 1, 127}, {PE_CONTROLLER_RESET, 0, 0}}, 0.0},
    // A font NRPN on the vibrato depth: 25 steps above 8192 of 2 cents each.
    {"NrpnVibratoDepth", {}, {{PE_GENERATOR_SELECT, GEN_VIB_LFO_TO_PITCH, 0}, {PE_GENERATOR_DATA, 0, 64},
                              {PE_GENERATOR_DATA, 1, 25}}, 50.0},
};

class Vibrato : public FontControllers, public ::testing::WithParamInterface<VibratoCase> {};

TEST_P(Vibrato, DepthFollowsTheControllers) {
  const VibratoCase& c = GetParam();
  sine_zone(c.modulators);
  note_on(69);
  render_left(100);
  for (const Send& s : c.events) send(s);
  EXPECT_NEAR(vibrato_depth(), c.expected_cents, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, Vibrato, ::testing::ValuesIn(VIBRATO_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The level from a font's own modulators ----

struct LevelCase {
  const char* name;
  SfModulator modulator;
  std::vector<Send> events;
  double expected_db;  // the change the events make
};

// Attenuation modulators count in full: 200 cB at a source value of 1 is 20 dB.
// u = 64/127; concave(u) = -(40/96) log10(1 - u), convex(u) = 1 + (40/96) log10(u).
const LevelCase LEVEL_CASES[] = {
    {"ControllerLinear", {CC | 2, GEN_ATTENUATION, 200, 0, 0}, {{PE_CONTROLLER, 2, 127}}, -20.0},
    {"ControllerHalfway", {CC | 2, GEN_ATTENUATION, 200, 0, 0}, {{PE_CONTROLLER, 2, 64}}, -20.0 * 64 / 127},
    {"ControllerNegative", {CC | NEGATIVE | 2, GEN_ATTENUATION, 200, 0, 0}, {{PE_CONTROLLER, 2, 127}}, 20.0},
    {"ControllerConcave", {CC | CONCAVE | 2, GEN_ATTENUATION, 200, 0, 0}, {{PE_CONTROLLER, 2, 64}}, -2.53719},
    {"ControllerConvex", {CC | CONVEX | 2, GEN_ATTENUATION, 200, 0, 0}, {{PE_CONTROLLER, 2, 64}}, -17.5198},
    {"ControllerSwitchOn", {CC | SWITCH | 2, GEN_ATTENUATION, 200, 0, 0}, {{PE_CONTROLLER, 2, 64}}, -20.0},
    {"ControllerSwitchOff", {CC | SWITCH | 2, GEN_ATTENUATION, 200, 0, 0}, {{PE_CONTROLLER, 2, 63}}, 0.0},
    // From -1 (attenuation below 0 stays 0) to 1.
    {"ControllerBipolar", {CC | BIPOLAR | 2, GEN_ATTENUATION, 200, 0, 0}, {{PE_CONTROLLER, 2, 127}}, -20.0},
    // Pan 250 of 500 to the right, on the left: step 95.25 of 127, against the centre's 63.5.
    {"ControllerToPan", {CC | 2, GEN_PAN, 250, 0, 0}, {{PE_CONTROLLER, 2, 127}},
     20.0 * std::log10(std::cos(95.75 / 128.0 * M_PI / 2.0) / std::cos(M_PI / 4.0))},
        {"SustainPedal", {CC | 64, GEN_ATTENUATION, 200, 0, 0}, {{PE_SUSTAIN, 127, 0}}, -20.0},
        {"HighController", {CC | 110, GEN_ATTENUATION, 200, 0, 0}, {{PE_CONTROLLER, 110, 127}}, -20.0},
    {"AmountSourceScales",
     {CC | 2, GEN_ATTENUATION, 200, CC | 3, 0}, {{PE_CONTROLLER, 3, 64}, {PE_CONTROLLER, 2, 127}}, -20.0 * 64 / 127},
    {"AmountSourceAtZero", {CC | 2, GEN_ATTENUATION, 200, CC | 3, 0}, {{PE_CONTROLLER, 2, 127}}, 0.0},
    {"ChannelPressure", {CHANNEL_PRESSURE, GEN_ATTENUATION, 200, 0, 0}, {{PE_CHANNEL_PRESSURE, 127, 0}}, -20.0},
    {"KeyPressureOfTheNote", {KEY_PRESSURE, GEN_ATTENUATION, 200, 0, 0}, {{PE_KEY_PRESSURE, 60, 127}}, -20.0},
    {"KeyPressureOfAnotherKey", {KEY_PRESSURE, GEN_ATTENUATION, 200, 0, 0}, {{PE_KEY_PRESSURE, 61, 127}}, 0.0},
    // The wheel's sensitivity: 2 semitones at the note-on, then 12, then 2.5.
    {"WheelSensitivity", {WHEEL_SENSITIVITY, GEN_ATTENUATION, 1270, 0, 0}, {{PE_BEND_RANGE, 12, 0}}, -10.0},
    {"WheelSensitivityCents", {WHEEL_SENSITIVITY, GEN_ATTENUATION, 1270, 0, 0}, {{PE_PARAMETER_LSB, 0, 50}}, -0.5},
    {"PitchWheel", {PITCH_WHEEL | BIPOLAR, GEN_ATTENUATION, 200, 0, 0}, {{PE_PITCH_BEND, 127, 127}}, -20.0},
    // The default expression modulator, 960 cB on the negative concave curve:
    // 960 x (40/96) log10(value/127) cB.
    {"ExpressionByDefault", {}, {{PE_EXPRESSION, 64, 0}}, 40.0 * std::log10(64.0 / 127.0)},
    {"ExpressionLow", {}, {{PE_EXPRESSION, 8, 0}}, 40.0 * std::log10(8.0 / 127.0)},
    // Back to controller 2 at 0, and the volume no song set, which font notes
    // take as 100: 960 x (40/96) log10(127/100) cB more.
    {"ResetControllers",
     {CC | NEGATIVE | 2, GEN_ATTENUATION, 200, 0, 0}, {{PE_CONTROLLER, 2, 127}, {PE_CONTROLLER_RESET, 0, 0}},
     -40.0 * std::log10(127.0 / 100.0)},
};

class Level : public FontControllers, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(Level, ChangesByTheModulatorsAmount) {
  const LevelCase& c = GetParam();
  EXPECT_NEAR(level_change_db({c.modulator}, c.events), c.expected_db, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Cases, Level, ::testing::ValuesIn(LEVEL_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FontControllers, ControllerMovesThePitch) {
  // Two semitones of coarse tuning at full controller.
  sine_zone({{CC | 2, GEN_COARSE_TUNE, 2, 0, 0}});
  note_on(69);
  render_left(100);
  send({PE_CONTROLLER, 2, 127});
  render_left(100);
  const std::vector<double> x = render_left(rate() / 2);
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t k = 1; k < x.size(); k++) {
    if (!(x[k - 1] < 0.0 && x[k] >= 0.0)) continue;
    last = double(k - 1) + x[k - 1] / (x[k - 1] - x[k]);
    if (first < 0) first = last;
    crossings++;
  }
  const double hertz = (crossings - 1) * rate() / (last - first);
  EXPECT_NEAR(1200.0 * std::log2(hertz / TONE_HZ), 200.0, 1.0) << hertz << " Hz";
}

TEST_F(FontControllers, PresetModulatorAddsToTheInstruments) {
  // 100 cB from the instrument zone's modulator and 100 cB from the preset zone's.
  dc_zone({{CC | 2, GEN_ATTENUATION, 100, 0, 0}});
  SfZone& preset_zone = b.font.preset_zones[0];
  preset_zone.first_modulator = uint32_t(b.font.modulators.size());
  preset_zone.modulator_count = 1;
  b.font.modulators.push_back({CC | 2, GEN_ATTENUATION, 100, 0, 0});
  note_on(60);
  const double plain = level_now();
  send({PE_CONTROLLER, 2, 127});
  EXPECT_NEAR(20.0 * std::log10(level_now() / plain), -20.0, 0.05);
}

TEST_F(FontControllers, ControllerBeforeTheNoteCounts) {
  dc_zone({{CC | 2, GEN_ATTENUATION, 200, 0, 0}});
  note_on(60);
  const double plain = level_now();
  send({PE_NOTE_OFF, 60, 0});
  render_left(BLOCK_FRAMES);
  send({PE_CONTROLLER, 2, 127});
  note_on(60);
  EXPECT_NEAR(20.0 * std::log10(level_now() / plain), -20.0, 0.05);
}

TEST_F(FontControllers, NewNoteStartsWithoutTheKeysPressure) {
  dc_zone({{KEY_PRESSURE, GEN_ATTENUATION, 200, 0, 0}});
  note_on(60);
  const double plain = level_now();
  send({PE_KEY_PRESSURE, 60, 127});
  EXPECT_NEAR(20.0 * std::log10(level_now() / plain), -20.0, 0.05);
  // The note-on event (the test's font is no named one: no preset plays it)
  // ends the sounding note and clears the key's pressure; the font's next
  // voice of the key starts without it.
  send({PE_NOTE_ON, 60, 127});
  EXPECT_EQ(engine.channels[0].key_pressure[60], 0);
  render_left(BLOCK_FRAMES);
  note_on(60);
  EXPECT_NEAR(20.0 * std::log10(level_now() / plain), 0.0, 0.05);
}

// Every controller that reaches the voices as an event of its own kind (all
// those the standard allows as a source, but the ones with events of their
// own: volume, pan, expression and the pedal, above) moves a modulator.
TEST_F(FontControllers, EveryControllerEventReachesItsModulators) {
  for (int controller = 0; controller < 120; controller++) {
    // The sends' controllers (91, 93) are measured with the effects, whose returns join the output.
    if (!font_controller(controller) || controller == 91 || controller == 93) continue;
    SCOPED_TRACE(controller);
    silence_channel(engine, 0);  // the last font's voices end before it goes
    render_left(BLOCK_FRAMES);
    b = FontBuilder{};
    dc_zone({{uint16_t(CC | controller), GEN_ATTENUATION, 200, 0, 0}});
    note_on(60);
    const double before = level_now();
    send({PE_CONTROLLER, uint8_t(controller), 127});
    EXPECT_NEAR(20.0 * std::log10(level_now() / before), -20.0, 0.05);
  }
}

// ---- Linked modulators, measured ----

struct ChainCase {
  const char* name;
  std::vector<SfModulator> modulators;  // the zone's list, links by index in it
  std::vector<Send> events;
  double expected_db;
};

// A link carries a modulator's output to another's source as a fraction of
// the amounts' span (32768): amount 32767 at full source is 1 there.
const ChainCase CHAIN_CASES[] = {
    {"OneLinkPassesTheController",
     {{CC | 2, FEEDS | 1, 32767, 0, 0}, {LINK, GEN_ATTENUATION, 200, 0, 0}}, {{PE_CONTROLLER, 2, 127}}, -20.0},
    {"HalfAmountHalfTheEffect",
     {{CC | 2, FEEDS | 1, 16384, 0, 0}, {LINK, GEN_ATTENUATION, 200, 0, 0}}, {{PE_CONTROLLER, 2, 127}}, -10.0},
    // Two controllers summed, then shaped: 0.5 + 0.5 on the convex curve is 1.
    {"TwoSummedThenConvex",
     {{CC | 2, FEEDS | 2, 16384, 0, 0}, {CC | 3, FEEDS | 2, 16384, 0, 0},
      {LINK | CONVEX, GEN_ATTENUATION, 200, 0, 0}},
     {{PE_CONTROLLER, 2, 127}, {PE_CONTROLLER, 3, 127}}, -20.0},
    {"OneOfTwoThenConvex",
     {{CC | 2, FEEDS | 2, 16384, 0, 0}, {CC | 3, FEEDS | 2, 16384, 0, 0},
      {LINK | CONVEX, GEN_ATTENUATION, 200, 0, 0}},
     {{PE_CONTROLLER, 2, 127}}, -20.0 * (1.0 + 40.0 / 96.0 * std::log10(16384.0 / 32768.0))},
    // The fed modulator's amount source scales what it passes on.
    {"AmountSourceOfTheFedOne",
     {{CC | 2, FEEDS | 1, 32767, 0, 0}, {LINK, GEN_ATTENUATION, 200, CC | 3, 0}},
     {{PE_CONTROLLER, 2, 127}, {PE_CONTROLLER, 3, 64}}, -20.0 * 64 / 127},
    // A chain of three: the middle one negative (1 - x).
    {"ThroughANegativeMiddle",
     {{CC | 2, FEEDS | 1, 32767, 0, 0}, {LINK | NEGATIVE, FEEDS | 2, 32767, 0, 0},
      {LINK, GEN_ATTENUATION, 200, 0, 0}},
     {{PE_CONTROLLER, 2, 127}}, 20.0},
};

class Chain : public FontControllers, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(Chain, MovesTheLevelThroughItsLinks) {
  const ChainCase& c = GetParam();
  EXPECT_NEAR(level_change_db(c.modulators, c.events), c.expected_db, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Cases, Chain, ::testing::ValuesIn(CHAIN_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The filter from velocity and pressure ----

constexpr int TONE = 4000;  // Hz, below the highest cutoff at the tests' 22050 Hz

// The level at TONE Hz through the voice's low-pass (a Butterworth made by
// the bilinear transform) at the cutoff in absolute cents: none (0 dB) where
// the cutoff is at or above the highest the voice takes, 0.45 of the rate.
double lowpass_db(double cutoff_cents, double rate) {
  const double hertz = 8.17579891564 * std::exp2(cutoff_cents / 1200.0);
  if (hertz >= 0.45 * rate) return 0.0;
  const double r = std::tan(M_PI * TONE / rate) / std::tan(M_PI * hertz / rate);
  return -10.0 * std::log10(1.0 + r * r * r * r);
}

constexpr SfModulator NO_VELOCITY_LEVEL = {0x0502, GEN_ATTENUATION, 0, 0, 0};  // keeps velocity to the filter alone

struct VelocityFilterCase {
  const char* name;
  std::vector<SfModulator> modulators;
  int velocity;
  double cutoff_cents;  // of the soft note; the full one's is 13500
};

// The default: velocity, negative linear, -2400 cents: 13500 - 2400 (127 - v) / 127.
const VelocityFilterCase VELOCITY_FILTER_CASES[] = {
    {"Velocity1", {NO_VELOCITY_LEVEL}, 1, 13500.0 - 2400.0 * 126 / 127},
    {"Velocity20", {NO_VELOCITY_LEVEL}, 20, 13500.0 - 2400.0 * 107 / 127},
    {"Velocity40", {NO_VELOCITY_LEVEL}, 40, 13500.0 - 2400.0 * 87 / 127},
    // An identical modulator of amount 0 cancels it, written as the standard
    // lists it now, with its earlier text's velocity switch, or with that
    // switch positive as fonts made for players that read it so write it.
    {"CancelledAsListed", {NO_VELOCITY_LEVEL, {0x0102, GEN_FILTER_FC, 0, 0, 0}}, 1, 13500.0},
    {"CancelledAsFirstWritten", {NO_VELOCITY_LEVEL, {0x0102, GEN_FILTER_FC, 0, 0x0D02, 0}}, 1, 13500.0},
    {"CancelledAsFontsWriteIt", {NO_VELOCITY_LEVEL, {0x0102, GEN_FILTER_FC, 0, 0x0C02, 0}}, 1, 13500.0},
    // Or replaces it with its own amount.
    {"ReplacedByTheFonts", {NO_VELOCITY_LEVEL, {0x0102, GEN_FILTER_FC, -1200, 0, 0}}, 1, 13500.0 - 1200.0 * 126 / 127},
};

class VelocityFilter : public FontControllers, public ::testing::WithParamInterface<VelocityFilterCase> {};

TEST_P(VelocityFilter, DarkensSoftNotesByTheDefault) {
  const VelocityFilterCase& c = GetParam();
  tone_zone(TONE, c.modulators);
  note_on(69, 127);
  const double full = tone_db();
  silence_channel(engine, 0);
  render_left(BLOCK_FRAMES);
  note_on(69, c.velocity);
  EXPECT_NEAR(tone_db() - full, lowpass_db(c.cutoff_cents, rate()), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Cases, VelocityFilter, ::testing::ValuesIn(VELOCITY_FILTER_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

struct PressureFilterCase {
  const char* name;
  SfModulator modulator;
  std::vector<Send> events;
  double cutoff_cents;  // after the events; 13500 before
};

const PressureFilterCase PRESSURE_FILTER_CASES[] = {
    {"ChannelPressureFull", {CHANNEL_PRESSURE, GEN_FILTER_FC, -2400, 0, 0}, {{PE_CHANNEL_PRESSURE, 127, 0}}, 11100.0},
    {"ChannelPressureHalfway", {CHANNEL_PRESSURE, GEN_FILTER_FC, -2400, 0, 0}, {{PE_CHANNEL_PRESSURE, 64, 0}},
     13500.0 - 2400.0 * 64 / 127},
    {"KeyPressure", {KEY_PRESSURE, GEN_FILTER_FC, -2400, 0, 0}, {{PE_KEY_PRESSURE, 69, 127}}, 11100.0},
    // Brightness (controller 74), bipolar: down from its centre.
    {"BrightnessDown", {CC | BIPOLAR | 74, GEN_FILTER_FC, 2400, 0, 0}, {{PE_CONTROLLER, 74, 0}}, 11100.0},
    // A font NRPN on the cutoff: 1200 steps below 8192 (54 x 128 + 80) of 2 cents each.
    {"NrpnCutoff", {}, {{PE_GENERATOR_SELECT, GEN_FILTER_FC, 0}, {PE_GENERATOR_DATA, 0, 54},
                        {PE_GENERATOR_DATA, 1, 80}}, 11100.0},
};

class PressureFilter : public FontControllers, public ::testing::WithParamInterface<PressureFilterCase> {};

TEST_P(PressureFilter, MovesTheSoundingNotesCutoff) {
  const PressureFilterCase& c = GetParam();
  engine.channels[0].controllers[74] = 64;
  // Pressure's default vibrato would move the tone, which the linear
  // interpolation then takes down by about a decibel: it is cancelled.
  tone_zone(TONE, {c.modulator, {CHANNEL_PRESSURE, GEN_VIB_LFO_TO_PITCH, 0, 0, 0}});
  note_on(69, 127);
  const double open = tone_db();
  for (const Send& s : c.events) send(s);
  EXPECT_NEAR(tone_db() - open, lowpass_db(c.cutoff_cents, rate()), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PressureFilter, ::testing::ValuesIn(PRESSURE_FILTER_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Pan moves without a step ----

// Pan (the default controller 10 modulator) and master balance ramp over a
// control period: the left side of a constant goes from its level to the new
// one in steps no bigger than a thirtieth of the change, within two periods.
TEST_F(FontControllers, PanChangeRampsOverAControlPeriod) {
  for (const Send& change : {Send{PE_PANNING, 0, 0}, Send{PE_PANNING, 127, 0}}) {
    SCOPED_TRACE(int(change.a));
    silence_channel(engine, 0);
    render_left(BLOCK_FRAMES);
    engine.channels[0].pan_ctl = 64;
    b = FontBuilder{};
    dc_zone();
    note_on(60);
    const double before = level_now();
    send(change);
    const std::vector<double> x = render_left(2 * FONT_STEADY_FRAMES + FONT_CONTROL_FRAMES);
    const double after = x.back();
    ASSERT_GT(std::fabs(after - before), 0.2 * std::fabs(before));
    double largest = std::fabs(x[0] - before);
    for (size_t k = 1; k < x.size(); k++) largest = std::max(largest, std::fabs(x[k] - x[k - 1]));
    EXPECT_LT(largest, std::fabs(after - before) / 30.0);
    EXPECT_NEAR(x[2 * FONT_STEADY_FRAMES], after, 1e-3 * std::fabs(after));
  }
}

}  // namespace
