// What a font song's messages do, measured in the library's output: a font
// built here whose presets all play one 440 Hz sine with different root keys,
// so that the frequency heard names the preset that played (and the tuning).
// GS drum parts, variation banks in GS, XG and GM2 modes with the capital
// tone's fallback, master volume, bank select waiting for the program change,
// the standard kit's fallback, tuning dumps, Scala files, a held note retuned,
// the bend range's cents, portamento, mono legato and the velocity curve.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "library/library_fixture.h"
#include "quavelin/quavelin.h"
#include "support/sf2_builder.h"
#include "support/smf_builder.h"
#include "support/test_support.h"

namespace {

constexpr unsigned RATE = 22050;
constexpr int TICKS = 96;  // a quarter note: half a second at the default tempo
constexpr double TONE_HZ = 440.0;
constexpr int TONE_FRAMES = 2205;  // 44 periods: the loop joins without a step

// Generators by number, as the file writes them.
constexpr uint16_t GEN_KEY_RANGE = 43, GEN_SAMPLE_ID = 53, GEN_INSTRUMENT = 41, GEN_MODES = 54;
constexpr uint16_t GEN_ROOT_KEY = 58, GEN_ATTACK = 34, GEN_RELEASE = 38;

// Root keys: a preset's tone at key k is 440 Hz x 2^((k - root) / 12).
constexpr int CAPITAL_ROOT = 69;      // bank 0 program 0
constexpr int GS_VARIATION_ROOT = 57; // bank 8 program 0: an octave up
constexpr int XG_VARIATION_ROOT = 62; // bank 1 program 0: a fifth up
constexpr int KIT_ROOT = 38;          // standard kit (drum set 0): its snare is 440 Hz
constexpr int KIT_25_ROOT = 26;       // kit 25: keys 40-50 only

double hz_of(int key, int root) { return TONE_HZ * std::exp2((key - root) / 12.0); }
double cents_between(double a, double b) { return 1200.0 * std::log2(a / b); }

Sf2Zone instrument_zone(int key_low, int key_high, int root, std::vector<Sf2Gen> extra = {}) {
  Sf2Zone zone{{sf2_range(GEN_KEY_RANGE, key_low, key_high)}, {}};
  for (const Sf2Gen& g : extra) zone.gens.push_back(g);
  zone.gens.push_back({GEN_MODES, 1});
  zone.gens.push_back({GEN_ROOT_KEY, uint16_t(root)});
  zone.gens.push_back({GEN_SAMPLE_ID, 0});
  return zone;
}

// A font with the one looped sine sample (root key 69) and nothing else yet.
Sf2Font sine_font() {
  Sf2Font font;
  std::vector<int16_t> pcm;
  for (int i = 0; i < TONE_FRAMES; i++) pcm.push_back(int16_t(std::lround(12000.0 * std::sin(2.0 * M_PI * 44 * i / TONE_FRAMES))));
  pcm.insert(pcm.end(), 46, 0);  // the zeros a font puts after each sample
  font.smpl = sf2_pcm(pcm);
  font.samples = {{"sine", 0, TONE_FRAMES, 0, TONE_FRAMES, RATE, 69}};
  return font;
}

std::string test_font() {
  Sf2Font font = sine_font();
  const uint16_t slow_attack = uint16_t(int16_t(std::lround(1200.0 * std::log2(0.2))));
  const uint16_t quick_release = uint16_t(int16_t(std::lround(1200.0 * std::log2(0.01))));
  font.instruments = {{"Capital", {instrument_zone(0, 127, CAPITAL_ROOT, {{GEN_RELEASE, quick_release}})}},
                      {"GsVariation", {instrument_zone(0, 127, GS_VARIATION_ROOT)}},
                      {"XgVariation", {instrument_zone(0, 127, XG_VARIATION_ROOT)}},
                      {"StandardKit", {instrument_zone(35, 81, KIT_ROOT)}},
                      {"Kit25", {instrument_zone(40, 50, KIT_25_ROOT)}},
                      {"SlowAttack", {instrument_zone(0, 127, CAPITAL_ROOT, {{GEN_ATTACK, slow_attack}})}}};
  auto preset = [](const char* name, uint16_t program, uint16_t bank, uint16_t instrument) {
    return Sf2Preset{name, program, bank, {{{{GEN_INSTRUMENT, instrument}}, {}}}};
  };
  font.presets = {preset("Capital", 0, 0, 0),  preset("GsVariation", 0, 8, 1), preset("XgVariation", 0, 1, 2),
                  preset("Standard", 0, 128, 3), preset("Kit25", 25, 128, 4),  preset("SlowAttack", 1, 0, 5)};
  return sf2_file(font);
}

// ---- Songs ----

std::string sysex(uint32_t delta, std::initializer_list<int> body) {
  std::string bytes = smf_vlq(delta) + char(0xF0) + smf_vlq(uint32_t(body.size()) + 1);
  for (int b : body) bytes += char(b);
  return bytes + char(0xF7);
}
// A GS data set with its checksum.
std::string gs(uint32_t delta, int a1, int a2, int a3, int value) {
  const int check = (128 - (a1 + a2 + a3 + value) % 128) % 128;
  return sysex(delta, {0x41, 0x10, 0x42, 0x12, a1, a2, a3, value, check});
}
std::string gs_reset() { return gs(0, 0x40, 0x00, 0x7F, 0x00); }
std::string xg_on() { return sysex(0, {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00}); }
std::string gm2_on() { return sysex(0, {0x7E, 0x7F, 0x09, 0x03}); }
std::string ev(uint32_t delta, std::initializer_list<int> bytes) { return smf_event(delta, bytes); }
// A registered parameter's data entry on channel 0: MSB, and LSB when >= 0.
std::string rpn(int parameter, int msb, int lsb = -1) {
  std::string s = ev(0, {0xB0, 101, 0}) + ev(0, {0xB0, 100, parameter}) + ev(0, {0xB0, 6, msb});
  if (lsb >= 0) s += ev(0, {0xB0, 38, lsb});
  return s;
}
std::string song_of(const std::string& events) { return smf_file(0, TICKS, {events}); }

// ---- Rendering and measuring ----

class SongMessages : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    dir_ = make_temp_dir();
    write_file(dir_ + "/font.sf2", test_font());
    write_file(dir_ + "/fonts_only.cfg", "# the font alone\n");
  }
  // The left channel of a song rendered with the font.
  std::vector<double> render(const std::string& song, long bank_select = 0, const std::string& scale = "",
                             const std::string& font = "font.sf2", bool with_patches = false) {
    // With the patches, the programs the font lacks play from them.
    const std::string config = with_patches ? LIBRARY_CONFIG : dir_ + "/fonts_only.cfg";
    quavelin_synth* synth = quavelin_new(config.c_str(), RATE, 0);
    EXPECT_NE(synth, nullptr) << quavelin_error(nullptr);
    std::vector<double> left;
    if (!synth) return left;
    messages_.clear();
    quavelin_set_message_callback(synth, [](void* user, int, const char* text) {
      static_cast<std::vector<std::string>*>(user)->push_back(text);
    }, &messages_);
    EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_VERBOSITY, 2), 0);
    EXPECT_EQ(quavelin_add_soundfont(synth, (dir_ + "/" + font).c_str()), 0);
    EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_BANK_SELECT, bank_select), 0);
    // The voices as they are: no reverb or chorus on top of them.
    EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_REVERB, 0), 0);
    EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_CHORUS, 0), 0);
    if (!scale.empty()) {
      write_file(dir_ + "/scale.scl", scale);
      EXPECT_EQ(quavelin_set_tuning(synth, (dir_ + "/scale.scl").c_str(), nullptr), 0) << quavelin_error(synth);
    }
    quavelin_song* s = quavelin_open_memory(synth, song.data(), song.size());
    EXPECT_NE(s, nullptr) << quavelin_error(synth);
    std::vector<int16_t> frames(2 * 4096);
    long n = 0;
    right_.clear();
    while (s && (n = quavelin_render_s16(s, frames.data(), 4096)) > 0) {
      for (long i = 0; i < n; i++) left.push_back(frames[size_t(2 * i)]);
      for (long i = 0; i < n; i++) right_.push_back(frames[size_t(2 * i + 1)]);
    }
    quavelin_delete(synth);
    return left;
  }
  std::string dir_;
  std::vector<double> right_;  // the right channel of the last render
  std::vector<std::string> messages_;  // what the last render reported, to -v
  bool reported(const std::string& text) const {
    for (const std::string& m : messages_)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

size_t at(double seconds) { return size_t(seconds * RATE); }

// The frequency over [from, to) seconds: whole periods between the first and
// last upward zero crossings, each crossing placed by interpolation.
double frequency(const std::vector<double>& x, double from, double to) {
  double first = -1, last = -1;
  int periods = -1;
  for (size_t k = at(from) + 1; k < at(to) && k < x.size(); k++) {
    if (!(x[k - 1] < 0.0 && x[k] >= 0.0)) continue;
    const double t = double(k - 1) + x[k - 1] / (x[k - 1] - x[k]);
    if (first < 0) first = t;
    last = t;
    periods++;
  }
  return periods > 0 ? periods * double(RATE) / (last - first) : 0.0;
}

double rms_db(const std::vector<double>& x, double from, double to) {
  double sum = 0;
  size_t n = 0;
  for (size_t k = at(from); k < at(to) && k < x.size(); k++, n++) sum += x[k] * x[k];
  return n ? 10.0 * std::log10(sum / double(n) + 1e-9) : -1000.0;
}

// ---- GS drum part ----

TEST_F(SongMessages, GsDrumPartPlaysChannelOneAsDrumsAndChannelTenMelodic) {
  const std::string notes = ev(0, {0x90, 38, 100}) + ev(TICKS, {0x80, 38, 0}) + ev(0, {0x99, 69, 100}) +
                            ev(TICKS, {0x89, 69, 0});
  const std::vector<double> assigned = render(song_of(gs_reset() + gs(0, 0x40, 0x11, 0x15, 1) +
                                                      gs(0, 0x40, 0x10, 0x15, 0) + notes));
  EXPECT_NEAR(cents_between(frequency(assigned, 0.1, 0.45), hz_of(38, KIT_ROOT)), 0.0, 3.0) << "channel 1's snare";
  EXPECT_NEAR(cents_between(frequency(assigned, 0.6, 0.95), hz_of(69, CAPITAL_ROOT)), 0.0, 3.0) << "channel 10 melodic";
  const std::vector<double> plain = render(song_of(gs_reset() + notes));
  EXPECT_NEAR(cents_between(frequency(plain, 0.1, 0.45), hz_of(38, CAPITAL_ROOT)), 0.0, 3.0) << "without the part";
  EXPECT_NEAR(cents_between(frequency(plain, 0.6, 0.95), hz_of(69, KIT_ROOT)), 0.0, 3.0);
}

TEST_F(SongMessages, BadChecksumIsIgnoredAndCountedAtVerbose) {
  const std::string bad = sysex(0, {0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x15, 0x01, 0x00});
  const std::vector<double> x = render(song_of(gs_reset() + bad + ev(0, {0x90, 38, 100}) + ev(TICKS, {0x80, 38, 0})));
  EXPECT_NEAR(cents_between(frequency(x, 0.1, 0.45), hz_of(38, CAPITAL_ROOT)), 0.0, 3.0);
  EXPECT_TRUE(reported(": 1 system exclusive messages ignored (bad checksum, wrong length or unknown address)"));
}

TEST_F(SongMessages, KitFallbacksAreCountedAtVerbose) {
  render(song_of(ev(0, {0xC9, 25}) + ev(0, {0x99, 38, 100}) + ev(TICKS, {0x89, 38, 0}) + ev(0, {0x99, 38, 100}) +
                 ev(TICKS, {0x89, 38, 0}) + ev(0, {0x99, 40, 100}) + ev(TICKS, {0x89, 40, 0})));
  std::string all;
  for (const std::string& m : messages_) all += m + "\n";
  EXPECT_TRUE(reported("Drum notes the kit lacks, played from the standard kit: 2")) << all;
}

// ---- Bank select ----

struct BankCase {
  const char* name;
  std::string setup;   // before the note
  int channel;         // of the note
  int key;
  long bank_select;    // the option: 0 auto .. 3 GM2
  double expected_hz;
};

void PrintTo(const BankCase& c, std::ostream* out) { *out << c.name; }

std::string bank(int channel, int msb, int lsb, int program) {
  return ev(0, {0xB0 | channel, 0, msb}) + ev(0, {0xB0 | channel, 32, lsb}) + ev(0, {0xC0 | channel, program});
}

const BankCase BANK_CASES[] = {
    {"GsVariation", gs_reset() + bank(0, 8, 0, 0), 0, 69, 0, hz_of(69, GS_VARIATION_ROOT)},
    {"NoResetIsGs", bank(0, 8, 0, 0), 0, 69, 0, hz_of(69, GS_VARIATION_ROOT)},
    {"GsMissingVariationPlaysTheCapitalTone", gs_reset() + bank(0, 9, 0, 0), 0, 69, 0, hz_of(69, CAPITAL_ROOT)},
    {"XgLsbVariation", xg_on() + bank(0, 0, 1, 0), 0, 69, 0, hz_of(69, XG_VARIATION_ROOT)},
    {"XgMsb127IsADrumKit", xg_on() + bank(1, 127, 0, 0), 1, 38, 0, hz_of(38, KIT_ROOT)},
    {"XgMsb126IsADrumKit", xg_on() + bank(1, 126, 0, 0), 1, 38, 0, hz_of(38, KIT_ROOT)},
    {"Gm2Msb121LsbVariation", gm2_on() + bank(0, 121, 1, 0), 0, 69, 0, hz_of(69, XG_VARIATION_ROOT)},
    {"Gm2Msb120IsADrumKit", gm2_on() + bank(1, 120, 0, 0), 1, 38, 0, hz_of(38, KIT_ROOT)},
    {"XgOptionWithoutReset", bank(0, 0, 1, 0), 0, 69, 2, hz_of(69, XG_VARIATION_ROOT)},
    {"GsOptionOverXgReset", xg_on() + bank(0, 8, 1, 0), 0, 69, 1, hz_of(69, GS_VARIATION_ROOT)},
    {"BankSelectWithoutProgramChangeLeavesTheSound", ev(0, {0xC0, 0}) + ev(0, {0xB0, 0, 8}), 0, 69, 0,
     hz_of(69, CAPITAL_ROOT)},
    {"KitWithoutTheNotePlaysTheStandardKit", ev(0, {0xC9, 25}), 9, 38, 0, hz_of(38, KIT_ROOT)},
    {"KitPlaysItsOwnNotes", ev(0, {0xC9, 25}), 9, 40, 0, hz_of(40, KIT_25_ROOT)},
};

class BankSelect : public SongMessages, public ::testing::WithParamInterface<BankCase> {};

TEST_P(BankSelect, PlaysThePresetTheModeChooses) {
  const BankCase& c = GetParam();
  const std::string note = ev(0, {0x90 | c.channel, c.key, 100}) + ev(TICKS, {0x80 | c.channel, c.key, 0});
  const std::vector<double> x = render(song_of(c.setup + note), c.bank_select);
  EXPECT_NEAR(cents_between(frequency(x, 0.1, 0.45), c.expected_hz), 0.0, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BankSelect, ::testing::ValuesIn(BANK_CASES),
                         [](const ::testing::TestParamInfo<BankCase>& param_info) { return std::string(param_info.param.name); });

// ---- Levels ----

TEST_F(SongMessages, MasterVolumeAtHalfIsSixDecibelsDown) {
  const std::string note = ev(0, {0x90, 69, 100}) + ev(TICKS, {0x80, 69, 0});
  const double full = rms_db(render(song_of(note)), 0.1, 0.45);
  const double half = rms_db(render(song_of(sysex(0, {0x7F, 0x7F, 0x04, 0x01, 0x00, 0x40}) + note)), 0.1, 0.45);
  EXPECT_NEAR(half - full, 20.0 * std::log10(8192.0 / 16383.0), 0.05);
}

TEST_F(SongMessages, MasterBalanceTurnsTheFarSideDown) {
  const std::string note = ev(0, {0x90, 69, 100}) + ev(TICKS, {0x80, 69, 0});
  const double left = rms_db(render(song_of(note)), 0.1, 0.45), right = rms_db(right_, 0.1, 0.45);
  // Halfway to the left: the right side at half, the left as it was.
  const double half_left = rms_db(render(song_of(sysex(0, {0x7F, 0x7F, 0x04, 0x02, 0x00, 0x20}) + note)), 0.1, 0.45);
  EXPECT_NEAR(half_left - left, 0.0, 0.05);
  EXPECT_NEAR(rms_db(right_, 0.1, 0.45) - right, 20.0 * std::log10(0.5), 0.05);
  // All the way right: the left side silent.
  EXPECT_LT(rms_db(render(song_of(sysex(0, {0x7F, 0x7F, 0x04, 0x02, 0x7F, 0x7F}) + note)), 0.1, 0.45) - left, -60.0);
  EXPECT_NEAR(rms_db(right_, 0.1, 0.45) - right, 0.0, 0.05);
}

TEST_F(SongMessages, VelocityCurveIsTheStandardsConcaveOverNinetySixDecibels) {
  auto level = [&](int velocity) {
    return rms_db(render(song_of(ev(0, {0x90, 69, velocity}) + ev(TICKS, {0x80, 69, 0}))), 0.1, 0.45);
  };
  EXPECT_NEAR(level(127) - level(111), 2.34, 0.05);
}

// ---- A font's NRPNs ----

// NRPN MSB 120, LSB the generator, then data entry: 8192 + n adds n to it.
std::string generator_nrpn(int generator, int offset) {
  const int value = 8192 + offset;
  return ev(0, {0xB0, 99, 120}) + ev(0, {0xB0, 98, generator}) + ev(0, {0xB0, 6, value >> 7}) +
         ev(0, {0xB0, 38, value & 127});
}

TEST_F(SongMessages, FontNrpnOffsetsGenerators) {
  const std::string note = ev(0, {0x90, 69, 100}) + ev(TICKS, {0x80, 69, 0});
  const std::vector<double> plain = render(song_of(note));
  const std::vector<double> octave = render(song_of(generator_nrpn(51, 12) + note));  // coarse tune
  EXPECT_NEAR(cents_between(frequency(octave, 0.1, 0.45), 2 * TONE_HZ), 0.0, 1.0);
  const std::vector<double> quieter = render(song_of(generator_nrpn(48, 100) + note));  // attenuation, cB
  EXPECT_NEAR(rms_db(quieter, 0.1, 0.45) - rms_db(plain, 0.1, 0.45), -10.0, 0.05);
}

// ---- Modulator curves ----

// Velocity on attenuation, 48 dB at most, through each curve type: the
// standard's default velocity modulator is cancelled (amount 0) where the
// curve is another one, and replaced where it is the same.
constexpr uint16_t VELOCITY = 2, NEGATIVE = 0x100, CONCAVE = 0x400, CONVEX = 0x800, SWITCH = 0xC00;
constexpr uint16_t DEFAULT_VELOCITY_SOURCE = VELOCITY | NEGATIVE | CONCAVE;
constexpr int CURVE_RANGE_CB = 480;

std::string curve_font(uint16_t source) {
  Sf2Font font = sine_font();
  Sf2Zone zone = instrument_zone(0, 127, CAPITAL_ROOT);
  constexpr uint16_t ATTENUATION = 48;
  if (source != DEFAULT_VELOCITY_SOURCE) zone.mods.push_back({DEFAULT_VELOCITY_SOURCE, ATTENUATION, 0, 0, 0});
  zone.mods.push_back({source, ATTENUATION, CURVE_RANGE_CB, 0, 0});
  font.instruments = {{"Curve", {zone}}};
  font.presets = {{"Curve", 0, 0, {{{{GEN_INSTRUMENT, 0}}, {}}}}};
  return sf2_file(font);
}

// The standard's curves of a 0..1 source value.
double curve(uint16_t type, double u) {
  if (type == CONCAVE) return u >= 1.0 ? 1.0 : std::min(1.0, -40.0 / 96.0 * std::log10(1.0 - u));
  if (type == CONVEX) return u <= 0.0 ? 0.0 : std::max(0.0, 1.0 + 40.0 / 96.0 * std::log10(u));
  if (type == SWITCH) return u >= 0.5 ? 1.0 : 0.0;
  return u;
}

struct CurveCase {
  const char* name;
  uint16_t source;
};

void PrintTo(const CurveCase& c, std::ostream* out) { *out << c.name; }

class ModulatorCurves : public SongMessages, public ::testing::WithParamInterface<CurveCase> {};

TEST_P(ModulatorCurves, VelocityMovesTheLevelAlongTheCurve) {
  const uint16_t source = GetParam().source;
  write_file(dir_ + "/curve.sf2", curve_font(source));
  auto level = [&](int velocity) {
    const std::string song = song_of(ev(0, {0x90, 69, velocity}) + ev(TICKS, {0x80, 69, 0}));
    return rms_db(render(song, 0, "", "curve.sf2"), 0.1, 0.45);
  };
  const bool negative = source & NEGATIVE;
  const uint16_t type = source & 0xC00;
  auto attenuation_db = [&](int velocity) {
    const double u = negative ? 1.0 - velocity / 127.0 : velocity / 127.0;
    return curve(type, u) * CURVE_RANGE_CB / 10.0;
  };
  const double top = level(127) + attenuation_db(127);  // the level without attenuation
  for (int velocity : {127, 112, 96, 80, 72, 66, 64, 63})
    EXPECT_NEAR(level(velocity), top - attenuation_db(velocity), 0.2) << "velocity " << velocity;
}

INSTANTIATE_TEST_SUITE_P(Types, ModulatorCurves,
                         ::testing::Values(CurveCase{"NegativeLinear", VELOCITY | NEGATIVE},
                                           CurveCase{"NegativeConcave", DEFAULT_VELOCITY_SOURCE},
                                           CurveCase{"NegativeConvex", VELOCITY | NEGATIVE | CONVEX},
                                           CurveCase{"NegativeSwitch", VELOCITY | NEGATIVE | SWITCH},
                                           CurveCase{"PositiveLinear", VELOCITY},
                                           CurveCase{"PositiveConcave", VELOCITY | CONCAVE}),
                         [](const ::testing::TestParamInfo<CurveCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// ---- Tuning ----

// Key k of 19 equal steps to the octave, key 60 at middle C: in semitones.
double nineteen_tone(int key) { return 60.0 + (key - 60) * 12.0 / 19.0; }

std::string nineteen_tone_dump() {
  std::vector<int> body = {0x7E, 0x7F, 0x08, 0x01, 0x00};
  for (char c : std::string("nineteen equal  ")) body.push_back(c);
  for (int key = 0; key < 128; key++) {
    const double semitones = std::max(0.0, nineteen_tone(key));
    const int whole = int(std::floor(semitones));
    const int fraction = int(std::lround((semitones - whole) * 16384.0));
    const int carry = fraction == 16384;
    body.push_back(whole + carry);
    body.push_back(carry ? 0 : fraction >> 7);
    body.push_back(carry ? 0 : fraction & 127);
  }
  int check = 0;
  for (int b : body) check ^= b;
  body.push_back(check & 0x7F);
  std::string bytes = smf_vlq(0) + char(0xF0) + smf_vlq(uint32_t(body.size()) + 1);
  for (int b : body) bytes += char(b);
  return bytes + char(0xF7);
}

// Keys 60..72, a quarter of a second each.
std::string scale_notes() {
  std::string s;
  for (int key = 60; key <= 72; key++) s += ev(0, {0x90, key, 100}) + ev(TICKS / 2, {0x80, key, 0});
  return s;
}

void expect_nineteen_tone(const std::vector<double>& x) {
  for (int key = 60; key <= 72; key++) {
    const double start = 0.25 * (key - 60);
    const double expected = TONE_HZ * std::exp2((nineteen_tone(key) - CAPITAL_ROOT) / 12.0);
    EXPECT_NEAR(cents_between(frequency(x, start + 0.05, start + 0.24), expected), 0.0, 1.0) << "key " << key;
  }
}

TEST_F(SongMessages, BulkDumpTunesEveryKeyOnceItsProgramIsChosen) {
  expect_nineteen_tone(render(song_of(nineteen_tone_dump() + rpn(3, 0) + scale_notes())));
}

TEST_F(SongMessages, ScalaFileTunesEveryKey) {
  std::string scale = "! 19-tone equal temperament\n19 equal steps\n 19\n!\n";
  for (int step = 1; step < 19; step++) scale += std::to_string(1200.0 * step / 19.0) + "\n";
  scale += "2/1\n";
  expect_nineteen_tone(render(song_of(scale_notes()), 0, scale));
}

TEST_F(SongMessages, SingleNoteChangeRetunesAHeldNote) {
  // Key 69 to 70.25 semitones, in real time, while it sounds.
  const std::string change = sysex(TICKS / 2, {0x7F, 0x7F, 0x08, 0x02, 0x00, 0x01, 69, 70, 0x20, 0x00});
  const std::vector<double> x = render(song_of(rpn(3, 0) + ev(0, {0x90, 69, 100}) + change + ev(TICKS, {0x80, 69, 0})));
  EXPECT_NEAR(cents_between(frequency(x, 0.05, 0.24), TONE_HZ), 0.0, 1.0);
  EXPECT_NEAR(cents_between(frequency(x, 0.30, 0.70), TONE_HZ), 125.0, 1.0);
}

TEST_F(SongMessages, TuningBanksKeepTheirProgramsApart) {
  // Program 0 of bank 1: key 69 at 70.25 semitones; program 0 of bank 0 (the
  // form without a bank): at 68.5. RPN 4 chooses the bank the next RPN 3 takes.
  const std::string tunings = sysex(0, {0x7E, 0x7F, 0x08, 0x07, 0x01, 0x00, 0x01, 69, 70, 0x20, 0x00}) +
                              sysex(0, {0x7F, 0x7F, 0x08, 0x02, 0x00, 0x01, 69, 68, 0x40, 0x00});
  const std::string note = ev(0, {0x90, 69, 100}) + ev(TICKS / 2, {0x80, 69, 0});
  struct Case {
    std::string choice;
    double cents;
  };
  for (const Case& c : {Case{rpn(4, 1) + rpn(3, 0), 125.0}, Case{rpn(3, 0), -50.0},
                        Case{rpn(4, 1) + rpn(3, 0) + rpn(4, 0) + rpn(3, 0), -50.0},
                        Case{rpn(4, 1) + rpn(3, 1), 0.0}}) {  // a program the bank lacks: equal temperament
    const std::vector<double> x = render(song_of(tunings + c.choice + note));
    EXPECT_NEAR(cents_between(frequency(x, 0.05, 0.24), TONE_HZ), c.cents, 1.0) << c.cents;
  }
}

TEST_F(SongMessages, BendRangeWithCentsBendsItsWholeRange) {
  // A fine tuning parameter chosen first must not take the bend range's data.
  const std::string setup = rpn(1, 64, 0) + rpn(0, 2, 50);
  const std::vector<double> x = render(song_of(setup + ev(0, {0xE0, 0x7F, 0x7F}) + ev(0, {0x90, 69, 100}) +
                                               ev(TICKS, {0x80, 69, 0})));
  EXPECT_NEAR(cents_between(frequency(x, 0.1, 0.45), TONE_HZ), 250.0, 1.0);
}

// ---- Portamento and mono mode ----

struct GlideCase {
  const char* name;
  int time;              // controller 5
  double glide_seconds;  // two octaves: 2 x 0.01 s x 2^(time / 16), as docs/song_messages.md states
};

void PrintTo(const GlideCase& c, std::ostream* out) { *out << c.name; }

class Portamento : public SongMessages, public ::testing::WithParamInterface<GlideCase> {};

TEST_P(Portamento, GlidesTwoOctavesUpSteadilyInTheStatedTime) {
  const GlideCase& c = GetParam();
  const uint32_t hold = uint32_t(TICKS * 2 * (c.glide_seconds + 0.5));
  const std::vector<double> x = render(song_of(ev(0, {0xB0, 5, c.time}) + ev(0, {0xB0, 65, 127}) +
                                               ev(0, {0x90, 45, 100}) + ev(TICKS, {0x80, 45, 0}) +
                                               ev(0, {0x90, 69, 100}) + ev(hold, {0x80, 69, 0})));
  // The pitch over 30 ms every 10 ms from the second note on: never falling,
  // and within 10 cents of the top after the stated time (the window's middle).
  const double step = 0.01, window = 0.03, start = 0.5;
  double previous = -1e9, reached = -1;
  for (double t = start; t + window < start + c.glide_seconds + 0.3; t += step) {
    const double cents = cents_between(frequency(x, t, t + window), TONE_HZ);
    EXPECT_GE(cents, previous - 3.0) << "at " << t;
    previous = cents;
    if (reached < 0 && cents > -10.0) reached = t + window / 2 - start;
  }
  EXPECT_NEAR(reached, c.glide_seconds * (1.0 - 10.0 / 2400.0), 0.03 + 0.03 * c.glide_seconds);
}

INSTANTIATE_TEST_SUITE_P(Times, Portamento,
                         ::testing::Values(GlideCase{"Time64", 64, 2 * 0.01 * 16.0},
                                           GlideCase{"Time127", 127, 2 * 0.01 * std::exp2(127.0 / 16.0)}),
                         [](const ::testing::TestParamInfo<GlideCase>& param_info) { return std::string(param_info.param.name); });

// A patch program (the ocarina, which the font lacks) in a font song glides
// and plays legato as the font's voices do.
constexpr int PATCH_OCARINA = 79;

TEST_F(SongMessages, PatchVoiceGlidesAsTheFontsDo) {
  const double glide_seconds = 2 * 0.01 * 16.0;  // two octaves at controller 5 = 64
  const std::vector<double> x =
      render(song_of(ev(0, {0xC0, PATCH_OCARINA}) + ev(0, {0xB0, 5, 64}) + ev(0, {0xB0, 65, 127}) +
                     ev(0, {0x90, 45, 100}) + ev(TICKS, {0x80, 45, 0}) + ev(0, {0x90, 69, 100}) +
                     ev(2 * TICKS, {0x80, 69, 0})),
             0, "", "font.sf2", true);
  // From 40 ms in (the first note's release rings under the second's start).
  const double top = frequency(x, 1.2, 1.4);
  double previous = -1e9, reached = -1;
  for (double t = 0.54; t < 0.5 + glide_seconds + 0.2; t += 0.01) {
    const double cents = cents_between(frequency(x, t, t + 0.03), top);
    EXPECT_GE(cents, previous - 5.0) << "at " << t;
    previous = cents;
    if (reached < 0 && cents > -10.0) reached = t + 0.015 - 0.5;
  }
  EXPECT_NEAR(reached, glide_seconds * (1.0 - 10.0 / 2400.0), 0.05);
}

TEST_F(SongMessages, PatchVoiceInMonoModeMovesLegato) {
  const std::string notes = ev(0, {0xC0, PATCH_OCARINA}) + ev(0, {0x90, 60, 100}) + ev(TICKS, {0x90, 64, 100}) +
                            ev(TICKS, {0x90, 67, 100}) + ev(TICKS, {0x80, 60, 0}) + ev(0, {0x80, 64, 0}) +
                            ev(0, {0x80, 67, 0});
  const std::vector<double> mono = render(song_of(ev(0, {0xB0, 126, 1}) + notes), 0, "", "font.sf2", true);
  const std::vector<double> poly = render(song_of(notes), 0, "", "font.sf2", true);
  // The last key's pitch, from the one voice: the first note's, moved up 7 semitones.
  EXPECT_NEAR(cents_between(frequency(mono, 1.1, 1.45), frequency(mono, 0.1, 0.45)), 700.0, 5.0);
  // Played poly, the three notes sound together: louder.
  EXPECT_GT(rms_db(poly, 1.3, 1.45) - rms_db(mono, 1.3, 1.45), 3.0);
}

TEST_F(SongMessages, MonoModeGivesOneAttackForThreeOverlappingNotes) {
  const std::string notes = ev(0, {0xC0, 1}) + ev(0, {0x90, 60, 100}) + ev(TICKS, {0x90, 64, 100}) +
                            ev(TICKS, {0x90, 67, 100}) + ev(TICKS, {0x80, 60, 0}) + ev(0, {0x80, 64, 0}) +
                            ev(0, {0x80, 67, 0});
  const std::vector<double> mono = render(song_of(ev(0, {0xB0, 126, 1}) + notes));
  const double first = rms_db(mono, 0.35, 0.5);
  // No new attack: the level goes on as it was (a new one would start at silence).
  for (double t = 0.5; t < 1.45; t += 0.05) EXPECT_NEAR(rms_db(mono, t, t + 0.05), first, 0.5) << "at " << t;
  EXPECT_NEAR(cents_between(frequency(mono, 1.1, 1.45), hz_of(67, CAPITAL_ROOT)), 0.0, 3.0);
  // Played poly, the three notes sound together: louder.
  const std::vector<double> poly = render(song_of(notes));
  EXPECT_GT(rms_db(poly, 1.3, 1.45) - first, 3.0);
}

}  // namespace
