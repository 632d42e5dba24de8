// The player queue: order, looking without removing, waiting across threads,
// and the end of the queue.
#include <thread>

#include "platform/player_queue.h"
#include "support/hand_device.h"
#include "support/test_support.h"

namespace {

class PlayerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_player_queue(); }
  void TearDown() override { reset_player_queue(); }
};

TEST_F(PlayerQueueTest, MessagesComeOutInTheOrderPostedAndPeekLeavesThemQueued) {
  ASSERT_EQ(queue_post(1, 10, 100), 0);
  ASSERT_EQ(queue_post(2, 20, 200), 0);
  QueueMessage m{};
  ASSERT_EQ(queue_peek(&m), 1);
  EXPECT_EQ(m.id, 1);
  ASSERT_EQ(queue_peek(&m), 1);
  EXPECT_EQ(m.first, 10);  // still the first
  queue_remove();
  ASSERT_EQ(queue_read(&m), 0);
  EXPECT_EQ(m.id, 2);
  EXPECT_EQ(m.first, 20);
  EXPECT_EQ(m.second, 200);
  EXPECT_EQ(queue_peek(&m), 0);
  queue_remove();  // on an empty queue: nothing happens
  EXPECT_EQ(queue_peek(&m), 0);
}

TEST_F(PlayerQueueTest, AReaderWaitsForAMessagePostedByAnotherThread) {
  std::thread poster([] { queue_post(7, 70, 0); });
  QueueMessage m{};
  ASSERT_EQ(queue_read(&m), 0);
  EXPECT_EQ(m.id, 7);
  poster.join();

  std::thread later([] { queue_post(8, 0, 0); });
  ASSERT_TRUE(wait_for_queued(&m));
  EXPECT_EQ(m.id, 8);
  later.join();
}

TEST_F(PlayerQueueTest, ClosingEndsWaitsAfterTheQueuedMessagesAndRefusesPosts) {
  queue_post(1, 0, 0);
  std::thread closer([] { queue_close(); });
  closer.join();
  EXPECT_EQ(queue_post(2, 0, 0), -1);
  QueueMessage m{};
  ASSERT_EQ(queue_read(&m), 0);  // what was queued before still comes out
  EXPECT_EQ(m.id, 1);
  EXPECT_EQ(queue_read(&m), -1);
  queue_wait();  // returns at once
  reset_player_queue();
  EXPECT_EQ(queue_post(3, 0, 0), 0);
}

}  // namespace
