// Font zones at note-on: which zones play, generator summation, modulator
// gathering and the modulator sources, against the SoundFont 2.04 rules.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/font_voice.h"
#include "tests/engine/font_kit.h"

using font_kit::FontBuilder;
using font_kit::GenList;
using font_kit::make_zone;

namespace {

// ---- Generator summation ----

struct SumCase {
  const char* name;
  GenList instrument_global, instrument_local, preset_global, preset_local;
  SfGenerator generator;
  int expected;
};

const SumCase SUM_CASES[] = {
    {"DefaultCutoff", {}, {}, {}, {}, GEN_FILTER_FC, 13500},
    {"DefaultScaleTuning", {}, {}, {}, {}, GEN_SCALE_TUNING, 100},
    {"DefaultRootKeyUnset", {}, {}, {}, {}, GEN_OVERRIDING_ROOT_KEY, -1},
    {"DefaultVolumeAttack", {}, {}, {}, {}, GEN_VOL_ENV_ATTACK, -12000},
    {"InstrumentGlobalSets", {{GEN_ATTENUATION, 100}}, {}, {}, {}, GEN_ATTENUATION, 100},
    {"InstrumentLocalReplacesGlobal", {{GEN_ATTENUATION, 100}}, {{GEN_ATTENUATION, 250}}, {}, {},
     GEN_ATTENUATION, 250},
    {"PresetAddsToInstrument", {}, {{GEN_COARSE_TUNE, 2}}, {}, {{GEN_COARSE_TUNE, 3}},
     GEN_COARSE_TUNE, 5},
    {"PresetAddsToDefault", {}, {}, {}, {{GEN_FILTER_FC, -1000}}, GEN_FILTER_FC, 12500},
    {"PresetGlobalAddsWithoutLocal", {}, {{GEN_FINE_TUNE, 10}}, {{GEN_FINE_TUNE, -4}}, {},
     GEN_FINE_TUNE, 6},
    {"PresetLocalReplacesPresetGlobal", {}, {}, {{GEN_PAN, 100}}, {{GEN_PAN, -50}}, GEN_PAN, -50},
    {"PresetSampleModesIgnored", {}, {{GEN_SAMPLE_MODES, 1}}, {}, {{GEN_SAMPLE_MODES, 2}},
     GEN_SAMPLE_MODES, 1},
    {"PresetRootKeyIgnored", {}, {}, {}, {{GEN_OVERRIDING_ROOT_KEY, 60}}, GEN_OVERRIDING_ROOT_KEY, -1},
    {"PresetOffsetIgnored", {}, {{GEN_START_OFFSET, 8}}, {{GEN_START_OFFSET, 100}}, {},
     GEN_START_OFFSET, 8},
    {"PresetExclusiveClassIgnored", {}, {}, {}, {{GEN_EXCLUSIVE_CLASS, 3}}, GEN_EXCLUSIVE_CLASS, 0},
    {"TimesAddInTimecents", {{GEN_VOL_ENV_RELEASE, -1200}}, {}, {{GEN_VOL_ENV_RELEASE, 1200}}, {},
     GEN_VOL_ENV_RELEASE, 0},
};

class GeneratorSum : public ::testing::TestWithParam<SumCase> {};

TEST_P(GeneratorSum, FollowsTheStandard) {
  const SumCase& c = GetParam();
  FontBuilder b;
  b.font.instruments[0].global = make_zone(-1, c.instrument_global);
  b.font.presets[0].global = make_zone(-1, c.preset_global);
  int sample = b.add_sample(std::vector<int16_t>(100, 0), 44100, 60, 0, 0);
  b.add_instrument_zone(make_zone(sample, c.instrument_local));
  b.add_preset_zone(make_zone(0, c.preset_local));
  FontZonePair pairs[4];
  ASSERT_EQ(font_matching_zones(&b.font, b.preset(), 60, 100, pairs, 4), 1);
  int32_t gen[GEN_COUNT];
  font_sum_generators(&b.font, b.preset(), pairs[0], gen);
  EXPECT_EQ(gen[c.generator], c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, GeneratorSum, ::testing::ValuesIn(SUM_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Which zones play ----

struct MatchCase {
  const char* name;
  int key, velocity;
  int expected;  // zones that play
};

// Preset zone keys 0..63 over two instrument zones: keys 0..40 and 30..127
// (velocity 0..63 taken from the instrument's global zone).
const MatchCase MATCH_CASES[] = {
    {"BelowOverlap", 20, 30, 1},
    {"InOverlap", 35, 30, 2},
    {"VelocityOutsideGlobalRange", 35, 90, 0},
    {"KeyOutsidePresetZone", 70, 30, 0},
    {"EdgesInclusive", 40, 63, 2},
};

class ZoneMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ZoneMatch, KeyAndVelocityRangesIntersect) {
  const MatchCase& c = GetParam();
  FontBuilder b;
  int sample = b.add_sample(std::vector<int16_t>(100, 0), 44100, 60, 0, 0);
  b.font.instruments[0].global = make_zone(-1, {}, 0, 127, 0, 63);
  b.add_instrument_zone(make_zone(sample, {}, 0, 40));
  b.add_instrument_zone(make_zone(sample, {}, 30, 127));
  b.add_preset_zone(make_zone(0, {}, 0, 63));
  FontZonePair pairs[FONT_MAX_ZONES];
  EXPECT_EQ(font_matching_zones(&b.font, b.preset(), c.key, c.velocity, pairs, FONT_MAX_ZONES),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZoneMatch, ::testing::ValuesIn(MATCH_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ZoneMatch, BadTargetsAreSkipped) {
  FontBuilder b;
  b.add_sample(std::vector<int16_t>(100, 0), 44100, 60, 0, 0);
  b.add_instrument_zone(make_zone(7));  // no such sample
  b.add_preset_zone(make_zone(3));      // no such instrument
  b.add_preset_zone(make_zone(0));
  FontZonePair pairs[4];
  EXPECT_EQ(font_matching_zones(&b.font, b.preset(), 60, 100, pairs, 4), 0);
}

// ---- Modulators ----

constexpr int DEFAULT_COUNT = 10;  // the standard's ten

struct GatherResult {
  int count;
  FontModulator list[FONT_MAX_MODULATORS];
};

GatherResult gather(FontBuilder& b) {
  GatherResult r{};
  FontZonePair pairs[4];
  EXPECT_EQ(font_matching_zones(&b.font, b.preset(), 60, 100, pairs, 4), 1);
  r.count = font_gather_modulators(&b.font, b.preset(), pairs[0], r.list, FONT_MAX_MODULATORS);
  return r;
}

FontBuilder one_zone_font() {
  FontBuilder b;
  int sample = b.add_sample(std::vector<int16_t>(100, 0), 44100, 60, 0, 0);
  b.add_instrument_zone(make_zone(sample));
  b.add_preset_zone(make_zone(0));
  return b;
}

constexpr SfModulator VELOCITY_TO_ATTENUATION_480 = {0x0502, GEN_ATTENUATION, 480, 0, 0};
constexpr SfModulator MOD_WHEEL_TO_CUTOFF = {0x0081, GEN_FILTER_FC, -1200, 0, 0};

TEST(ModulatorGathering, DefaultsOnly) { FontBuilder b = one_zone_font(); EXPECT_EQ(gather(b).count, DEFAULT_COUNT); }

TEST(ModulatorGathering, InstrumentModulatorReplacesIdenticalDefault) {
  FontBuilder b = one_zone_font();
  b.give_modulators(&b.font.instrument_zones[0], {VELOCITY_TO_ATTENUATION_480});
  GatherResult r = gather(b);
  ASSERT_EQ(r.count, DEFAULT_COUNT);
  EXPECT_EQ(r.list[0].amount, 480);
}

TEST(ModulatorGathering, LocalReplacesGlobalAndNewOnesAdd) {
  FontBuilder b = one_zone_font();
  b.give_modulators(&b.font.instruments[0].global, {MOD_WHEEL_TO_CUTOFF});
  SfModulator local = MOD_WHEEL_TO_CUTOFF;
  local.amount = -300;
  b.give_modulators(&b.font.instrument_zones[0], {local, local});  // a repeat in one zone is ignored
  GatherResult r = gather(b);
  ASSERT_EQ(r.count, DEFAULT_COUNT + 1);
  EXPECT_EQ(r.list[DEFAULT_COUNT].amount, -300);
}

TEST(ModulatorGathering, PresetModulatorAddsToIdenticalInstrumentOne) {
  FontBuilder b = one_zone_font();
  b.give_modulators(&b.font.preset_zones[0], {VELOCITY_TO_ATTENUATION_480});
  GatherResult r = gather(b);
  ASSERT_EQ(r.count, DEFAULT_COUNT + 1);
  FontSources s;
  font_sources_defaults(&s);
  s.velocity = 64;
  // Both act: the default 960 and the preset's 480 on the same curve.
  float total = font_modulator_output(r.list[0], s) + font_modulator_output(r.list[DEFAULT_COUNT], s);
  EXPECT_NEAR(total, 1.5f * font_modulator_output(r.list[0], s), 1e-3f);
}

// ---- Linked modulators ----

constexpr uint16_t LINK = 0x007F;       // the link source, unipolar positive linear
constexpr uint16_t FEEDS = 0x8000;      // a destination naming the zone's modulator (low bits)
constexpr uint16_t MOD_WHEEL = 0x0081;  // controller 1
constexpr uint16_t BREATH = 0x0082;     // controller 2

struct BrokenChainCase {
  const char* name;
  std::vector<SfModulator> zone;  // the instrument zone's list
  int kept;                       // of them: those outside the chain that stand alone
};

const BrokenChainCase BROKEN_CHAINS[] = {
    {"FeedsItself", {{MOD_WHEEL, FEEDS | 0, 100, 0, 0}}, 0},
    {"TwoFeedEachOther", {{LINK, FEEDS | 1, 100, 0, 0}, {LINK, FEEDS | 0, 100, 0, 0}}, 0},
    {"FeedsPastTheList", {{MOD_WHEEL, FEEDS | 5, 100, 0, 0}, {LINK, GEN_PAN, 100, 0, 0}}, 0},
    {"FeedsOneTakingNoLink", {{MOD_WHEEL, FEEDS | 1, 100, 0, 0}, {BREATH, GEN_PAN, 100, 0, 0}}, 1},
    {"LinkAsAmountSource", {{MOD_WHEEL, FEEDS | 1, 100, 0, 0}, {BREATH, GEN_PAN, 100, LINK, 0}}, 0},
    {"LinkNothingFeeds", {{LINK, GEN_PAN, 100, 0, 0}}, 0},
    {"ChainEndsAtNoGenerator", {{MOD_WHEEL, FEEDS | 1, 100, 0, 0}, {LINK, 200, 100, 0, 0}}, 0},
};

class BrokenChain : public ::testing::TestWithParam<BrokenChainCase> {};

TEST_P(BrokenChain, IsLeftOutWhole) {
  FontBuilder b = one_zone_font();
  SfZone& zone = b.font.instrument_zones[0];
  zone.first_modulator = 0;
  zone.modulator_count = uint32_t(GetParam().zone.size());
  b.font.modulators = GetParam().zone;
  const GatherResult r = gather(b);
  EXPECT_EQ(r.count, DEFAULT_COUNT + GetParam().kept);
  for (int k = 0; k < r.count; k++) {
    EXPECT_EQ(r.list[k].feeds, 0) << k;
    EXPECT_LT(r.list[k].destination, GEN_COUNT) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenChain, ::testing::ValuesIn(BROKEN_CHAINS),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ModulatorGathering, ChainComesFeederFirstAndSumsIntoItsEnd) {
  // Zone order: the end of the chain (link to attenuation), then two that feed
  // it (controllers 1 and 2 at full amount), one through a middle link.
  FontBuilder b = one_zone_font();
  b.give_modulators(&b.font.instrument_zones[0], {SfModulator{LINK, GEN_ATTENUATION, 200, 0, 0},
                                                  SfModulator{MOD_WHEEL, FEEDS | 0, 16384, 0, 0},
                                                  SfModulator{LINK, FEEDS | 0, 32767, 0, 0},
                                                  SfModulator{BREATH, FEEDS | 2, 16384, 0, 0}});
  const GatherResult r = gather(b);
  ASSERT_EQ(r.count, DEFAULT_COUNT + 4);
  for (int k = 0; k < r.count; k++) {
    if (r.list[k].feeds > 0) {
      EXPECT_GT(r.list[k].feeds - 1, k) << "feeds one before it";
    }
  }
  FontSources s;
  font_sources_defaults(&s);
  s.velocity = 127;
  s.cc[7] = 127;
  for (const auto& [wheel, breath, expected] : {std::tuple{0, 0, 0.0f}, {127, 0, 100.0f}, {127, 127, 200.0f},
                                                {0, 127, 100.0f}, {64, 0, 100.0f * 64 / 127}}) {
    s.cc[1] = uint8_t(wheel);
    s.cc[2] = uint8_t(breath);
    float g[GEN_COUNT] = {};
    font_apply_modulators(r.list, r.count, s, g);
    EXPECT_NEAR(g[GEN_ATTENUATION], expected, 0.05f) << wheel << " " << breath;
  }
}

struct SourceCase {
  const char* name;
  uint16_t source;
  int velocity, bend, cc1, cc10;
  float expected;
};

const SourceCase SOURCE_CASES[] = {
    {"NegativeConcaveVelocityFull", 0x0502, 127, 8192, 0, 64, 0.0f},
    {"NegativeConcaveVelocityHalf", 0x0502, 64, 8192, 0, 64, 0.12401f},  // -(40/96) log10(64/127)
    {"NegativeConcaveVelocityOne", 0x0502, 1, 8192, 0, 64, 0.87658f},
    {"NegativeLinearVelocity", 0x0102, 32, 8192, 0, 64, 1.0f - 32.0f / 127.0f},
    {"PitchWheelCentre", 0x020E, 100, 8192, 0, 64, 0.0f},
    {"PitchWheelTop", 0x020E, 100, 16383, 0, 64, 1.0f},
    {"PitchWheelBottom", 0x020E, 100, 0, 0, 64, -1.0f},
    {"PanCentre", 0x028A, 100, 8192, 0, 64, 0.0f},
    {"PanLeft", 0x028A, 100, 8192, 0, 0, -1.0f},
    {"ModWheelLinear", 0x0081, 100, 8192, 127, 64, 1.0f},
    {"ConvexVelocity", 0x0802, 64, 8192, 0, 64, 0.87599f},
    {"SwitchBelowHalf", 0x0C81, 100, 8192, 63, 64, 0.0f},
    {"SwitchAboveHalf", 0x0C81, 100, 8192, 64, 64, 1.0f},
    {"IllegalControllerIsZero", 0x0086, 100, 8192, 0, 64, 0.0f},  // CC 6, data entry
    {"NoControllerIsOne", 0x0000, 100, 8192, 0, 64, 1.0f},
};

class SourceValue : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceValue, MapsByTypePolarityAndDirection) {
  const SourceCase& c = GetParam();
  FontSources s;
  font_sources_defaults(&s);
  s.velocity = c.velocity;
  s.bend = c.bend;
  s.cc[1] = uint8_t(c.cc1);
  s.cc[10] = uint8_t(c.cc10);
  EXPECT_NEAR(font_source_value(c.source, s), c.expected, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceValue, ::testing::ValuesIn(SOURCE_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ModulatorOutput, PitchWheelScalesWithItsSensitivity) {
  FontSources s;
  font_sources_defaults(&s);
  const FontModulator wheel{0x020E, 0x0010, GEN_INITIAL_PITCH, 0, 12700, 0};
  s.bend = 0;
  s.bend_range = 2;
  EXPECT_NEAR(font_modulator_output(wheel, s), -200.0f, 1e-3f);
  s.bend_range = 12;
  EXPECT_NEAR(font_modulator_output(wheel, s), -1200.0f, 1e-2f);
}

TEST(ModulatorOutput, AbsoluteTransform) {
  FontSources s;
  font_sources_defaults(&s);
  s.cc[10] = 0;
  const FontModulator pan{0x028A, 0, GEN_PAN, 2, 500, 0};
  EXPECT_FLOAT_EQ(font_modulator_output(pan, s), 500.0f);
}

// ---- What a voice's modulators read ----

TEST(SourcesRead, DefaultModulatorsReadTheirControllersAndChannelPressure) {
  FontBuilder b = one_zone_font();
  const GatherResult g = gather(b);
  const FontSourceSet set = font_sources_read(g.list, g.count);
  for (int n = 0; n < 128; n++)
    EXPECT_EQ(set.has_controller(n), n == 1 || n == 7 || n == 10 || n == 11 || n == 91 || n == 93) << n;
  EXPECT_TRUE(set.channel_pressure);
  EXPECT_FALSE(set.key_pressure);
}

TEST(SourcesRead, SourceAndAmountSourceBothCount) {
  const FontModulator list[] = {
      {0x0082 | 0x0400, 0x00F7, GEN_ATTENUATION, 0, 100, 0},  // controller 2 (concave) x controller 119
      {0x000A, 0, GEN_PAN, 0, 100, 0},                       // key pressure
      {0x0002, 0x0003, GEN_FILTER_FC, 0, 100, 0},            // velocity x key: no controller
  };
  const FontSourceSet set = font_sources_read(list, 3);
  for (int n = 0; n < 128; n++) EXPECT_EQ(set.has_controller(n), n == 2 || n == 119) << n;
  EXPECT_FALSE(set.channel_pressure);
  EXPECT_TRUE(set.key_pressure);
}

}  // namespace
