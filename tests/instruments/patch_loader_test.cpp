// The patch loader: header checks, data conversion, loop and envelope rules,
// unit conversions and the handling of broken files.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "instruments/loader_fixture.h"

namespace {

std::vector<int> pcm_of(const PatchSample& s, int extra = 0) {
  std::vector<int> values;
  for (int i = 0; i < (s.data_end >> 12) + extra; i++) values.push_back(s.pcm[i]);
  return values;
}

// ---- Opening and header checks ----

struct HeaderCase {
  const char* label;
  std::string magic;
  std::string identifier;
  int instruments;
  int layers;
  const char* error;  // null: loads
};

class HeaderTest : public PatchTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTest, ChecksMagicIdentifierAndCounts) {
  const HeaderCase& c = GetParam();
  PatchFileFields patch = one(sample16({1, 2, 3}));
  patch.magic = c.magic;
  patch.identifier = c.identifier;
  patch.instruments = uint8_t(c.instruments);
  patch.layers = uint8_t(c.layers);
  std::string path = write_patch("h.pat", patch);
  InstrumentHolder held(read_patch_file(test_loading(synth), path.c_str(), -1, -1, -1, -1, -1, -1));
  if (!c.error) {
    ASSERT_NE(held.instrument, nullptr) << recorded_text();
    EXPECT_EQ(held.instrument->sample_count, 1);
    EXPECT_EQ(pcm_of(held.sample()), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(messages_of_type(MSG_ERROR), "");
    return;
  }
  EXPECT_EQ(held.instrument, nullptr);
  std::string expected = c.error;
  if (expected == "%s: not an instrument") expected = path + ": not an instrument";
  EXPECT_TRUE(has_message(expected, MSG_ERROR)) << recorded_text();
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderTest,
    ::testing::Values(
        HeaderCase{"magic110", PATCH_MAGIC_110, PATCH_IDENTIFIER, 1, 1, nullptr},
        HeaderCase{"magic100", PATCH_MAGIC_100, PATCH_IDENTIFIER, 1, 1, nullptr},
        HeaderCase{"zero_counts", PATCH_MAGIC_110, PATCH_IDENTIFIER, 0, 0, nullptr},
        HeaderCase{"wrong_magic", "GF1PATCH120", PATCH_IDENTIFIER, 1, 1, "%s: not an instrument"},
        HeaderCase{"wrong_identifier", PATCH_MAGIC_110, "ID#000003", 1, 1,
                   "%s: not an instrument"},
        HeaderCase{"two_instruments", PATCH_MAGIC_110, PATCH_IDENTIFIER, 2, 1,
                   "Can't handle patches with 2 instruments"},
        HeaderCase{"two_layers", PATCH_MAGIC_100, PATCH_IDENTIFIER, 1, 2,
                   "Can't handle instruments with 2 layers"},
        HeaderCase{"255_layers", PATCH_MAGIC_100, PATCH_IDENTIFIER, 0, 255,
                   "Can't handle instruments with 255 layers"}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(PatchTest, ShortOrEmptyFileIsNotAnInstrument) {
  for (size_t size : {size_t{0}, size_t{21}, size_t{PATCH_HEADER_SIZE - 1}}) {
    recording_log.messages.clear();
    std::string path = dir_ + "/short.pat";
    write_file(path, build_patch(PatchFileFields{}).substr(0, size));
    EXPECT_EQ(read_patch_file(test_loading(synth), path.c_str(), -1, -1, -1, -1, -1, -1), nullptr);
    EXPECT_TRUE(has_message(path + ": not an instrument", MSG_ERROR)) << size << recorded_text();
  }
}

TEST_F(PatchTest, HeaderWithNoSamplesGivesEmptyInstrument) {
  PatchFileFields patch;  // exactly the 239-byte header
  InstrumentHolder held(load(patch));
  ASSERT_NE(held.instrument, nullptr);
  EXPECT_EQ(held.instrument->sample_count, 0);
}

TEST_F(PatchTest, NullNameGivesNullSilently) {
  EXPECT_EQ(read_patch_file(test_loading(synth), nullptr, -1, -1, -1, -1, -1, -1), nullptr);
  EXPECT_TRUE(recording_log.messages.empty());
}

TEST_F(PatchTest, MissingFileIsReportedWithTheNameAsGiven) {
  std::string name = dir_ + "/nothing";
  EXPECT_EQ(read_patch_file(test_loading(synth), name.c_str(), -1, -1, -1, -1, -1, -1), nullptr);
  EXPECT_TRUE(has_message("Instrument `" + name + "' can't be found.", MSG_ERROR))
      << recorded_text();
}

TEST_F(PatchTest, SuffixesAreTriedInOrder) {
  // Files present -> the one that wins; .gz files are read through the decompressor.
  struct Case {
    std::vector<std::string> present;
    std::string winner;
  };
  std::string plain = write_patch("source.pat", one(sample16({5, -6, 7})));
  int round = 0;
  for (const Case& c : {Case{{"", ".pat"}, ""}, Case{{".gz", ".pat"}, ".pat"},
                        Case{{".pat.gz", ".gz"}, ".gz"}, Case{{".pat.gz"}, ".pat.gz"}}) {
    std::string name = dir_ + "/drum" + std::to_string(round++);
    for (const std::string& suffix : c.present) {
      std::string command = suffix.ends_with(".gz")
                                ? "gzip -c '" + plain + "' > '" + name + suffix + "'"
                                : "cp '" + plain + "' '" + name + suffix + "'";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    recording_log.messages.clear();
    InstrumentHolder held(read_patch_file(test_loading(synth), name.c_str(), -1, -1, -1, -1, -1, -1));
    ASSERT_NE(held.instrument, nullptr) << recorded_text();
    EXPECT_EQ(pcm_of(held.sample()), (std::vector<int>{5, -6, 7}));
    EXPECT_TRUE(has_message("Loading instrument " + name + c.winner, MSG_INFO)) << recorded_text();
  }
}

TEST_F(PatchTest, FoundAlongTheSearchPath) {
  write_patch("piano.pat", one(sample16({9})));
  prepend_search_dir(&files, dir_.c_str());
  InstrumentHolder held(read_patch_file(test_loading(synth), "piano", -1, -1, -1, -1, -1, -1));
  ASSERT_NE(held.instrument, nullptr) << recorded_text();
  EXPECT_TRUE(has_message("Loading instrument " + dir_ + "/piano.pat", MSG_INFO));
}

// ---- Sample data ----

struct DataCase {
  const char* label;
  uint8_t modes;
  std::string bytes;
  std::vector<int> expected;
};

class DataTest : public PatchTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataTest, BecomesSigned16BitWithZerosAfterTheEnd) {
  const DataCase& c = GetParam();
  PatchSampleFields s;
  s.modes = c.modes;
  s.data = c.bytes;
  InstrumentHolder held(load(one(s)));
  ASSERT_NE(held.instrument, nullptr) << recorded_text();
  std::vector<int> expected = c.expected;
  expected.insert(expected.end(), PCM_GUARD_SAMPLES, 0);
  EXPECT_EQ(pcm_of(held.sample(), PCM_GUARD_SAMPLES), expected);
  EXPECT_EQ(held.sample().data_end, int32_t(c.expected.size()) << 12);
  EXPECT_EQ(held.sample().mode_bits & (PSM_16BIT | PSM_UNSIGNED), c.modes & 3);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DataTest,
    ::testing::Values(
        DataCase{"u8", PSM_UNSIGNED, pcm8_bytes({0x00, 0x80, 0xFF}), {-32768, 0, 32512}},
        DataCase{"s8", 0, pcm8_bytes({0x80, 0x7F, 0x01, 0xFF}), {-32768, 32512, 256, -256}},
        DataCase{"u16", PSM_16BIT | PSM_UNSIGNED, pcm16_bytes({0x0000, 0x8000, 0xFFFF}),
                 {-32768, 0, 32767}},
        DataCase{"s16", PSM_16BIT, pcm16_bytes({-32768, -1, 0, 1, 32767}),
                 {-32768, -1, 0, 1, 32767}},
        DataCase{"s16_odd_size", PSM_16BIT, pcm16_bytes({300, -300}) + "\x7f", {300, -300}}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(PatchTest, EightBitLoopPointsAreCountedInSamples) {
  PatchSampleFields s;
  s.modes = PSM_UNSIGNED | PSM_LOOP;
  s.data = pcm8_bytes({0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0});
  s.loop_start = 2;
  s.loop_end = 5;
  InstrumentHolder held(load(one(s)));
  ASSERT_NE(held.instrument, nullptr);
  EXPECT_EQ(held.sample().data_end, 6 << 12);
  EXPECT_EQ(held.sample().loop_from, 2 << 12);
  EXPECT_EQ(held.sample().loop_to, 5 << 12);
}

TEST_F(PatchTest, BackwardLoopIsReversedWithMirroredLoop) {
  PatchSampleFields s = sample16({0, 1, 2, 3, 4, 5}, 1, 4);
  s.modes = PSM_16BIT | PSM_BACKWARD;
  std::string path = write_patch("rev.pat", one(s));
  InstrumentHolder held(read_patch_file(test_loading(synth), path.c_str(), -1, -1, -1, -1, -1, -1));
  ASSERT_NE(held.instrument, nullptr);
  const PatchSample& r = held.sample();
  std::vector<int> reversed{5, 4, 3, 2, 1, 0};
  reversed.insert(reversed.end(), PCM_GUARD_SAMPLES, 0);
  EXPECT_EQ(pcm_of(r, PCM_GUARD_SAMPLES), reversed);
  EXPECT_EQ(r.loop_from, 2 << 12);  // N - e
  EXPECT_EQ(r.loop_to, 5 << 12);    // N - s
  EXPECT_TRUE(r.mode_bits & PSM_LOOP);
  EXPECT_FALSE(r.mode_bits & PSM_BACKWARD);
  EXPECT_TRUE(has_message("Reverse loop in " + path, MSG_WARNING));
}

TEST_F(PatchTest, LoopPointsOutsideTheDataAreKeptInside) {
  struct Case {
    int32_t start, end;  // bytes
    int32_t from, to;    // expected, samples
  };
  for (Case c : {Case{-8, 6, 0, 3}, Case{2, 400, 1, 4}, Case{6, 2, 1, 1}, Case{100, 200, 4, 4}}) {
    PatchSampleFields s = sample16({1, 2, 3, 4});
    s.modes |= PSM_LOOP;
    s.loop_start = c.start;
    s.loop_end = c.end;
    InstrumentHolder held(load(one(s)));
    ASSERT_NE(held.instrument, nullptr);
    EXPECT_EQ(held.sample().loop_from, c.from << 12) << c.start << " " << c.end;
    EXPECT_EQ(held.sample().loop_to, c.to << 12) << c.start << " " << c.end;
  }
}

TEST_F(PatchTest, FractionsByteFillsLoopFractionBits) {
  PatchSampleFields s = sample16({1, 2, 3, 4, 5}, 1, 3);
  s.fractions = 0x3A;
  InstrumentHolder held(load(one(s)));
  ASSERT_NE(held.instrument, nullptr);
  EXPECT_EQ(held.sample().loop_from, (1 << 12) | 0xA00);
  EXPECT_EQ(held.sample().loop_to, (3 << 12) | 0x300);
}

TEST_F(PatchTest, SamplesKeepTheirKeyRangesAndRates) {
  PatchFileFields patch;
  for (int i = 0; i < 3; i++) {
    PatchSampleFields s = sample16({i + 1});
    s.key_low = 1000 * i + 1;
    s.key_high = 1000 * i + 999;
    s.key_root = 1000 * i + 500;
    s.sample_rate = uint16_t(11025 * (i + 1));
    patch.samples.push_back(s);
  }
  InstrumentHolder held(load(patch));
  ASSERT_NE(held.instrument, nullptr);
  ASSERT_EQ(held.instrument->sample_count, 3);
  for (int i = 0; i < 3; i++) {
    const PatchSample& s = held.sample(i);
    EXPECT_EQ(s.key_low, 1000 * i + 1);
    EXPECT_EQ(s.key_high, 1000 * i + 999);
    EXPECT_EQ(s.key_root, 1000 * i + 500);
    EXPECT_EQ(s.recorded_rate, 11025 * (i + 1));
    EXPECT_EQ(s.pcm[0], i + 1);
  }
}

TEST_F(PatchTest, DataLongerThanPositionsCanAddressIsCut) {
  std::vector<int> values(size_t(MAX_SAMPLE_FRAMES) + 5, 100);
  PatchSampleFields s = sample16(values, 10, MAX_SAMPLE_FRAMES + 3);
  PatchFileFields patch = one(s);
  patch.samples.push_back(sample16({7, 8}));  // read after the discarded rest
  InstrumentHolder held(load(patch));
  ASSERT_NE(held.instrument, nullptr) << recorded_text();
  EXPECT_EQ(held.sample(0).data_end, MAX_SAMPLE_FRAMES << 12);
  EXPECT_EQ(held.sample(0).loop_to, MAX_SAMPLE_FRAMES << 12);
  EXPECT_EQ(held.sample(0).pcm[MAX_SAMPLE_FRAMES], 0);
  EXPECT_EQ(pcm_of(held.sample(1)), (std::vector<int>{7, 8}));
}

// ---- Panning ----

TEST_F(PatchTest, BalanceBecomesPanPositionUnlessPanIsGiven) {
  struct Case {
    int balance, pan, expected;
  };
  for (Case c : {Case{0, -1, 4}, Case{7, -1, 60}, Case{15, -1, 124}, Case{0x1F, -1, 124},
                 Case{15, 0, 0}, Case{3, 127, 127}, Case{3, 200, 72}}) {
    PatchSampleFields s = sample16({1});
    s.balance = uint8_t(c.balance);
    InstrumentHolder held(load(one(s), c.pan));
    ASSERT_NE(held.instrument, nullptr);
    EXPECT_EQ(held.sample().pan_pos, c.expected) << c.balance << " " << c.pan;
  }
}

// ---- Loop and envelope rules ----

struct RuleCase {
  const char* label;
  uint8_t modes;       // besides PSM_16BIT
  int loop_rule;
  int env_rule;
  bool weird_rates;    // all six rates 63
  int last_offset;
  uint8_t expected;    // mode bits after loading, besides PSM_16BIT
  const char* trace;   // expected trace, or null for none of the rule traces
};

class RuleTest : public PatchTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RuleTest, AdjustsLoopSustainAndEnvelope) {
  const RuleCase& c = GetParam();
  PatchSampleFields s = sample16({1, 2, 3, 4, 5, 6}, 1, 5);
  s.modes = uint8_t(PSM_16BIT | c.modes);
  s.env_rate = c.weird_rates ? std::array<uint8_t, 6>{63, 63, 63, 63, 63, 63}
                             : std::array<uint8_t, 6>{63, 62, 61, 60, 59, 58};
  s.env_offset[5] = uint8_t(c.last_offset);
  InstrumentHolder held(load(one(s), -1, 100, -1, c.loop_rule, c.env_rule, -1));
  ASSERT_NE(held.instrument, nullptr);
  EXPECT_EQ(held.sample().mode_bits, uint8_t(PSM_16BIT | c.expected));
  const char* traces[] = {" - Removing loop and/or sustain", " - Removing envelope",
                          " - No loop, removing sustain and envelope",
                          " - Weirdness, removing envelope", " - No sustain, removing envelope"};
  for (const char* t : traces) {
    bool wanted = c.trace && std::string(c.trace).find(t) != std::string::npos;
    EXPECT_EQ(has_message(t, MSG_INFO), wanted) << t << "\n" << recorded_text();
  }
}

constexpr uint8_t L = PSM_LOOP, S = PSM_SUSTAIN, E = PSM_ENVELOPE, B = PSM_BIDIR,
                  R = PSM_BACKWARD;

INSTANTIATE_TEST_SUITE_P(
    Rules, RuleTest,
    ::testing::Values(
        RuleCase{"looped_auto_keeps", L | E, -1, -1, false, 0, L | S | E, nullptr},
        RuleCase{"looped_keep_env_weird", L | E, -1, 0, true, 200, L | S | E, nullptr},
        RuleCase{"looped_auto_weird_rates", L | E, -1, -1, true, 0, L | S,
                 " - Weirdness, removing envelope"},
        RuleCase{"looped_auto_last_offset_100", L | E, -1, -1, false, 100, L | S,
                 " - Weirdness, removing envelope"},
        RuleCase{"looped_auto_last_offset_99", L | E, -1, -1, false, 99, L | S | E, nullptr},
        RuleCase{"unlooped_auto", S | E, -1, -1, false, 0, 0,
                 " - No loop, removing sustain and envelope"},
        RuleCase{"bidir_without_sustain", B | E, -1, -1, false, 0, B,
                 " - No sustain, removing envelope"},
        RuleCase{"backward_without_sustain", R | E, -1, -1, false, 0, L,
                 " - No sustain, removing envelope"},
        RuleCase{"strip_env", L | E, -1, 1, false, 0, L | S, " - Removing envelope"},
        RuleCase{"strip_env_without_envelope", L, -1, 1, false, 0, L | S, nullptr},
        RuleCase{"strip_loop_then_auto", L | B | E, 1, -1, false, 0, 0,
                 " - Removing loop and/or sustain - No loop, removing sustain and envelope"},
        RuleCase{"strip_loop_keep_env", L | E, 1, 0, false, 0, E,
                 " - Removing loop and/or sustain"},
        RuleCase{"keep_loop_unlooped_keep_env", E, 0, 0, false, 0, E, nullptr},
        RuleCase{"bit7_left_alone", L | E | 128, -1, -1, false, 0, L | S | E | 128, nullptr}),
    [](const auto& test) { return std::string(test.param.label); });

// ---- Gain ----

TEST_F(PatchTest, GainComesFromThePeakOrFromAmp) {
  struct Case {
    std::vector<int> values;
    int amp;
    float gain;
  };
  for (const Case& c : {Case{{100, -16384, 300}, -1, 2.0f}, Case{{-32768, 8192, -8000}, -1, 4.0f},
                        Case{{0, 0, 0}, -1, 1.0f}, Case{{-32768}, -1, 1.0f},
                        Case{{32767}, -1, float(32768.0 / 32767)}, Case{{16384}, 100, 1.0f},
                        Case{{16384}, 250, 2.5f}, Case{{16384}, 0, 0.0f}}) {
    recording_log.messages.clear();
    InstrumentHolder held(load(one(sample16(c.values)), -1, c.amp));
    ASSERT_NE(held.instrument, nullptr);
    EXPECT_EQ(held.sample().gain, c.gain) << c.values[0] << " amp " << c.amp;
    char trace[64];
    std::snprintf(trace, sizeof trace, " * volume comp: %f", double(c.gain));
    EXPECT_EQ(has_message(trace, MSG_INFO), c.amp == -1) << recorded_text();
  }
}

// ---- Envelope, tremolo and vibrato conversions (22050 Hz, control ratio 22) ----

TEST_F(PatchTest, EnvelopeStepsAndLevels) {
  PatchSampleFields s = sample16({1});
  s.env_rate = {0x3F, 0x4A, 0x81, 0xC5, 0x00, 0xFF};
  s.env_offset = {250, 1, 0, 128, 255, 7};
  // (rate & 63) << 3 x (3 - (rate >> 6)), x 44100 / 22050, x 22, then << 10 or << 9
  const int32_t fast[6] = {1453326336, 28835840, 360448, 225280, 0, 2838528};
  for (int decay : {1, 0}) {
    ScopedOverride<int> setting(settings.fast_decay, decay);
    InstrumentHolder held(load(one(s)));
    ASSERT_NE(held.instrument, nullptr);
    for (int st = 0; st < 6; st++) {
      EXPECT_EQ(held.sample().env_step[st], decay ? fast[st] : fast[st] / 2) << st;
      EXPECT_EQ(held.sample().env_level[st], int32_t(s.env_offset[st]) << 22) << st;
    }
  }
}

TEST_F(PatchTest, EnvelopeStepSaturatesInsteadOfOverflowing) {
  PatchSampleFields s = sample16({1});
  s.env_rate = {0x3F, 0, 0, 0, 0, 0};
  ScopedOverride<int> ratio(settings.control_ratio, 255);
  ScopedOverride<int32_t> rate(memory_output.sample_rate, 8000);
  InstrumentHolder held(load(one(s)));
  ASSERT_NE(held.instrument, nullptr);
  EXPECT_EQ(held.sample().env_step[0], INT32_MAX);
}

struct ModulationCase {
  int32_t output_rate;
  int ratio;
  uint8_t trem_sweep, trem_rate, trem_depth, vib_sweep, vib_rate, vib_depth;
  int32_t trem_sweep_step, trem_phase_step, vib_sweep_step, vib_ctl_ratio;
  const char* trem_trace;
  const char* vib_trace;
};

class ModulationTest : public PatchTest, public ::testing::WithParamInterface<ModulationCase> {};

TEST_P(ModulationTest, ConvertsTremoloAndVibrato) {
  const ModulationCase& c = GetParam();
  ScopedOverride<int32_t> rate(memory_output.sample_rate, c.output_rate);
  settings.control_ratio = c.ratio;
  PatchSampleFields s = sample16({1});
  s.trem_sweep = c.trem_sweep;
  s.trem_rate = c.trem_rate;
  s.trem_depth = c.trem_depth;
  s.vib_sweep = c.vib_sweep;
  s.vib_rate = c.vib_rate;
  s.vib_depth = c.vib_depth;
  InstrumentHolder held(load(one(s)));
  ASSERT_NE(held.instrument, nullptr);
  const PatchSample& p = held.sample();
  EXPECT_EQ(p.trem_sweep_step, c.trem_sweep_step);
  EXPECT_EQ(p.trem_phase_step, c.trem_phase_step);
  EXPECT_EQ(p.trem_depth, c.trem_phase_step ? c.trem_depth : 0);
  EXPECT_EQ(p.vib_sweep_step, c.vib_sweep_step);
  EXPECT_EQ(p.vib_ctl_ratio, c.vib_ctl_ratio);
  EXPECT_EQ(p.vib_depth, c.vib_ctl_ratio ? c.vib_depth : 0);
  EXPECT_TRUE(has_message(c.trem_trace, MSG_INFO)) << recorded_text();
  EXPECT_TRUE(has_message(c.vib_trace, MSG_INFO)) << recorded_text();
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, ModulationTest,
    ::testing::Values(
        // sweep: 22 x 38 x 65536 / (10 x 22050) = 248; phase: 20 x 1024 x 22 x 32 / (38 x 22050)
        // = 17; ctl: 38 x 22050 / (30 x 64) = 436; vibrato sweep: 38 x 436 x 65536 / (5 x 22050)
        ModulationCase{22050, 22, 10, 20, 40, 5, 30, 50, 248, 17, 9848, 436,
                       " * tremolo: sweep 248, phase 17, depth 40",
                       " * vibrato: sweep 9848, ctl 436, depth 50"},
        ModulationCase{44100, 44, 10, 20, 40, 5, 30, 50, 248, 17, 9848, 872,
                       " * tremolo: sweep 248, phase 17, depth 40",
                       " * vibrato: sweep 9848, ctl 872, depth 50"},
        ModulationCase{22050, 22, 0, 255, 1, 0, 1, 1, 0, 219, 0, 13092,
                       " * tremolo: sweep 0, phase 219, depth 1",
                       " * vibrato: sweep 0, ctl 13092, depth 1"},
        ModulationCase{22050, 22, 10, 20, 0, 5, 30, 0, 0, 0, 0, 0, " * no tremolo",
                       " * no vibrato"},
        ModulationCase{22050, 22, 10, 0, 40, 5, 0, 50, 0, 0, 0, 0, " * no tremolo",
                       " * no vibrato"}),
    [](const ::testing::TestParamInfo<ModulationCase>& row) {
      const ModulationCase& c = row.param;
      return "At" + std::to_string(c.output_rate) + "Ratio" + std::to_string(c.ratio) + "TremoloRate" +
             std::to_string(c.trem_rate) + "Depth" + std::to_string(c.trem_depth) + "VibratoRate" +
             std::to_string(c.vib_rate) + "Depth" + std::to_string(c.vib_depth);
    });

// ---- Tail, fixed note ----

TEST_F(PatchTest, StripTailEndsTheDataAtTheLoopEnd) {
  PatchSampleFields s = sample16({1, 2, 3, 4, 5, 6, 7, 8}, 2, 5);
  s.fractions = 0x80;
  InstrumentHolder held(load(one(s), -1, -1, -1, -1, -1, 1));
  ASSERT_NE(held.instrument, nullptr);
  EXPECT_EQ(held.sample().data_end, (5 << 12) | 0x800);
  EXPECT_EQ(held.sample().loop_to, held.sample().data_end);
  EXPECT_TRUE(has_message(" - Stripping tail", MSG_INFO));
}

TEST_F(PatchTest, FixedNoteIsStoredAndOnlyOneShotsArePreResampled) {
  PatchFileFields patch;
  patch.samples = {sample16(std::vector<int>(100, 5)), sample16(std::vector<int>(100, 5), 10, 90)};
  for (PatchSampleFields& s : patch.samples) s.key_root = key_freq_table[40];
  InstrumentHolder held(load(patch, -1, -1, 40));
  ASSERT_NE(held.instrument, nullptr);
  EXPECT_EQ(held.sample(0).fixed_note, 40);
  EXPECT_EQ(held.sample(0).recorded_rate, 0);  // 44100 Hz to 22050 Hz at its root
  EXPECT_EQ(held.sample(0).data_end, 50 << 12);
  EXPECT_EQ(held.sample(1).fixed_note, 40);
  EXPECT_EQ(held.sample(1).recorded_rate, 44100);
  EXPECT_EQ(held.sample(1).data_end, 100 << 12);

  InstrumentHolder plain(load(patch));
  EXPECT_EQ(plain.sample(0).fixed_note, 0);
  EXPECT_EQ(plain.sample(0).recorded_rate, 44100);
}

TEST_F(PatchTest, AntialiasingRunsBeforeTheGainWhenOn) {
  settings.antialiasing = 1;
  InstrumentHolder held(load(one(sample16(std::vector<int>(200, 1000)))));
  ASSERT_NE(held.instrument, nullptr);
  EXPECT_EQ(held.sample().pcm[100], 1001);
  // The gain follows the filtered peak, the overshoot next to the edges.
  int peak = *std::max_element(held.sample().pcm, held.sample().pcm + 200);
  EXPECT_GT(peak, 1001);
  EXPECT_EQ(held.sample().gain, float(32768.0 / peak));
  EXPECT_EQ(held.sample().data_end, 200 << 12);
  EXPECT_EQ(held.sample().pcm[200], 0);
}

// ---- Broken files ----

struct BrokenCase {
  const char* label;
  size_t keep;        // bytes of the file kept; 0 = the whole file
  int sample_count;   // header byte; -1 = the real count
  std::optional<int32_t> data_size;  // of the second sample; none = real
  int failing_sample;
};

class BrokenTest : public PatchTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenTest, ReportsTheSampleAndFreesEverything) {
  const BrokenCase& c = GetParam();
  PatchFileFields patch;
  patch.samples = {sample16({1, 2, 3, 4}), sample16({5, 6, 7, 8})};
  patch.sample_count = c.sample_count;
  patch.samples[1].data_size = c.data_size;
  std::string bytes = build_patch(patch);
  if (c.keep) bytes.resize(c.keep);
  std::string path = dir_ + "/broken.pat";
  write_file(path, bytes);
  EXPECT_EQ(read_patch_file(test_loading(synth), path.c_str(), -1, -1, -1, -1, -1, -1), nullptr);
  EXPECT_TRUE(has_message("Error reading sample " + std::to_string(c.failing_sample), MSG_ERROR))
      << recorded_text();
}

constexpr size_t FIRST_END = PATCH_HEADER_SIZE + PATCH_SAMPLE_HEADER_SIZE + 8;

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenTest,
    ::testing::Values(BrokenCase{"first_header_cut", PATCH_HEADER_SIZE + 50, -1, {}, 0},
                      BrokenCase{"first_data_cut", FIRST_END - 1, -1, {}, 0},
                      BrokenCase{"second_header_cut", FIRST_END + 95, -1, {}, 1},
                      BrokenCase{"second_data_cut", FIRST_END + 96 + 7, -1, {}, 1},
                      BrokenCase{"count_too_large", 0, 200, {}, 2},
                      BrokenCase{"data_size_beyond_file", 0, -1, 1000000, 1},
                      BrokenCase{"data_size_huge", 0, -1, INT32_MAX, 1},
                      BrokenCase{"data_size_negative", 0, -1, -2, 1}),
    [](const auto& test) { return std::string(test.param.label); });

}  // namespace
