// Event semaphores, thread start and the priority ledger.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_platform(); }
  void TearDown() override { reset_platform(); }
};

TEST_F(ThreadsTest, APostedEventLetsEveryWaitThroughUntilReset) {
  EventSem* event = event_create(1);
  EXPECT_EQ(event_wait(event, EVENT_WAIT_FOREVER), 0);
  EXPECT_EQ(event_wait(event, 0), 0);
  event_post(event);  // posting a posted event keeps it posted
  EXPECT_EQ(event_wait(event, 0), 0);
  event_reset(event);
  event_reset(event);
  EXPECT_EQ(event_wait(event, 0), EVENT_TIMED_OUT);
  event_close(event);
}

TEST_F(ThreadsTest, AWaitWithATimeLimitEndsWithTheTimeOutResult) {
  EventSem* event = event_create(0);
  const auto start = Clock::now();
  EXPECT_EQ(event_wait(event, 150), EVENT_TIMED_OUT);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::milliseconds(650));
  event_close(event);
}

TEST_F(ThreadsTest, APostReleasesEveryWaiter) {
  EventSem* event = event_create(0);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; i++)
    waiters.emplace_back([&, i] {
      event_wait(event, i % 2 ? EVENT_WAIT_FOREVER : 60000);
      released.fetch_add(1);
    });
  EXPECT_EQ(released.load(), 0);
  event_post(event);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 4);
  event_close(event);
}

TEST_F(ThreadsTest, APostBetweenResetAndWaitIsNotLost) {
  // The writer's order: reset, ask for a post, wait. A post in between is kept.
  EventSem* event = event_create(1);
  for (int round = 0; round < 1000; round++) {
    event_reset(event);
    std::thread poster([&] { event_post(event); });
    EXPECT_EQ(event_wait(event, 5000), 0);
    poster.join();
  }
  event_close(event);
}

TEST_F(ThreadsTest, AnEventClosedByTheWaiterItReleasedOutlivesThePost) {
  // The start-up handshake's shape: the new thread posts, the waiter closes at once.
  for (int round = 0; round < 200; round++) {
    EventSem* event = event_create(0);
    std::thread poster([event] { event_post(event); });
    event_wait(event, EVENT_WAIT_FOREVER);
    event_close(event);
    poster.join();
  }
}

TEST_F(ThreadsTest, AStartedThreadRunsItsBodyWithItsOwnIdentity) {
  struct Seen {
    std::atomic<ThreadId> id{0};
    EventSem* done;
  } seen{{0}, event_create(0)};
  ASSERT_EQ(thread_start(
                [](void* raw) {
                  auto* s = static_cast<Seen*>(raw);
                  s->id.store(current_thread_id());
                  event_post(s->done);
                },
                &seen, 65536),
            0);
  ASSERT_EQ(event_wait(seen.done, 5000), 0);
  EXPECT_NE(seen.id.load(), 0);
  EXPECT_NE(seen.id.load(), current_thread_id());
  event_close(seen.done);
}

TEST_F(ThreadsTest, PriorityChangesMoveTheNamedThreadsNiceValueAndComeBackExactly) {
  std::atomic<ThreadId> id{0};
  std::atomic<bool> finish{false};
  std::thread target([&] {
    id.store(current_thread_id());
    while (!finish.load()) std::this_thread::yield();
  });
  while (id.load() == 0) std::this_thread::yield();
  const int before = getpriority(PRIO_PROCESS, id_t(id.load()));

  change_thread_priority(id.load(), -30);  // lowering needs no privilege
  EXPECT_EQ(thread_priority_level(id.load()), -30);
  // A nice value stops at 19 (the tests may themselves run under nice).
  EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(id.load())), std::min(before + 30 / PRIORITY_STEPS_PER_NICE, 19));

  // Raised from another thread by +30 twice: whether or not the system lets
  // the nice value go below where it was, the ledger comes back to 0 exactly.
  std::thread other([&] { change_thread_priority(id.load(), 30); });
  other.join();
  change_thread_priority(id.load(), 30);
  change_thread_priority(id.load(), -30);
  EXPECT_EQ(thread_priority_level(id.load()), 0);
  EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(id.load())), before);
  finish.store(true);
  target.join();
}

}  // namespace
