// The font voices against the reference SoundFont synthesizer (FluidSynth,
// run as a program, reverb and chorus off, same font, same song): every
// General MIDI program and drum note sounds where the reference's does, held
// notes within 5 cents of its pitch, and real songs' loudness envelopes
// (dB in 20 ms frames) correlate at 0.9 or better with the spectral centroid
// within a third; a held sine's vibrato depth from the mod wheel, channel
// pressure and a font's own controller modulator within 1.5 cents of the
// reference's, and a controller modulator's attenuation within 0.5 dB.
// Skipped when the reference or the font is not installed.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/sf2_builder.h"
#include "support/smf_builder.h"
#include "support/test_support.h"

namespace {

constexpr int RATE = 44100;
const char* const TIMGM = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const char* const REFERENCE = "/usr/bin/fluidsynth";

std::string missing_tools() {
  if (!std::filesystem::exists(REFERENCE)) return "fluidsynth is not installed (Debian package fluidsynth)";
  if (!std::filesystem::exists(TIMGM)) return "TimGM6mb.sf2 is not installed (Debian package timgm6mb-soundfont)";
  return "";
}

// A WAVE file as mono floats (left and right averaged), or empty.
std::vector<float> read_mono(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
  sf_readf_float(file, frames.data(), info.frames);
  sf_close(file);
  std::vector<float> mono(size_t(info.frames));
  for (size_t i = 0; i < mono.size(); i++) {
    float sum = 0;
    for (int c = 0; c < info.channels; c++) sum += frames[i * size_t(info.channels) + size_t(c)];
    mono[i] = sum / float(info.channels);
  }
  return mono;
}

struct Renders {
  std::vector<float> ours, reference;
  std::string log;
};

// Renders the song with both synthesizers at 44100 Hz.
Renders render_both(const std::string& dir, const std::string& font, const std::string& song) {
  Renders r;
  write_file(dir + "/quavelin.cfg", "");
  // Like with like: both with their effects off (the reference's -R 0 -C 0).
  const RunResult run = run_quavelin({"-L", dir, "-id", "-p", "48", "-Ow", "-s", "44100", "-o", dir + "/ours.wav",
                                      "--reverb", "off", "--chorus", "off", "--limiter", "off", "--soundfont",
                                      font, song},
                                     dir);
  r.log = run.out + run.err;
  const std::string command = std::string(REFERENCE) + " -ni -g 1 -R 0 -C 0 -r 44100 -F '" + dir +
                              "/reference.wav' '" + font + "' '" + song + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) r.log += "\nreference render failed";
  r.ours = read_mono(dir + "/ours.wav");
  r.reference = read_mono(dir + "/reference.wav");
  return r;
}

double rms_db(const std::vector<float>& x, size_t from, size_t count) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < from + count && i < x.size(); i++, n++) sum += double(x[i]) * x[i];
  return 10.0 * std::log10(sum / double(n > 0 ? n : 1) + 1e-12);
}

void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2.0 * M_PI / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wn = 1.0;
      for (size_t k = 0; k < len / 2; k++, wn *= w) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wn;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// Power spectrum of x[from .. from + count), Hann window, zero-padded to `size`.
std::vector<double> spectrum(const std::vector<float>& x, size_t from, size_t count, size_t size) {
  std::vector<std::complex<double>> a(size);
  for (size_t i = 0; i < count && from + i < x.size(); i++)
    a[i] = double(x[from + i]) * (0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(count)));
  fft(a);
  std::vector<double> power(size / 2);
  for (size_t i = 0; i < power.size(); i++) power[i] = std::norm(a[i]);
  return power;
}

// Frequency of the strongest bin in [low, high) Hz, refined by a parabola through its neighbours.
double peak_hz(const std::vector<double>& power, size_t size, double low, double high) {
  const double bin = double(RATE) / double(size);
  size_t best = 0;
  for (size_t i = size_t(low / bin) + 1; i < size_t(high / bin) && i + 1 < power.size(); i++)
    if (best == 0 || power[i] > power[best]) best = i;
  if (best == 0) return 0.0;
  const double a = std::log(power[best - 1] + 1e-30), b = std::log(power[best] + 1e-30),
               c = std::log(power[best + 1] + 1e-30);
  const double shift = 0.5 * (a - c) / (a - 2 * b + c);
  return (double(best) + shift) * bin;
}

// The partial of x nearest to f within `span` cents (local maxima at least 1 %
// of the range's strongest, parabola-refined), or 0.
double nearest_partial(const std::vector<double>& power, size_t size, double f, double span) {
  const double bin = double(RATE) / double(size);
  const size_t low = size_t(f * std::exp2(-span / 1200.0) / bin), high = size_t(f * std::exp2(span / 1200.0) / bin) + 1;
  double strongest = 0;
  for (size_t i = low; i <= high && i < power.size(); i++) strongest = std::max(strongest, power[i]);
  double best = 0;
  for (size_t i = std::max<size_t>(low, 1); i <= high && i + 1 < power.size(); i++) {
    if (!(power[i] > power[i - 1] && power[i] >= power[i + 1] && power[i] > 0.01 * strongest)) continue;
    const double a = std::log(power[i - 1] + 1e-30), b = std::log(power[i] + 1e-30),
                 c = std::log(power[i + 1] + 1e-30);
    const double hz = (double(i) + 0.5 * (a - c) / (a - 2 * b + c)) * bin;
    if (best == 0 || std::fabs(std::log(hz / f)) < std::fabs(std::log(best / f))) best = hz;
  }
  return best;
}

// ---- Every program and drum note ----

constexpr int TICKS = 480;                   // per quarter note: half a second at the default tempo
constexpr size_t PROGRAM_FRAMES = size_t(3.5 * RATE);  // 3 s held, 0.5 s apart
constexpr size_t DRUM_FRAMES = size_t(0.5 * RATE);

std::string program_song() {
  std::string events;
  for (int p = 0; p < 128; p++) {
    events += smf_event(p == 0 ? 0 : TICKS, {0xC0, p});
    events += smf_event(0, {0x90, 60, 100});
    events += smf_event(6 * TICKS, {0x80, 60, 0});
  }
  return smf_file(0, TICKS, {events});
}

std::string drum_song() {
  std::string events;
  for (int note = 35; note <= 81; note++) {
    events += smf_event(note == 35 ? 0 : TICKS / 2, {0x99, note, 100});
    events += smf_event(TICKS / 2, {0x89, note, 0});
  }
  return smf_file(0, TICKS, {events});
}

class FontReference : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    const std::string missing = missing_tools();
    if (!missing.empty()) GTEST_SKIP() << missing;
    dir = make_temp_dir();
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    QuavelinTest::TearDown();
  }
  std::string dir;
};

TEST_F(FontReference, EveryProgramSoundsAndHeldNotesKeepThePitch) {
  write_file(dir + "/programs.mid", program_song());
  const Renders r = render_both(dir, TIMGM, dir + "/programs.mid");
  ASSERT_GE(r.ours.size(), 127 * PROGRAM_FRAMES + 3 * RATE) << r.log;  // it ends once the last note died away
  ASSERT_GE(r.reference.size(), 127 * PROGRAM_FRAMES + RATE) << r.log;
  std::ostringstream silent, off_pitch;
  int pitched = 0;
  for (int p = 0; p < 128; p++) {
    const size_t at = size_t(p) * PROGRAM_FRAMES;
    const double ref_db = rms_db(r.reference, at, 3 * RATE);  // while the key is down
    const double our_db = rms_db(r.ours, at, 3 * RATE);
    if (ref_db > -60.0 && our_db < -70.0) silent << " " << p << " (" << our_db << " dB vs " << ref_db << ")";
    // A held note: the strongest partial of the reference, and ours nearest to
    // it (layered zones detuned against each other give several close peaks).
    // Percussion, sound effects and the synth effects sweep: no one pitch.
    if ((p >= 96 && p < 104) || p >= 112 || ref_db < -50.0) continue;
    const size_t size = 1 << 17;
    const std::vector<double> ref = spectrum(r.reference, at + RATE / 2, 2 * RATE, size);
    const std::vector<double> our = spectrum(r.ours, at + RATE / 2, 2 * RATE, size);
    const double f_ref = peak_hz(ref, size, 60.0, 4000.0);
    const double f_our = nearest_partial(our, size, f_ref, 30.0);
    if (f_ref <= 0 || f_our <= 0) continue;
    pitched++;
    const double cents = 1200.0 * std::log2(f_our / f_ref);
    if (std::fabs(cents) > 5.0) off_pitch << " " << p << " (" << cents << " cents at " << f_ref << " Hz)";
  }
  EXPECT_EQ(silent.str(), "") << "programs silent where the reference sounds";
  EXPECT_EQ(off_pitch.str(), "") << "programs more than 5 cents from the reference";
  EXPECT_GT(pitched, 90);
}

TEST_F(FontReference, EveryDrumNoteSounds) {
  write_file(dir + "/drums.mid", drum_song());
  const Renders r = render_both(dir, TIMGM, dir + "/drums.mid");
  ASSERT_GE(r.ours.size(), 47 * DRUM_FRAMES) << r.log;
  ASSERT_GE(r.reference.size(), 46 * DRUM_FRAMES + RATE / 4) << r.log;
  std::ostringstream silent;
  for (int note = 35; note <= 81; note++) {
    const size_t at = size_t(note - 35) * DRUM_FRAMES;
    const double ref_db = rms_db(r.reference, at, DRUM_FRAMES / 2);
    const double our_db = rms_db(r.ours, at, DRUM_FRAMES / 2);
    if (ref_db > -60.0 && our_db < -70.0) silent << " " << note << " (" << our_db << " dB vs " << ref_db << ")";
  }
  EXPECT_EQ(silent.str(), "") << "drum notes silent where the reference sounds";
}

// ---- Controllers through modulators ----

// A font of one preset: a looped 440 Hz sine (root key 69) over every key,
// with the given instrument zone modulators (source, destination, amount,
// amount source, transform).
std::string sine_font(const std::vector<std::array<uint16_t, 5>>& modulators) {
  constexpr uint16_t SAMPLE_MODES = 54, SAMPLE_ID = 53, INSTRUMENT = 41;
  Sf2Font font;
  std::vector<int16_t> pcm(RATE);
  for (int i = 0; i < RATE; i++) pcm[size_t(i)] = int16_t(std::lround(16000.0 * std::sin(2.0 * M_PI * 440.0 * i / RATE)));
  pcm.resize(pcm.size() + 46, 0);  // the zeros after each sample
  font.smpl = sf2_pcm(pcm);
  Sf2SampleHeader sine{"sine", 0, RATE, 0, RATE};
  sine.rate = RATE;
  sine.key = 69;
  font.samples = {sine};
  font.instruments = {{"Sine", {{{{SAMPLE_MODES, 1}, {SAMPLE_ID, 0}}, modulators}}}};
  font.presets = {{"Sine", 0, 0, {{{{INSTRUMENT, 0}}, {}}}}};
  return sf2_file(font);
}

// The peak pitch swing in cents around 440 Hz over x[from .. from + count):
// each period of the tone gives its pitch, and the RMS of their deviations
// times sqrt(3) is a triangle's peak.
double vibrato_cents(const std::vector<float>& x, size_t from, size_t count) {
  double previous = -1, sum = 0;
  int periods = 0;
  for (size_t k = from + 1; k < from + count && k < x.size(); k++) {
    if (!(x[k - 1] < 0.0f && x[k] >= 0.0f)) continue;
    const double t = double(k - 1) + double(x[k - 1]) / double(x[k - 1] - x[k]);
    if (previous >= 0) {
      const double cents = 1200.0 * std::log2(RATE / (t - previous) / 440.0);
      sum += cents * cents;
      periods++;
    }
    previous = t;
  }
  return periods > 0 ? std::sqrt(3.0 * sum / periods) : -1.0;
}

struct ControllerCase {
  const char* name;
  std::vector<std::array<uint16_t, 5>> modulators;
  std::vector<int> message;  // sent with the note-on; the note is held 2 s
  double expected_cents;
};

const ControllerCase CONTROLLER_CASES[] = {
    {"NoController", {}, {0xB0, 7, 100}, 0.0},
    {"ModWheel", {}, {0xB0, 1, 127}, 50.0},
    {"ModWheelHalfway", {}, {0xB0, 1, 64}, 50.0 * 64 / 127},
    {"ChannelPressure", {}, {0xD0, 127}, 50.0},
    {"FontControllerToVibrato", {{0x0090, 6, 100, 0, 0}}, {0xB0, 16, 127}, 100.0},
};

class FontReferenceControllers : public FontReference, public ::testing::WithParamInterface<ControllerCase> {};

TEST_P(FontReferenceControllers, VibratoDepthAsTheReferences) {
  const ControllerCase& c = GetParam();
  write_file(dir + "/sine.sf2", sine_font(c.modulators));
  std::string events;
  if (c.message.size() == 2) events += smf_event(0, {c.message[0], c.message[1]});
  if (c.message.size() == 3) events += smf_event(0, {c.message[0], c.message[1], c.message[2]});
  events += smf_event(0, {0x90, 69, 100}) + smf_event(4 * TICKS, {0x80, 69, 0});
  write_file(dir + "/held.mid", smf_file(0, TICKS, {events}));
  const Renders r = render_both(dir, dir + "/sine.sf2", dir + "/held.mid");
  ASSERT_GT(r.ours.size(), size_t(2 * RATE)) << r.log;
  ASSERT_GT(r.reference.size(), size_t(2 * RATE)) << r.log;
  const double ours = vibrato_cents(r.ours, RATE / 4, 3 * RATE / 2);
  const double reference = vibrato_cents(r.reference, RATE / 4, 3 * RATE / 2);
  EXPECT_NEAR(ours, c.expected_cents, 1.5);
  EXPECT_NEAR(ours, reference, 1.5);
  std::printf("%s: vibrato %.2f cents against %.2f cents\n", c.name, ours, reference);
}

INSTANTIATE_TEST_SUITE_P(Cases, FontReferenceControllers, ::testing::ValuesIn(CONTROLLER_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FontReference, ControllerAttenuationAsTheReferences) {
  // Controller 2 takes 20 dB off at full, from 1 s on.
  write_file(dir + "/sine.sf2", sine_font({{0x0082, 48, 200, 0, 0}}));
  const std::string events = smf_event(0, {0x90, 69, 100}) + smf_event(2 * TICKS, {0xB0, 2, 127}) +
                             smf_event(2 * TICKS, {0x80, 69, 0});
  write_file(dir + "/held.mid", smf_file(0, TICKS, {events}));
  const Renders r = render_both(dir, dir + "/sine.sf2", dir + "/held.mid");
  ASSERT_GT(r.ours.size(), size_t(2 * RATE)) << r.log;
  ASSERT_GT(r.reference.size(), size_t(2 * RATE)) << r.log;
  const double ours = rms_db(r.ours, 5 * RATE / 4, RATE / 2) - rms_db(r.ours, RATE / 4, RATE / 2);
  const double reference =
      rms_db(r.reference, 5 * RATE / 4, RATE / 2) - rms_db(r.reference, RATE / 4, RATE / 2);
  EXPECT_NEAR(ours, -20.0, 0.1);
  EXPECT_NEAR(ours, reference, 0.5);
  std::printf("controller 2 to attenuation: %.2f dB against %.2f dB\n", ours, reference);
}

// ---- Real songs ----

struct SongCase {
  const char* name;
  const char* path;  // from the source folder
};

const SongCase SONGS[] = {
    {"PianoRag", "data/joplin_maple_leaf_rag.mid"},
    {"Orchestra", "bench/data/beethoven_sym5_mvt1.mid"},
    {"GameSoundtrack", "tests/data/gm_freedoom_e1m1.mid"},
};

class FontReferenceSong : public FontReference, public ::testing::WithParamInterface<SongCase> {};

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t n = std::min(a.size(), b.size());
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; i++) ma += a[i], mb += b[i];
  ma /= double(n);
  mb /= double(n);
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; i++) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return ab / std::sqrt(aa * bb);
}

// The best correlation of a with b shifted by up to `lag` frames either way:
// the play list starts a song at its first note, the reference at time 0.
double aligned_correlation(const std::vector<double>& a, const std::vector<double>& b, int lag) {
  double best = -1.0;
  for (int shift = -lag; shift <= lag; shift++) {
    const size_t skip_a = shift < 0 ? size_t(-shift) : 0, skip_b = shift > 0 ? size_t(shift) : 0;
    if (skip_a >= a.size() || skip_b >= b.size()) continue;
    best = std::max(best, correlation(std::vector<double>(a.begin() + long(skip_a), a.end()),
                                      std::vector<double>(b.begin() + long(skip_b), b.end())));
  }
  return best;
}

// Loudness in dB of 20 ms frames, held above a floor far below any note.
std::vector<double> loudness(const std::vector<float>& x, size_t frames) {
  const size_t hop = RATE / 50;
  std::vector<double> db;
  for (size_t at = 0; at + hop <= frames; at += hop) db.push_back(std::max(rms_db(x, at, hop), -90.0));
  return db;
}

// Power-weighted mean frequency over 4096-frame windows.
double centroid(const std::vector<float>& x, size_t frames) {
  const size_t size = 4096;
  double weighted = 0, total = 0;
  for (size_t at = 0; at + size <= frames; at += size) {
    const std::vector<double> power = spectrum(x, at, size, size);
    for (size_t i = 1; i < power.size(); i++) {
      weighted += power[i] * double(i) * RATE / double(size);
      total += power[i];
    }
  }
  return weighted / total;
}

TEST_P(FontReferenceSong, LoudnessFollowsAndToneStaysNear) {
  const std::string song = std::string(QUAVELIN_SOURCE_DIR) + "/" + GetParam().path;
  if (!std::filesystem::exists(song)) GTEST_SKIP() << song << " missing";
  const Renders r = render_both(dir, TIMGM, song);
  ASSERT_GT(r.ours.size(), size_t(RATE)) << r.log;
  ASSERT_GT(r.reference.size(), size_t(RATE)) << r.log;
  const size_t frames = std::min(r.ours.size(), r.reference.size());
  const double corr = aligned_correlation(loudness(r.ours, frames), loudness(r.reference, frames), 50);
  const double ours = centroid(r.ours, frames), reference = centroid(r.reference, frames);
  EXPECT_GE(corr, 0.9);
  EXPECT_NEAR(ours / reference, 1.0, 1.0 / 3.0) << ours << " Hz against " << reference << " Hz";
  std::printf("%s: loudness correlation %.3f, centroid %.0f Hz against %.0f Hz\n", GetParam().name,
              corr, ours, reference);
}

INSTANTIATE_TEST_SUITE_P(Songs, FontReferenceSong, ::testing::ValuesIn(SONGS),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
