// The sound device mode against the hand-driven device double: the ring and
// its waits, the marks and the priority, drain, discard, the pause gate,
// formats and failures.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "output/output_internal.h"
#include "support/fake_audio.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A block of frames whose every value is x (16-bit value x >> 13).
struct Block {
  int32_t values[2 * AUDIO_BLOCK_FRAMES];
  explicit Block(int32_t x = 0) {
    for (int32_t& v : values) v = x;
  }
};

class DeviceOutputTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    install_fake_audio();
    output.current_output = &device_output;
    device_output.sample_rate = 44100;
  }
  void TearDown() override {
    fake_complete(1000);  // nothing may stay blocked
    QuavelinTest::TearDown();
  }

  void open_with(int fragments) {
    device_output.buffer_fragments = fragments;
    ASSERT_EQ(device_output.open(&device_output), 0) << recorded_text();
  }
  void write_blocks(int count, int frames = AUDIO_BLOCK_FRAMES) {
    for (int i = 0; i < count; i++) {
      Block block;
      device_output.write_samples(&device_output, block.values, frames);
    }
  }
  int level() { return thread_priority_level(device_state.player_thread); }
};

// Runs count writes on their own thread, for writes that are meant to wait.
class Writer {
 public:
  Writer(OutputState& output, int count) : thread_([this, &output, count] {
    for (int i = 0; i < count; i++) {
      Block block;
      write_to_output(output, block.values, AUDIO_BLOCK_FRAMES);
    }
    done_.store(true);
  }) {}
  ~Writer() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  // Spins (yielding, no sleep) until the writer waits for a buffer, or it is done.
  void until_waiting() {
    while (!device_state.writer_waiting.load() && !done_.load()) std::this_thread::yield();
  }
  void join() { thread_.join(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(DeviceOutputTest, FortyBuffersOfEightKilobytesAndTheFortiethWriteWaitsForACompletion) {
  open_with(40);
  EXPECT_EQ(fake_call_count("allocate 40 8192"), 1);
  EXPECT_EQ(fake_call_count("setup 16 44100 2"), 1);
  write_blocks(39);
  EXPECT_EQ(fake_writes(), 39);
  EXPECT_EQ(device_state.queued.load(), 39);

  Writer fortieth(output, 1);
  fortieth.until_waiting();
  ASSERT_FALSE(fortieth.done()) << "the 40th write went through with 39 queued";
  EXPECT_EQ(fake_writes(), 39);
  fake_complete(1);
  fortieth.join();
  EXPECT_EQ(fake_writes(), 40);
  EXPECT_EQ(device_state.queued.load(), 39);
}

TEST_F(DeviceOutputTest, TheRingWrapsWithoutHandingOverABufferTheDeviceHolds) {
  open_with(4);
  Writer writer(output, 20);
  while (!writer.done()) {
    // Every buffer the device holds is a different ring place.
    {
      std::lock_guard<std::mutex> hold(fake_audio.lock);
      for (size_t i = 0; i < fake_audio.queued.size(); i++)
        for (size_t j = i + 1; j < fake_audio.queued.size(); j++)
          ASSERT_NE(fake_audio.queued[i], fake_audio.queued[j]);
      ASSERT_LE(fake_audio.queued.size(), 3u);
    }
    fake_complete(1);
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(fake_writes(), 20);
}

TEST_F(DeviceOutputTest, BufferCountsBelowTwoAreRaisedToTwo) {
  for (int fragments : {0, 1}) {
    reset_device_output();
    install_fake_audio();
    device_output.sample_rate = 44100;
    open_with(fragments);
    EXPECT_EQ(device_output.buffer_fragments, 2) << fragments;
    EXPECT_EQ(fake_call_count("allocate 2 8192"), 1) << fragments;
    write_blocks(1);  // one buffer queued: the next write would wait
    Writer second(output, 1);
    second.until_waiting();
    fake_complete(1);
    second.join();
    EXPECT_EQ(fake_writes(), 2);
  }
}

// What a live player waits on before it renders: the wait of the next write,
// without the write.
TEST_F(DeviceOutputTest, WaitingForRoomReturnsOnceTheNextWriteWouldNotWaitAndWritesNothing) {
  open_with(4);
  device_wait_for_room(&device_output);  // nothing written yet: at once
  write_blocks(3);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    device_wait_for_room(&device_output);
    returned.store(true);
  });
  while (!device_state.writer_waiting.load()) std::this_thread::yield();
  EXPECT_FALSE(returned.load()) << "returned with three of four buffers queued";
  fake_complete(1);
  waiter.join();
  EXPECT_EQ(fake_writes(), 3);
  EXPECT_EQ(device_state.queued.load(), 2);
  device_wait_for_room(&device_output);  // room already: at once
  write_blocks(1);
  EXPECT_EQ(fake_writes(), 4);
}

TEST_F(DeviceOutputTest, AFinalBlockOfOneHundredFramesIsFourHundredBytesAndCountsWhenPlayed) {
  open_with(40);
  const uint32_t before = output_position(output);
  write_blocks(1, 100);
  EXPECT_EQ(fake_call_count("write 400"), 1);
  EXPECT_EQ(output_position(output) - before, 0u);
  fake_complete(1);
  EXPECT_EQ(output_position(output) - before, 400u);
}

TEST_F(DeviceOutputTest, ThePositionWrapsAtThirtyTwoBits) {
  open_with(40);
  device_state.heard_bytes.store(0xFFFFFFFFu - 99);
  write_blocks(1, 100);
  fake_complete(1);
  EXPECT_EQ(output_position(output), 300u);
}

TEST_F(DeviceOutputTest, DrainWithNothingQueuedReturnsAtOnce) {
  open_with(40);
  const auto start = Clock::now();
  device_output.drain(&device_output);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_FALSE(has_message("Output Flush timed out"));
}

TEST_F(DeviceOutputTest, DrainReturnsWhenTheLastBufferIsPlayed) {
  open_with(40);
  write_blocks(3);
  std::thread device([] {
    while (!device_state.draining.load()) std::this_thread::yield();
    fake_complete(3);
  });
  device_output.drain(&device_output);
  device.join();
  EXPECT_EQ(device_state.queued.load(), 0);
  EXPECT_FALSE(has_message("Output Flush timed out"));
}

TEST_F(DeviceOutputTest, DrainGivesUpAfterSixSecondsOnADeviceThatNeverFinishes) {
  open_with(40);
  write_blocks(2);
  const auto start = Clock::now();
  device_output.drain(&device_output);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(DEVICE_DRAIN_TIMEOUT_MS));
  EXPECT_LT(waited, std::chrono::milliseconds(DEVICE_DRAIN_TIMEOUT_MS + 1000));
  EXPECT_TRUE(has_message("Output Flush timed out", MSG_WARNING)) << recorded_text();
  // The two buffers are still the device's: the next run counts them.
  write_blocks(1);
  EXPECT_EQ(device_state.queued.load(), 3);
}

TEST_F(DeviceOutputTest, AfterDiscardTheNextWritesDoNotWaitForDroppedBuffers) {
  open_with(40);
  write_blocks(39);
  device_output.discard(&device_output);
  EXPECT_EQ(fake_call_count("stop"), 1);
  Writer after(output, 39);
  after.until_waiting();
  EXPECT_TRUE(after.done()) << "a write after discard waited for dropped buffers";
  after.join();
  EXPECT_EQ(fake_writes(), 78);
}

struct FormatCase {
  const char* letters;
  int32_t expected_format;
  uint32_t bytes_per_block;
  std::vector<uint8_t> first_bytes;  // of a block of the value 0x1234 << 13
  int bits;
};

TEST_F(DeviceOutputTest, MuLawAndByteSwappedRequestsPlayLinearLittleEndianSamples) {
  const FormatCase cases[] = {
      {"U", FMT_16BIT | FMT_SIGNED, 8192, {0x34, 0x12, 0x34, 0x12}, 16},
      {"x", FMT_16BIT | FMT_SIGNED, 8192, {0x34, 0x12, 0x34, 0x12}, 16},
      {"ux", FMT_16BIT | FMT_SIGNED, 8192, {0x34, 0x12, 0x34, 0x12}, 16},
      {"8U", 0, 4096, {0x12 ^ 0x80, 0x12 ^ 0x80}, 8},
      {"8s", 0, 4096, {0x12 ^ 0x80, 0x12 ^ 0x80}, 8},
      {"M", FMT_16BIT | FMT_SIGNED | FMT_MONO, 4096, {0x34, 0x12}, 16},
  };
  for (const FormatCase& c : cases) {
    reset_device_output();
    install_fake_audio();
    device_output.sample_rate = 44100;
    for (const char* letter = c.letters; *letter; letter++)
      ASSERT_EQ(apply_format_letter(&device_output, *letter), 0);
    open_with(40);
    EXPECT_EQ(device_output.format, c.expected_format) << c.letters;
    EXPECT_EQ(fake_audio.format.bits, c.bits) << c.letters;
    Block block(0x1234 << 13);
    device_output.write_samples(&device_output, block.values, AUDIO_BLOCK_FRAMES);
    ASSERT_EQ(fake_writes(), 1);
    ASSERT_EQ(fake_audio.data[0].size(), c.bytes_per_block) << c.letters;
    std::vector<uint8_t> first(fake_audio.data[0].begin(),
                               fake_audio.data[0].begin() + long(c.first_bytes.size()));
    EXPECT_EQ(first, c.first_bytes) << c.letters;
  }
}

TEST_F(DeviceOutputTest, PriorityRisesBelowTheLowMarkAndWhenDryFallsAboveTheHighMarkAndAfterDrainOrDiscard) {
  open_with(40);
  EXPECT_EQ(device_state.low_mark, 10);
  EXPECT_EQ(device_state.high_mark, 20);
  write_blocks(15);
  fake_complete(5);  // 10 queued: not below the low mark
  EXPECT_EQ(level(), 0);
  fake_complete(1);  // 9 queued
  EXPECT_EQ(level(), DEVICE_PRIORITY_BOOST);
  fake_complete(1);  // raised once only
  EXPECT_EQ(level(), DEVICE_PRIORITY_BOOST);

  write_blocks(12);  // 8 queued + 12: the write that finds 20 keeps it, the one after lowers
  EXPECT_EQ(device_state.queued.load(), 20);
  EXPECT_EQ(level(), DEVICE_PRIORITY_BOOST);
  write_blocks(1);
  EXPECT_EQ(level(), DEVICE_PRIORITY_BOOST);  // found 20: not above the high mark
  write_blocks(1);
  EXPECT_EQ(level(), 0);  // found 21

  fake_run_dry();
  EXPECT_EQ(level(), DEVICE_PRIORITY_BOOST);
  fake_complete(1000);
  device_output.drain(&device_output);
  EXPECT_EQ(level(), 0);

  write_blocks(1);
  fake_run_dry();
  EXPECT_EQ(level(), DEVICE_PRIORITY_BOOST);
  device_output.discard(&device_output);
  EXPECT_EQ(level(), 0);
}

TEST_F(DeviceOutputTest, NoPriorityChangeWithNineBuffersOrTheLetterN) {
  struct Case {
    int fragments;
    const char* letters;
  };
  for (const Case& c : {Case{9, ""}, Case{40, "n"}, Case{100, "n"}}) {
    reset_device_output();
    install_fake_audio();
    device_output.sample_rate = 44100;
    for (const char* letter = c.letters; *letter; letter++)
      apply_format_letter(&device_output, *letter);
    open_with(c.fragments);
    EXPECT_EQ(device_output.dynamic_priority, 0) << c.fragments << c.letters;
    write_blocks(c.fragments - 1);
    fake_complete(c.fragments - 1);
    fake_run_dry();
    EXPECT_EQ(level(), 0) << c.fragments << c.letters;
    EXPECT_EQ(device_state.priority_raised.load(), 0);
  }
}

TEST_F(DeviceOutputTest, NoRaiseWhileDraining) {
  open_with(40);
  write_blocks(12);
  std::thread device([] {
    while (!device_state.draining.load()) std::this_thread::yield();
    fake_complete(11);  // down to 1: below the low mark, but a drain is on
    EXPECT_EQ(thread_priority_level(device_state.player_thread), 0);
    fake_complete(1);
  });
  device_output.drain(&device_output);
  device.join();
  EXPECT_EQ(level(), 0);
}

TEST_F(DeviceOutputTest, RunningDryDuringADrainEndsIt) {
  open_with(40);
  write_blocks(2);
  std::thread device([] {
    while (!device_state.draining.load()) std::this_thread::yield();
    fake_run_dry();
  });
  const auto start = Clock::now();
  device_output.drain(&device_output);
  device.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(has_message("Output Flush timed out"));
}

TEST_F(DeviceOutputTest, PauseHaltsTheDeviceAndHoldsTheWriterUntilResume) {
  open_with(40);
  pause_output(output);
  EXPECT_EQ(fake_call_count("pause"), 1);
  EXPECT_EQ(output_paused(output), 1);
  Writer writer(output, 1);
  // Held for a while: nothing reaches the device.
  const auto until = Clock::now() + std::chrono::milliseconds(100);
  while (Clock::now() < until) {
    ASSERT_EQ(fake_writes(), 0);
    std::this_thread::yield();
  }
  EXPECT_FALSE(writer.done());
  resume_output(output);
  writer.join();
  EXPECT_EQ(fake_call_count("resume"), 1);
  EXPECT_EQ(fake_writes(), 1);
  EXPECT_EQ(output_paused(output), 0);
}

// A song paused while its last buffers play waits in the drain: time spent
// paused is not held against the drain's limit.
TEST_F(DeviceOutputTest, ADrainPausedPastItsLimitEndsWhenTheBuffersPlayAfterResume) {
  open_with(40);
  write_blocks(2);
  pause_output(output);
  std::atomic<bool> drained{false};
  std::thread player([&] {
    device_output.drain(&device_output);
    drained.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(DEVICE_DRAIN_TIMEOUT_MS + 500));
  EXPECT_FALSE(drained.load());
  resume_output(output);
  fake_complete(2);
  player.join();
  EXPECT_FALSE(has_message("Output Flush timed out"));
}

struct OpenFailure {
  int FakeAudio::*error;
  std::vector<std::string> calls;  // what reached the device
};

TEST_F(DeviceOutputTest, AFailedOpenStepIsReportedAndNoBufferIsEverHandedOver) {
  const OpenFailure cases[] = {
      {&FakeAudio::open_error, {"open default"}},
      {&FakeAudio::setup_error, {"open default", "setup 16 44100 2", "close"}},
      {&FakeAudio::allocate_error, {"open default", "setup 16 44100 2", "allocate 40 8192", "close"}},
  };
  for (const OpenFailure& c : cases) {
    reset_device_output();
    install_fake_audio();
    recording_log.messages.clear();
    device_output.sample_rate = 44100;
    fake_audio.*c.error = -ENOENT;
    EXPECT_EQ(device_output.open(&device_output), -1);
    EXPECT_TRUE(has_message("Sound device error: default: No such device (no sound server or card?)",
                            MSG_ERROR))
        << recorded_text();
    Block block;
    device_output.write_samples(&device_output, block.values, AUDIO_BLOCK_FRAMES);
    device_output.drain(&device_output);
    device_output.discard(&device_output);
    device_output.close(&device_output);
    EXPECT_EQ(fake_audio.calls, c.calls);
  }
}

TEST_F(DeviceOutputTest, TheDeviceNameComesFromDashO) {
  device_output.file_name = "plughw:1,0";
  open_with(40);
  EXPECT_EQ(fake_call_count("open plughw:1,0"), 1);
  EXPECT_EQ(output_device.load()->ops, &fake_audio_ops);
}

TEST_F(DeviceOutputTest, ADeviceThatWentAwayIsReportedOnceByThePlayer) {
  open_with(40);
  write_blocks(2);
  fake_lose(-ENOMEM);
  fake_lose(-ENOMEM);
  EXPECT_TRUE(recording_log.messages.empty());  // not from the device's thread
  write_blocks(1);
  write_blocks(1);
  EXPECT_EQ(count_messages("Sound device error: Out of memory"), 1) << recorded_text();
}

// Writes blocks while the lost device gives each one back with its error, for
// about ms milliseconds or until a write fails; returns the blocks written.
int write_while_lost(const OutputState& output, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  int blocks = 0;
  while (Clock::now() < end && output.current_output->write_error == 0) {
    Block block;
    device_output.write_samples(&device_output, block.values, AUDIO_BLOCK_FRAMES);
    fake_give_back(-ENOMEM);
    blocks++;
  }
  return blocks;
}

TEST_F(DeviceOutputTest, ADeviceLostForLongerThanTheLimitFailsTheWritesAtThatTime) {
  open_with(40);
  write_blocks(2);
  fake_lose(-ENOMEM);
  fake_give_back(-ENOMEM);
  const auto start = Clock::now();
  const int blocks = write_while_lost(output, DEVICE_LOSS_LIMIT_MS + 2000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(output.current_output->write_error, EIO);
  EXPECT_GE(ms, DEVICE_LOSS_LIMIT_MS);
  EXPECT_LT(ms, DEVICE_LOSS_LIMIT_MS + 1000);
  // Written at the song's pace meanwhile: a block of 2048 frames is 46 ms at 44100 Hz.
  EXPECT_LE(blocks, DEVICE_LOSS_LIMIT_MS / 46 + 2);
  EXPECT_EQ(count_messages("Sound device error: Out of memory"), 1) << recorded_text();
  const int written = fake_writes();
  write_blocks(1);
  EXPECT_EQ(fake_writes(), written);  // nothing more is handed over
}

TEST_F(DeviceOutputTest, ADeviceBackWithinTheLimitPlaysOn) {
  open_with(40);
  write_blocks(2);
  fake_lose(-ENOMEM);
  fake_give_back(-ENOMEM);
  write_while_lost(output, DEVICE_LOSS_LIMIT_MS / 2);
  write_blocks(1);
  EXPECT_EQ(fake_complete(1), 1);  // played: the device is back
  // Past the limit counted from the loss, writes still go out.
  const auto end = Clock::now() + std::chrono::milliseconds(DEVICE_LOSS_LIMIT_MS);
  while (Clock::now() < end) {
    write_blocks(1);
    fake_complete(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(output.current_output->write_error, 0);
  EXPECT_EQ(fake_queued(), 0);
}

TEST_F(DeviceOutputTest, CloseStopsTheDeviceBeforeFreeingItsBuffers) {
  open_with(40);
  write_blocks(3);
  device_output.close(&device_output);
  std::vector<std::string> tail(fake_audio.calls.end() - 3, fake_audio.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"stop", "free 40", "close"}));
  EXPECT_EQ(output_device.load(), nullptr);
}

}  // namespace
