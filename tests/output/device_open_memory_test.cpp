// The sound device mode when the writer's wake-up event cannot be made: the
// open fails with its reason and nothing reaches the device. The event's
// allocation is refused by replacing the nothrow operator new of this test
// program while a flag is set on the test's thread.
#include <cstddef>
#include <new>

#include <gtest/gtest.h>

#include "output/output_internal.h"
#include "support/fake_audio.h"
#include "support/test_support.h"

namespace {
thread_local bool refuse_nothrow_new;
}  // namespace

// Forwards to the ordinary operator new, so that the ordinary delete (and a
// sanitizer's bookkeeping) matches it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (refuse_nothrow_new) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

TEST_F(QuavelinTest, DeviceOpenFailsWhenItsEventCannotBeMade) {
  install_fake_audio();
  output.current_output = &device_output;
  refuse_nothrow_new = true;
  const int result = device_output.open(&device_output);
  refuse_nothrow_new = false;
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(has_message("Sound device error: Cannot allocate memory", MSG_ERROR)) << recorded_text();
  EXPECT_EQ(output_device.load(), nullptr);
  EXPECT_TRUE(fake_audio.calls.empty());
  int32_t block[2 * AUDIO_BLOCK_FRAMES] = {};
  device_output.write_samples(&device_output, block, AUDIO_BLOCK_FRAMES);  // ignored, as for any closed device
  device_output.drain(&device_output);
  device_output.close(&device_output);
  EXPECT_TRUE(fake_audio.calls.empty());
}

}  // namespace
