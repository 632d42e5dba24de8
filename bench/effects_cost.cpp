// The send effects' cost: the reverb and the chorus over blocks of noise (a
// bus that every voice sends into), per second of audio at 44.1 and 48 kHz.
// The figure to read is the counter ms_per_audio_second (CPU milliseconds).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/effects.h"

namespace {

std::vector<float> noise_block() {
  std::vector<float> in(2 * EFFECTS_BLOCK);
  uint32_t seed = 12345;
  for (float& x : in) {
    seed = seed * 1664525u + 1013904223u;
    x = float(int32_t(seed) >> 8) * 4.0f;  // about -24 dB of full scale (2^28)
  }
  return in;
}

void run(benchmark::State& state, bool reverb_on, bool chorus_on) {
  const int32_t rate = int32_t(state.range(0));
  auto reverb = std::make_unique<ReverbState>();
  auto chorus = std::make_unique<ChorusState>();
  reverb_init(reverb.get(), rate, reverb_settings_of(gs_reverb_macros[GS_REVERB_MACRO_DEFAULT], rate));
  reverb_set_level(reverb.get(), 64);
  chorus_init(chorus.get(), rate, chorus_settings_of(gs_chorus_macros[GS_CHORUS_MACRO_DEFAULT]));
  chorus_set_level(chorus.get(), 64);
  const std::vector<float> in = noise_block();
  std::vector<float> out(2 * EFFECTS_BLOCK), to_reverb(2 * EFFECTS_BLOCK);
  for (auto _ : state) {
    to_reverb = in;
    if (chorus_on) chorus_process(chorus.get(), in.data(), out.data(), to_reverb.data(), EFFECTS_BLOCK);
    if (reverb_on) reverb_process(reverb.get(), to_reverb.data(), out.data(), EFFECTS_BLOCK);
    benchmark::DoNotOptimize(out.data());
  }
  // Audio seconds (in thousands) per iteration, as a rate inverted: CPU ms per audio second.
  const double block_kiloseconds = double(EFFECTS_BLOCK) / rate / 1000.0;
  state.counters["ms_per_audio_second"] = benchmark::Counter(
      block_kiloseconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(int64_t(state.iterations()) * EFFECTS_BLOCK);
}

void BM_reverb_and_chorus(benchmark::State& state) { run(state, true, true); }
void BM_reverb(benchmark::State& state) { run(state, true, false); }
void BM_chorus(benchmark::State& state) { run(state, false, true); }

}  // namespace

BENCHMARK(BM_reverb_and_chorus)->Arg(44100)->Arg(48000);
BENCHMARK(BM_reverb)->Arg(44100)->Arg(48000);
BENCHMARK(BM_chorus)->Arg(44100)->Arg(48000);
BENCHMARK_MAIN();
