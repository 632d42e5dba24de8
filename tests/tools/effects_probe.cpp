// Renders a signal through one effect, as the engine sets it up, and writes
// its output as raw 32-bit float stereo frames (1.0 = full scale) to
// standard output, for the measurements of tests/engine/effects_measure.py.
// The reverb's set decay times (s, low and high) go to standard error.
//
//   effects_probe reverb MACRO RATE SECONDS [TIME]   a click; TIME overrides the macro's time value
//   effects_probe chorus MACRO RATE SECONDS HZ [VOICES]   a sine of HZ
//   effects_probe reverb-sine MACRO RATE SECONDS HZ   a sine through the reverb
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/effects.h"

namespace {

constexpr float FULL_SCALE = 268435456.0f;  // the mix's 16-bit full scale

int usage() {
  std::fprintf(stderr, "usage: effects_probe reverb|reverb-sine|chorus MACRO RATE SECONDS [HZ|TIME] [VOICES]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const char* kind = argv[1];
  const int macro = std::atoi(argv[2]);
  const int32_t rate = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const double extra = argc > 5 ? std::atof(argv[5]) : -1.0;
  if (macro < 0 || macro > 7 || rate < 4000 || rate > EFFECTS_MAX_RATE || seconds <= 0) return usage();
  const bool chorus = std::strcmp(kind, "chorus") == 0;
  const bool sine = chorus || std::strcmp(kind, "reverb-sine") == 0;
  const int64_t total = int64_t(seconds * rate);

  auto reverb = std::make_unique<ReverbState>();
  auto chorus_state = std::make_unique<ChorusState>();
  if (chorus) {
    ChorusSettings s = chorus_settings_of(gs_chorus_macros[macro]);
    if (argc > 6) s.voices = std::atoi(argv[6]);
    chorus_init(chorus_state.get(), rate, s);
    chorus_set_level(chorus_state.get(), 127);
  } else {
    GsReverb gs = gs_reverb_macros[macro];
    if (!sine && extra >= 0) gs.time = uint8_t(extra);
    const ReverbSettings settings = reverb_settings_of(gs, rate);
    reverb_init(reverb.get(), rate, settings);
    reverb_set_level(reverb.get(), 127);
    std::fprintf(stderr, "%.6f %.6f\n", double(settings.time_low), double(settings.time_high));
  }
  std::vector<float> in(2 * EFFECTS_BLOCK), out(2 * EFFECTS_BLOCK), dump(2 * EFFECTS_BLOCK);
  const double hertz = extra;
  for (int64_t at = 0; at < total; at += EFFECTS_BLOCK) {
    const int32_t n = int32_t(total - at < EFFECTS_BLOCK ? total - at : EFFECTS_BLOCK);
    for (int32_t i = 0; i < n; i++) {
      float x = 0.0f;
      if (sine)
        x = float(0.5 * std::sin(2.0 * M_PI * hertz * double(at + i) / rate));
      else
        x = at + i == 0 ? 1.0f : 0.0f;
      in[2 * i] = in[2 * i + 1] = x * FULL_SCALE;
    }
    std::fill(out.begin(), out.end(), 0.0f);
    if (chorus)
      chorus_process(chorus_state.get(), in.data(), out.data(), nullptr, n);
    else
      reverb_process(reverb.get(), in.data(), out.data(), n);
    for (int32_t i = 0; i < 2 * n; i++) dump[i] = out[i] / FULL_SCALE;
    std::fwrite(dump.data(), sizeof(float), size_t(2 * n), stdout);
  }
  return 0;
}
