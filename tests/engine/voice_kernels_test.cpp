// Voice kernels: every set this CPU runs against plain per-sample versions, the
// kernels alone (random positions, steps both ways, levels and sums near the
// int32 rails) and whole voices through add_voice_to_buffer against the naive
// resampler and a per-sample mixer, for every loop kind, vibrato and placement.
#include <random>
#include <string>

#include "engine/naive_voice.h"
#include "engine/resampler_fixture.h"
#include "engine/voice_kernels.h"
#include "instruments/instruments.h"
#include "output/output.h"

namespace {

using namespace hand_voice;

int32_t saturated(int64_t sum) {
  return sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : int32_t(sum);
}

// x + floor((y - x) f / 4096), the resampler's interpolation, written out.
int32_t plain_interpolation(const std::vector<int16_t>& pcm, uint32_t pos) {
  int32_t x = pcm[pos >> FRAC_BITS], y = pcm[(pos >> FRAC_BITS) + 1];
  int32_t d = (y - x) * int32_t(pos & FRAC_MASK);
  return x + (d >= 0 ? d / FRAC_ONE : -((-d + FRAC_ONE - 1) / FRAC_ONE));
}

// Hand-built voices (control ratio 4) with one kernel set in use.
class KernelSetTest : public HandVoiceTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    HandVoiceTest::SetUp();
    kernels = kernel_set(GetParam());
    if (!kernels) GTEST_SKIP() << "this CPU does not run the set";
    ASSERT_EQ(use_kernel_set(GetParam()), 0);
  }
  void TearDown() override {
    use_kernel_set(best_kernel_set());
    HandVoiceTest::TearDown();
  }
  const VoiceKernels* kernels = nullptr;
};

std::string set_name(const testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"Portable", "Sse2", "Sse41", "Avx2", "Avx512"};
  return names[info.param];
}

// A random call of a kernel: data, a run inside it, levels and a block to add to.
struct KernelCase {
  std::vector<int16_t> pcm;
  uint32_t pos, step;
  int32_t n, left, right;
  std::vector<int32_t> block;  // 2 n values
};

KernelCase make_kernel_case(std::mt19937& random) {
  auto pick = [&](int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };
  KernelCase c;
  c.n = int32_t(pick(0, 3) ? pick(0, 40) : pick(0, 300));
  int64_t speed = pick(0, 2) ? pick(0, 2 * FRAC_ONE) : pick(0, 40 * FRAC_ONE);
  bool back = pick(0, 3) == 0;
  // Room for the run either way, plus the pair read at its highest position.
  int64_t span = speed * (c.n > 0 ? c.n - 1 : 0);
  int64_t length = (span >> FRAC_BITS) + pick(3, 50);
  c.pcm.resize(size_t(length) + PCM_GUARD_SAMPLES);
  for (int64_t i = 0; i < length; i++) c.pcm[size_t(i)] = int16_t(pick(-32768, 32767));
  int64_t lowest = pick(0, ((length - 2) << FRAC_BITS) - span);
  c.pos = uint32_t(back ? lowest + span : lowest);
  c.step = uint32_t(back ? -speed : speed);
  const int32_t levels[] = {0, 1, 4096, LEVEL_MAX};
  c.left = int32_t(pick(0, 1) ? levels[pick(0, 3)] : pick(0, LEVEL_MAX));
  c.right = int32_t(pick(0, 1) ? levels[pick(0, 3)] : pick(0, LEVEL_MAX));
  c.block.resize(size_t(2 * c.n));
  // Mostly moderate sums; some near either rail, so that adds saturate.
  for (int32_t& x : c.block) {
    switch (pick(0, 3)) {
      case 0: x = int32_t(pick(INT32_MAX - (1 << 28), INT32_MAX)); break;
      case 1: x = int32_t(pick(INT32_MIN, INT32_MIN + (1 << 28))); break;
      default: x = int32_t(pick(-(1 << 28), 1 << 28)); break;
    }
  }
  return c;
}

TEST_P(KernelSetTest, KernelsMatchPlainLoops) {
  std::mt19937 random(1701);
  for (int trial = 0; trial < 4000; trial++) {
    KernelCase c = make_kernel_case(random);
    SCOPED_TRACE(testing::Message() << "trial " << trial << " pos " << c.pos << " step "
                                    << int32_t(c.step) << " n " << c.n << " levels " << c.left
                                    << ", " << c.right);
    std::vector<int32_t> x(size_t(c.n));
    for (int32_t k = 0; k < c.n; k++) x[k] = plain_interpolation(c.pcm, c.pos + uint32_t(k) * c.step);

    std::vector<int16_t> interpolated(size_t(c.n) + 1, 12345);
    kernels->interpolate(c.pcm.data(), interpolated.data(), c.pos, c.step, c.n);
    for (int32_t k = 0; k < c.n; k++) ASSERT_EQ(interpolated[k], x[k]) << "interpolate at " << k;
    ASSERT_EQ(interpolated[c.n], 12345) << "interpolate wrote past its count";

    std::vector<int32_t> stereo = c.block, stereo_direct = c.block;
    std::vector<int32_t> mono = c.block, mono_direct = c.block;
    kernels->interpolate_mix_stereo(c.pcm.data(), stereo.data(), c.pos, c.step, c.n, c.left, c.right);
    kernels->mix_stereo(stereo_direct.data(), interpolated.data(), c.n, c.left, c.right);
    kernels->interpolate_mix_mono(c.pcm.data(), mono.data(), c.pos, c.step, c.n, c.left);
    kernels->mix_mono(mono_direct.data(), interpolated.data(), c.n, c.left);
    for (int32_t k = 0; k < c.n; k++) {
      int32_t left = saturated(int64_t(c.block[2 * k]) + int64_t(c.left) * x[k]);
      int32_t right = saturated(int64_t(c.block[2 * k + 1]) + int64_t(c.right) * x[k]);
      ASSERT_EQ(stereo[2 * k], left) << "fused stereo, frame " << k;
      ASSERT_EQ(stereo[2 * k + 1], right) << "fused stereo, frame " << k;
      ASSERT_EQ(stereo_direct[2 * k], left) << "stereo, frame " << k;
      ASSERT_EQ(stereo_direct[2 * k + 1], right) << "stereo, frame " << k;
      int32_t single = saturated(int64_t(c.block[k]) + int64_t(c.left) * x[k]);
      ASSERT_EQ(mono[k], single) << "fused mono, value " << k;
      ASSERT_EQ(mono_direct[k], single) << "mono, value " << k;
    }
    for (size_t k = size_t(c.n); k < c.block.size(); k++) {
      ASSERT_EQ(mono[k], c.block[k]) << "mono wrote past its count";
      ASSERT_EQ(mono_direct[k], c.block[k]) << "mono wrote past its count";
    }
  }
}

// The engine's mixing, one sample at a time: the voice is changing or static
// for the whole call; a changing voice takes a control tick whenever its
// countdown is spent, and stops once its envelope has ended.
void plain_mix(EngineState& engine, std::vector<int32_t>& out, int voice, const std::vector<int16_t>& x,
               bool mono) {
  VoiceState& v = engine.voices[voice];
  const bool changing = v.env_delta != 0 || v.trem_phase_inc != 0;
  int32_t countdown = v.tick_countdown > 0 ? v.tick_countdown : 0;
  for (size_t k = 0; k < x.size(); k++) {
    if (changing && countdown == 0) {
      countdown = engine_settings(engine).control_ratio;
      if (control_tick(engine, voice)) break;
    }
    int32_t left = v.pan_mode == PAN_RIGHT && !mono ? 0 : v.level_left;
    int32_t right = v.pan_mode == PAN_SPREAD ? v.level_right : v.level_left;
    if (v.pan_mode == PAN_LEFT) right = 0;
    if (mono) {
      out[k] = saturated(int64_t(out[k]) + int64_t(left) * x[k]);
    } else {
      out[2 * k] = saturated(int64_t(out[2 * k]) + int64_t(left) * x[k]);
      out[2 * k + 1] = saturated(int64_t(out[2 * k + 1]) + int64_t(right) * x[k]);
    }
    if (changing) countdown--;
  }
  if (changing) v.tick_countdown = countdown;
}

TEST_P(KernelSetTest, WholeVoicesMatchTheNaiveResamplerAndMixer) {
  std::mt19937 random(4242);
  auto pick = [&](int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };
  const int32_t placements[] = {PAN_SPREAD, PAN_LEFT, PAN_RIGHT, PAN_CENTRE};
  for (int trial = 0; trial < 1500; trial++) {
    RandomCase c = make_random_case(engine, random);
    const bool mono = pick(0, 4) == 0;
    output.current_output->format = mono ? DEFAULT_FORMAT | FMT_MONO : DEFAULT_FORMAT;
    VoiceState& v = engine.voices[0];
    v.pan_mode = placements[pick(0, 3)];
    v.level_left = int32_t(pick(0, LEVEL_MAX));
    v.level_right = int32_t(pick(0, LEVEL_MAX));
    if (pick(0, 1)) {  // an envelope on its way, or a tremolo: levels change every period
      c.hand->sample.mode_bits |= PSM_ENVELOPE;
      for (int stage = 0; stage < ENVELOPE_STAGES; stage++) {
        c.hand->sample.env_level[stage] = int32_t(pick(0, 1 << 30));
        c.hand->sample.env_step[stage] = int32_t(pick(1, 1 << 26));
      }
      v.env_now = int32_t(pick(0, 1 << 30));
      v.env_stage = int32_t(pick(0, 3));
      enter_next_stage(engine, 0);
      if (pick(0, 1)) v.trem_phase_inc = int32_t(pick(1, 5000));
      v.tick_countdown = int32_t(pick(0, settings.control_ratio));
    }
    engine.voices[1] = engine.voices[0];
    SCOPED_TRACE(testing::Message() << "trial " << trial << ": modes " << int(c.hand->sample.mode_bits)
                                    << " step " << v.step << " pan " << v.pan_mode << " mono " << mono
                                    << " vibrato period " << v.vib_period);
    for (size_t call = 0; call < c.counts.size() && v.state != VS_IDLE; call++) {
      const int32_t count = c.counts[call];
      std::vector<int32_t> fast(size_t(2 * count)), naive;
      for (int32_t& x : fast) x = int32_t(pick(-(1 << 30), 1 << 30));
      naive = fast;
      add_voice_to_buffer(engine, fast.data(), 0, count);
      plain_mix(engine, naive, 1, Naive(engine, 1).fetch(count), mono);
      ASSERT_EQ(fast, naive) << "call " << call << " count " << count;
      ASSERT_EQ(engine.voices[0].state, engine.voices[1].state) << "call " << call;
      ASSERT_EQ(engine.voices[0].pos, engine.voices[1].pos) << "call " << call;
      ASSERT_EQ(engine.voices[0].step, engine.voices[1].step) << "call " << call;
      ASSERT_EQ(engine.voices[0].level_left, engine.voices[1].level_left) << "call " << call;
      ASSERT_EQ(engine.voices[0].tick_countdown, engine.voices[1].tick_countdown)
          << "call " << call;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EverySet, KernelSetTest,
                         testing::Range(int(KERNELS_PORTABLE), int(KERNEL_SET_COUNT)),
                         set_name);

TEST(KernelChoice, WidestSetOfThisCpu) {
  // Each narrower set is available wherever a wider one is; x86-64 always has SSE2.
  int best = best_kernel_set();
  for (int set = KERNELS_PORTABLE; set <= best; set++) EXPECT_NE(kernel_set(set), nullptr) << set;
#if defined(__x86_64__)
  EXPECT_GE(best, KERNELS_SSE2);
#endif
  EXPECT_EQ(&voice_kernels(), kernel_set(best));
  EXPECT_EQ(use_kernel_set(KERNEL_SET_COUNT), -1);
}

}  // namespace
