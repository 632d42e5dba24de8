// The notice ring: notices come out in the order raised with their type,
// level and text; a full ring counts what it drops and says so once; a long
// text is cut; raising allocates nothing; one thread raising while another
// drains loses nothing it did not count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/message_ring.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* __libc_malloc(size_t size);
namespace {
std::atomic<long> malloc_calls{0};
std::atomic<bool> counting{false};
}  // namespace
extern "C" void* malloc(size_t size) noexcept {
  if (counting.load(std::memory_order_relaxed)) malloc_calls++;
  return __libc_malloc(size);
}
#define COUNTS_MALLOC 1
#endif

namespace {

struct Received {
  int type, level;
  std::string text;
};

int receive(void* context, int type, int level, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  static_cast<std::vector<Received>*>(context)->push_back({type, level, text});
  return 0;
}

class MessageRingTest : public ::testing::Test {
 protected:
  void SetUp() override { message_ring_init(&ring); }
  int raise(int type, int level, const char* format, int n) {
    return message(message_ring_target(&ring), type, level, format, n);
  }
  int drain() { return message_ring_drain(&ring, &to); }
  MessageRing ring;
  std::vector<Received> received;
  MessageTarget to{receive, &received};
};

TEST_F(MessageRingTest, NoticesComeOutInOrderWithTheirTypeAndLevel) {
  raise(MSG_WARNING, LVL_VERBOSE, "note %d cut", 60);
  raise(MSG_INFO, LVL_NOISY, "voice %d", 3);
  EXPECT_EQ(drain(), 2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].type, MSG_WARNING);
  EXPECT_EQ(received[0].level, LVL_VERBOSE);
  EXPECT_EQ(received[0].text, "note 60 cut");
  EXPECT_EQ(received[1].text, "voice 3");
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(received.size(), 2u);
}

TEST_F(MessageRingTest, AFullRingCountsWhatItDropsAndSaysSoOnce) {
  for (int i = 0; i < MESSAGE_RING_SLOTS + 5; i++) raise(MSG_INFO, LVL_NORMAL, "notice %d", i);
  EXPECT_EQ(drain(), MESSAGE_RING_SLOTS);
  ASSERT_EQ(received.size(), size_t(MESSAGE_RING_SLOTS + 1));
  EXPECT_EQ(received[MESSAGE_RING_SLOTS - 1].text, "notice " + std::to_string(MESSAGE_RING_SLOTS - 1));
  EXPECT_EQ(received.back().type, MSG_WARNING);
  EXPECT_EQ(received.back().text, "5 notices were dropped: too many at once");
  // Room again, and nothing more to say about drops.
  raise(MSG_INFO, LVL_NORMAL, "after %d", 1);
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(received.back().text, "after 1");
}

TEST_F(MessageRingTest, ALongTextIsCutAtTheSlotsSize) {
  const std::string long_text(3 * MESSAGE_RING_TEXT_SIZE, 'x');
  message(message_ring_target(&ring), MSG_INFO, LVL_NORMAL, "%s", long_text.c_str());
  drain();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].text, long_text.substr(0, MESSAGE_RING_TEXT_SIZE - 1));
}

#ifdef COUNTS_MALLOC
TEST_F(MessageRingTest, RaisingAllocatesNothing) {
  counting = true;
  malloc_calls = 0;
  for (int i = 0; i < 3 * MESSAGE_RING_SLOTS; i++) raise(MSG_WARNING, LVL_VERBOSE, "drum note %d has no sample", i);
  counting = false;
  EXPECT_EQ(malloc_calls.load(), 0);
}
#endif

TEST_F(MessageRingTest, OneThreadRaisesWhileAnotherDrains) {
  constexpr int COUNT = 100000;
  std::atomic<bool> done{false};
  std::thread raiser([&] {
    for (int i = 0; i < COUNT; i++) raise(MSG_INFO, LVL_NORMAL, "%d", i);
    done.store(true);
  });
  long dropped = 0;
  auto account = [&] {
    drain();
    if (!received.empty() && received.back().type == MSG_WARNING) {
      dropped += std::atol(received.back().text.c_str());
      received.pop_back();
    }
  };
  while (!done.load()) account();
  account();
  raiser.join();
  // Every notice that arrived came in order; with those dropped, all are there.
  for (size_t i = 1; i < received.size(); i++)
    ASSERT_LT(std::atoi(received[i - 1].text.c_str()), std::atoi(received[i].text.c_str()));
  EXPECT_EQ(long(received.size()) + dropped, COUNT);
}

}  // namespace
