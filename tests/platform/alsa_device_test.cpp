// The ALSA device through the test sound server: completions by played
// position, stop, pause and resume, and opening failures.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/sound_check.h"
#include "support/test_support.h"

namespace {

constexpr int RATE = 44100;
constexpr int FRAME_BYTES = 4;
constexpr double BLOCK_MS = AUDIO_BLOCK_FRAMES * 1000.0 / RATE;

// What the device reported, with the time of each report.
struct Reports {
  std::mutex lock;
  std::vector<double> completed_at;
  std::vector<AudioBuffer*> completed;
  int ran_dry = 0;
  int errors = 0;
};

int record_event(int status, AudioBuffer* buffer, int flags, void* context) {
  auto* reports = static_cast<Reports*>(context);
  std::lock_guard<std::mutex> hold(reports->lock);
  if ((flags & AUDIO_STREAM_ERROR) && status == AUDIO_RAN_DRY) reports->ran_dry++;
  else if (flags & AUDIO_STREAM_ERROR) reports->errors++;
  if (flags & AUDIO_WRITE_COMPLETE) {
    reports->completed_at.push_back(monotonic_ms());
    reports->completed.push_back(buffer);
  }
  return 0;
}

class AlsaDeviceTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    reset_platform();
    alsa_pause_by_dropping = GetParam();
    if (const std::string why = sound_server_missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(audio_open("default", &device), 0);
    const AudioFormat format = {16, RATE, 2, 0};
    ASSERT_EQ(audio_setup(device, &format, record_event, &reports), 0);
    ASSERT_EQ(audio_allocate(device, buffers, AUDIO_MAX_BUFFERS, AUDIO_BLOCK_FRAMES * FRAME_BYTES), 0);
  }
  void TearDown() override {
    reset_platform();
    if (!device) return;
    audio_stop(device);
    audio_free_buffers(device, buffers, AUDIO_MAX_BUFFERS);
    audio_close(device);
  }

  // Fills buffer i with frames counting on from first (left: the count's low
  // 15 bits, right: the rest), so that a recording shows loss and repeats.
  void fill_counting(int i, uint32_t first) {
    auto* samples = static_cast<int16_t*>(buffers[i].data);
    for (int f = 0; f < AUDIO_BLOCK_FRAMES; f++) {
      const uint32_t count = first + uint32_t(f);
      samples[2 * f] = int16_t(count & 0x7FFF);
      samples[2 * f + 1] = int16_t(count >> 15);
    }
    buffers[i].length = AUDIO_BLOCK_FRAMES * FRAME_BYTES;
  }
  void write_counting(int count) {
    for (int i = 0; i < count; i++) {
      fill_counting(i, 1 + uint32_t(i) * AUDIO_BLOCK_FRAMES);
      ASSERT_EQ(audio_write(device, &buffers[i]), 0);
    }
  }
  size_t completions() {
    std::lock_guard<std::mutex> hold(reports.lock);
    return reports.completed.size();
  }
  void wait_for_completions(size_t count, double limit_ms) {
    const double give_up = monotonic_ms() + limit_ms;
    while (completions() < count && monotonic_ms() < give_up) usleep(2000);
  }

  AudioDevice* device = nullptr;
  AudioBuffer buffers[AUDIO_MAX_BUFFERS] = {};
  Reports reports;
};

TEST_P(AlsaDeviceTest, BuffersAreReportedInOrderOnceTheyHaveBeenPlayed) {
  const double start = monotonic_ms();
  write_counting(20);
  wait_for_completions(20, 5000);
  ASSERT_EQ(completions(), 20u);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(reports.completed[size_t(i)], &buffers[i]);
    // Not before the device can have played it (a little slack for the clocks).
    EXPECT_GE(reports.completed_at[size_t(i)] - start, (i + 1) * BLOCK_MS - 40) << "buffer " << i;
  }
  EXPECT_LT(reports.completed_at[19] - start, 20 * BLOCK_MS + 1500);
}

TEST_P(AlsaDeviceTest, StopDropsEverythingAtOnceAndReportsNothingDropped) {
  write_counting(40);
  wait_for_completions(2, 2000);
  const double before = monotonic_ms();
  ASSERT_EQ(audio_stop(device), 0);
  EXPECT_LT(monotonic_ms() - before, 150);
  const size_t reported = completions();
  EXPECT_LT(reported, 10u);
  usleep(300000);
  EXPECT_EQ(completions(), reported) << "a dropped buffer was reported after stop";

  // The device plays on afterwards.
  fill_counting(0, 1);
  ASSERT_EQ(audio_write(device, &buffers[0]), 0);
  wait_for_completions(reported + 1, 2000);
  EXPECT_EQ(completions(), reported + 1);
}

TEST_P(AlsaDeviceTest, PauseHaltsAndResumeGoesOnWithNothingLostOrRepeated) {
  const std::string dir = make_temp_dir();
  SinkRecorder recorder(dir + "/pause.raw");
  ASSERT_TRUE(recorder.running());
  write_counting(30);
  wait_for_completions(8, 3000);
  ASSERT_EQ(audio_pause(device), 0);
  const size_t at_pause = completions();
  usleep(500000);
  EXPECT_EQ(completions(), at_pause) << "reports while paused";
  ASSERT_EQ(audio_resume(device), 0);
  wait_for_completions(30, 5000);
  ASSERT_EQ(completions(), 30u);
  const std::vector<int16_t> recording = recorder.stop();
  std::filesystem::remove_all(dir);

  // Every frame once, in order, with silence only around and in the pause.
  // Pausing by dropping goes back to the played position that ALSA estimates
  // (the sound server's latency included), so there one short step back is
  // allowed: frames heard twice, never frames lost.
  const uint32_t step_back_allowed = GetParam() ? RATE / 50 : 0;  // 20 ms
  uint32_t expected = 1;
  int steps_back = 0;
  size_t silent_frames_inside = 0;
  for (size_t f = 0; f + 1 < recording.size(); f += 2) {
    const int16_t left = recording[f], right = recording[f + 1];
    if (left == 0 && right == 0) {
      if (expected > 1 && expected <= 30u * AUDIO_BLOCK_FRAMES) silent_frames_inside++;
      continue;
    }
    const uint32_t count = uint32_t(left) | uint32_t(right) << 15;
    if (count < expected && expected - count <= step_back_allowed && steps_back++ == 0) {
      std::printf("[ figures ] resumed %u frames back\n", expected - count);
      expected = count;
    }
    ASSERT_EQ(count, expected) << "at recorded frame " << f / 2;
    expected++;
  }
  EXPECT_EQ(expected, 30u * AUDIO_BLOCK_FRAMES + 1);
  EXPECT_GE(silent_frames_inside, size_t(RATE * 4 / 10)) << "the pause was not heard";
}

// Each case with the hardware's own pause and with pausing by dropping.
INSTANTIATE_TEST_SUITE_P(PauseKinds, AlsaDeviceTest, ::testing::Values(0, 1),
                         [](const auto& kind) { return kind.param ? "PauseByDropping" : "HardwarePause"; });

TEST(AlsaOpenTest, AnUnknownNameIsRefusedWithALSAsText) {
  reset_platform();
  AudioDevice* device = nullptr;
  const int err = audio_open("no_such_device", &device);
  EXPECT_LT(err, 0);
  EXPECT_EQ(device, nullptr);
  EXPECT_STRNE(audio_error_text(err), "");
}

TEST(AlsaOpenTest, AFormatTheDeviceCannotTakeIsRefusedAtSetUp) {
  reset_platform();
  AudioDevice* device = nullptr;
  if (audio_open("null", &device) != 0) GTEST_SKIP() << "no ALSA null device";
  const AudioFormat bad = {12, RATE, 2, 0};
  EXPECT_EQ(audio_setup(device, &bad, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(audio_close(device), 0);
}

}  // namespace
