// Voice rendering benchmarks: fetch_voice_samples for each loop kind, with and
// without vibrato, and add_voice_to_buffer for each placement, static and
// changing, over 16..2048 frames per call. Items are voice-samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/settings.h"
#include "engine/synth.h"
#include "engine/engine_internal.h"
#include "engine/font_voice.h"
#include "engine/voice_kernels.h"
#include "instruments/instruments.h"
#include "output/output.h"
#include "ui/ui.h"

namespace {

constexpr int SAMPLE_LENGTH = 1 << 16;
constexpr int32_t STEP = 3001;  // a little under 3/4 of the recorded pitch: real fractions

OutputMode bench_output;
InterfaceMode bench_interface;
std::vector<int16_t> wave(SAMPLE_LENGTH + PCM_GUARD_SAMPLES);
std::vector<int16_t> negated_wave(SAMPLE_LENGTH + PCM_GUARD_SAMPLES);
PatchSample sample;
PatchSample negated;
int32_t block[BLOCK_FRAMES * 2];
// The benchmarks' synthesizer, made once and set up again by each.
Synth* bench_synth = nullptr;
EngineState& engine() { return *synth_engine_of(bench_synth); }

void quiet_note(void*, int) {}

enum Kind { ONE_SHOT, FORWARD, PING_PONG, PRE_RESAMPLED };

void set_up(Kind kind, bool vibrato, int32_t format = DEFAULT_FORMAT) {
  bench_output = wave_output;
  bench_output.sample_rate = 44100;
  bench_output.format = format;
  if (!bench_synth) bench_synth = new_synth(&bench_output);
  synth_output_of(bench_synth)->current_output = &bench_output;
  bench_interface = console_interface;
  bench_interface.player.show_note = quiet_note;
  current_interface = &bench_interface;
  connect_current_interface();
  synth_settings_of(bench_synth)->control_ratio = 44;
  for (int i = 0; i < SAMPLE_LENGTH; i++) {
    wave[i] = int16_t(12000 * std::sin(i * 0.031) + 8000 * std::sin(i * 0.0071));
    negated_wave[i] = int16_t(-wave[i]);
  }

  std::memset(&sample, 0, sizeof sample);
  sample.pcm = wave.data();
  sample.data_end = SAMPLE_LENGTH << FRAC_BITS;
  sample.loop_from = 1000 << FRAC_BITS;
  sample.loop_to = (SAMPLE_LENGTH - 1000) << FRAC_BITS;
  sample.recorded_rate = kind == PRE_RESAMPLED ? 0 : 44100;
  sample.key_root = 440000;
  sample.vib_depth = 30;
  sample.trem_depth = 100;
  sample.gain = 1.0f;
  sample.mode_bits = kind == FORWARD ? PSM_LOOP : kind == PING_PONG ? PSM_LOOP | PSM_BIDIR : 0;
  negated = sample;
  negated.pcm = negated_wave.data();

  VoiceState& v = engine().voices[0];
  std::memset(&v, 0, sizeof v);
  v.state = VS_HELD;
  v.cur_sample = &sample;
  v.step = STEP;
  v.base_freq = v.play_freq = 440000;
  v.vib_period = vibrato ? 60 : 0;
  v.pan_mode = PAN_CENTRE;
  v.level_left = 3000;
  v.level_right = 5000;
  v.gain_left = 0.6f;
  v.gain_right = 0.9f;
  v.trem_gain = 1.0f;
}

// Keeps a one-shot (or pre-resampled) voice from running out of data.
void rewind_if_ending(Kind kind, int32_t count) {
  VoiceState& v = engine().voices[0];
  v.state = VS_HELD;
  if ((kind == ONE_SHOT || kind == PRE_RESAMPLED) &&
      v.pos > sample.data_end - (count + 2) * 16 * FRAC_ONE)
    v.pos = 0;
}

void fetch_benchmark(benchmark::State& state, Kind kind, bool vibrato) {
  set_up(kind, vibrato);
  const int32_t count = int32_t(state.range(0));
  for (auto _ : state) {
    rewind_if_ending(kind, count);
    int32_t n = count;
    const int16_t* samples = fetch_voice_samples(engine(), 0, &n);
    benchmark::DoNotOptimize(samples);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

enum Motion { STATIC, TREMOLO };

// Each call mixes the same stretch as the one before, from the data and from
// its negation in turn, so the block keeps near 0 as it would when cleared for
// every block. Interpolation rounds down either way, so each pair of calls
// still leaves up to one level behind: the block is cleared now and then,
// before the sums could reach the rails and saturate.
void mix_benchmark(benchmark::State& state, Kind kind, int32_t pan_mode, bool mono, Motion motion) {
  set_up(kind, false, mono ? DEFAULT_FORMAT | FMT_MONO : DEFAULT_FORMAT);
  VoiceState& v = engine().voices[0];
  v.pan_mode = pan_mode;
  v.pos = 20000 << FRAC_BITS;
  if (motion == TREMOLO) v.trem_phase_inc = 50;  // moves at every control period
  std::memset(block, 0, sizeof block);
  const int32_t count = int32_t(state.range(0));
  const int32_t start = v.pos;
  const PatchSample* data[2] = {&sample, &negated};
  int turn = 0;
  int32_t calls = 0;
  for (auto _ : state) {
    if (++calls % 1024 == 0) std::memset(block, 0, sizeof block);
    v.state = VS_HELD;
    v.pos = start;
    v.cur_sample = data[turn ^= 1];
    add_voice_to_buffer(engine(), block, 0, count);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void counts(benchmark::internal::Benchmark* b) { b->RangeMultiplier(4)->Range(16, BLOCK_FRAMES); }

// Font voices' filter, gain and pan side by side, in one to three sets of
// sixteen lanes, over a run of frames (a control period, or a tail of one).
// Items are voice-samples.
void font_lanes_benchmark(benchmark::State& state) {
  const int32_t count = int32_t(state.range(0));
  const int sets = int(state.range(1));
  alignas(64) static float rows[FONT_MAX_TOGETHER][FONT_CONTROL_FRAMES];
  static float out[FONT_CONTROL_FRAMES * 2];
  for (int l = 0; l < FONT_MAX_TOGETHER; l++)
    for (int k = 0; k < FONT_CONTROL_FRAMES; k++) rows[l][k] = float(12000 * std::sin(k * 0.031 + l));
  FontLanes lanes[FONT_MAX_TOGETHER / FONT_LANES]{};
  for (int v = 0; v < FONT_MAX_TOGETHER; v++) {
    FontFilterBlock filter;
    font_lowpass(&filter, 2000.0f + 300.0f * float(v), 60.0f, 44100.0f);
    FontLanes& set = lanes[v / FONT_LANES];
    const int l = v % FONT_LANES;
    set.b0[l] = filter.b0;
    set.b1[l] = filter.b1;
    set.b2[l] = filter.b2;
    set.a2[l] = filter.a2;
    set.e[l] = filter.e;
    set.left[l] = set.right[l] = 0.5f;
    set.left_step[l] = set.right_step[l] = 1e-4f;
  }
  const VoiceKernels& kernels = voice_kernels();
  int32_t calls = 0;
  for (auto _ : state) {
    if (++calls % 1024 == 0) std::memset(out, 0, sizeof out);
    kernels.font_lanes_render(lanes, sets, rows[0], FONT_CONTROL_FRAMES, out, count);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count * FONT_LANES * sets);
}

}  // namespace

BENCHMARK_CAPTURE(fetch_benchmark, one_shot, ONE_SHOT, false)->Apply(counts);
BENCHMARK_CAPTURE(fetch_benchmark, forward, FORWARD, false)->Apply(counts);
BENCHMARK_CAPTURE(fetch_benchmark, ping_pong, PING_PONG, false)->Apply(counts);
BENCHMARK_CAPTURE(fetch_benchmark, one_shot_vibrato, ONE_SHOT, true)->Apply(counts);
BENCHMARK_CAPTURE(fetch_benchmark, forward_vibrato, FORWARD, true)->Apply(counts);
BENCHMARK_CAPTURE(fetch_benchmark, ping_pong_vibrato, PING_PONG, true)->Apply(counts);
BENCHMARK_CAPTURE(fetch_benchmark, pre_resampled, PRE_RESAMPLED, false)->Apply(counts);

// Pre-resampled voices isolate the mixing loop: their data is not touched on fetch.
BENCHMARK_CAPTURE(mix_benchmark, direct_spread, PRE_RESAMPLED, PAN_SPREAD, false, STATIC)->Apply(counts);
BENCHMARK_CAPTURE(mix_benchmark, direct_centre, PRE_RESAMPLED, PAN_CENTRE, false, STATIC)->Apply(counts);
BENCHMARK_CAPTURE(mix_benchmark, direct_left, PRE_RESAMPLED, PAN_LEFT, false, STATIC)->Apply(counts);
BENCHMARK_CAPTURE(mix_benchmark, direct_right, PRE_RESAMPLED, PAN_RIGHT, false, STATIC)->Apply(counts);
BENCHMARK_CAPTURE(mix_benchmark, direct_mono, PRE_RESAMPLED, PAN_SPREAD, true, STATIC)->Apply(counts);
BENCHMARK_CAPTURE(mix_benchmark, direct_spread_tremolo, PRE_RESAMPLED, PAN_SPREAD, false, TREMOLO)
    ->Apply(counts);
// Whole voices: interpolation and mixing together.
BENCHMARK_CAPTURE(mix_benchmark, forward_spread, FORWARD, PAN_SPREAD, false, STATIC)->Apply(counts);
BENCHMARK_CAPTURE(mix_benchmark, forward_centre, FORWARD, PAN_CENTRE, false, STATIC)->Apply(counts);
BENCHMARK_CAPTURE(mix_benchmark, forward_left, FORWARD, PAN_LEFT, false, STATIC)->Apply(counts);
BENCHMARK_CAPTURE(mix_benchmark, forward_mono, FORWARD, PAN_CENTRE, true, STATIC)->Apply(counts);
BENCHMARK_CAPTURE(mix_benchmark, forward_spread_tremolo, FORWARD, PAN_SPREAD, false, TREMOLO)
    ->Apply(counts);
BENCHMARK_CAPTURE(mix_benchmark, ping_pong_centre, PING_PONG, PAN_CENTRE, false, STATIC)->Apply(counts);
BENCHMARK_CAPTURE(mix_benchmark, one_shot_right, ONE_SHOT, PAN_RIGHT, false, STATIC)->Apply(counts);

// One font voice alone over a control period: the filter in blocks of eight,
// then gain and pan into the stereo bus, as a voice rendered alone takes them.
// Items are voice-samples, as above.
void font_alone_benchmark(benchmark::State& state) {
  const int32_t count = int32_t(state.range(0));
  static float source[FONT_CONTROL_FRAMES], x[FONT_CONTROL_FRAMES], out[FONT_CONTROL_FRAMES * 2];
  for (int k = 0; k < FONT_CONTROL_FRAMES; k++) source[k] = float(12000 * std::sin(k * 0.031));
  FontFilterBlock filter;
  font_lowpass(&filter, 3000.0f, 60.0f, 44100.0f);
  FontFilterState filter_state{};
  const VoiceKernels& kernels = voice_kernels();
  int32_t calls = 0;
  for (auto _ : state) {
    if (++calls % 1024 == 0) std::memset(out, 0, sizeof out);
    std::memcpy(x, source, sizeof(float) * size_t(count));  // the interpolation's output, as it were
    benchmark::ClobberMemory();
    kernels.font_filter(&filter, &filter_state, x, count);
    kernels.font_mix_stereo(x, out, count, 0.5f, 1e-4f, 0.7f, 0.7f);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(font_lanes_benchmark)->ArgsProduct({{5, 16, 64}, {1, 2, 3}});
BENCHMARK(font_alone_benchmark)->Arg(5)->Arg(16)->Arg(64);

// KERNELS=portable|sse2|sse41|avx2|avx512 measures that set instead of the widest.
int main(int argc, char** argv) {
  if (const char* wanted = std::getenv("KERNELS")) {
    int set = KERNELS_PORTABLE;
    while (set < KERNEL_SET_COUNT && !(kernel_set(set) && std::strcmp(kernel_set(set)->name, wanted) == 0))
      set++;
    if (use_kernel_set(set) != 0) {
      std::fprintf(stderr, "bench_voice_render: no kernel set %s on this CPU\n", wanted);
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
