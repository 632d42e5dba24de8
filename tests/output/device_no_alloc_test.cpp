// The device output allocates nothing per block: blocks are written to the
// real device, through the test sound server, while every malloc made on the
// writing thread is counted. (Not under the sanitizers, which own malloc.)
#include <cstddef>

#include <gtest/gtest.h>

#include "output/output_internal.h"
#include "support/sound_check.h"
#include "support/test_support.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

extern "C" void* __libc_malloc(size_t size);

namespace {
thread_local bool counting;  // only the writing thread counts
long malloc_calls;
}  // namespace

extern "C" void* malloc(size_t size) noexcept {
  if (counting) malloc_calls++;
  return __libc_malloc(size);
}

namespace {

TEST_F(QuavelinTest, WritingBlocksToTheDeviceAllocatesNothing) {
  if (const std::string why = sound_server_missing(); !why.empty()) GTEST_SKIP() << why;
  output.current_output = &device_output;
  device_output.sample_rate = 44100;
  device_output.buffer_fragments = 10;
  ASSERT_EQ(device_output.open(&device_output), 0) << recorded_text();
  static int32_t block[2 * AUDIO_BLOCK_FRAMES];
  // More blocks than the ring holds, so that the writer also waits for room.
  malloc_calls = 0;
  counting = true;
  for (int i = 0; i < 30; i++) {
    for (int f = 0; f < 2 * AUDIO_BLOCK_FRAMES; f++) block[f] = (i * 7919 + f * 31) % 65536 << 12;
    device_output.write_samples(&device_output, block, AUDIO_BLOCK_FRAMES);
  }
  device_output.discard(&device_output);
  counting = false;
  EXPECT_EQ(malloc_calls, 0);
  device_output.close(&device_output);
}

}  // namespace

#endif
