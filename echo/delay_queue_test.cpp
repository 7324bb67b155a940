#include "delay_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace udprtt::echo {
namespace {

TEST(DelayQueueTest, GivesRepliesOnlyOnceDueAndInOrder) {
  DelayBudget budget(1 << 20);
  DelayQueue<int> queue(budget);
  EXPECT_FALSE(queue.next_due());
  EXPECT_EQ(queue.due(1000), nullptr);
  std::string a = "first", b = "second";
  ASSERT_TRUE(queue.push(100, a, 1, 1));
  ASSERT_TRUE(queue.push(200, b, 2, 2));
  EXPECT_EQ(queue.next_due(), 100);
  EXPECT_EQ(queue.due(99), nullptr);
  const auto* reply = queue.due(100);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply->datagram.begin(), reply->datagram.end()), "first");
  EXPECT_EQ(reply->peer, 1);
  queue.pop();
  EXPECT_EQ(queue.due(150), nullptr);
  reply = queue.due(1000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->copies, 2);
  queue.pop();
  EXPECT_FALSE(queue.next_due());
}

TEST(DelayQueueTest, QueuesShareOneBoundAndTakeMoreOnceDrained) {
  using Queue = DelayQueue<int>;
  std::string big(60'000, 'x');  // four fit in a block, not five
  DelayBudget budget(3 * Queue::kBlockBytes);
  Queue first(budget);
  int held = 0;
  {
    Queue second(budget);
    while (first.push(0, big, 0, 1) && second.push(0, big, 0, 2)) held += 2;
    EXPECT_EQ(held, 8);  // a block each, then a third block for the first queue's fifth
    EXPECT_FALSE(second.push(0, big, 0, 1));
    EXPECT_TRUE(second.push(0, std::string(), 0, 1));  // a small one still fits in its block
    EXPECT_TRUE(first.push(0, std::string(), 0, 1));   // the first queue's third block has room
  }                                                    // a queue that goes gives its block back
  EXPECT_TRUE(first.push(0, big, 0, 2));
  while (first.push(0, big, 0, 1)) {
  }
  for (int i = 0; i < 4; ++i) first.pop();  // the first block drained: given back
  EXPECT_TRUE(first.push(0, big, 0, 1));
  // What is still held at the end, in copies.
  EXPECT_GT(first.clear(), 0u);
  EXPECT_FALSE(first.next_due());
  // Everything given back: the whole budget again.
  EXPECT_TRUE(budget.take(3 * Queue::kBlockBytes));
}

// The budget counts what a flood of the smallest replies really holds: the blocks, whatever the
// bookkeeping of each reply.
TEST(DelayQueueTest, SmallRepliesSpendTheBudgetByTheBlock) {
  using Queue = DelayQueue<std::array<char, 128>>;
  DelayBudget budget(2 * Queue::kBlockBytes);
  Queue queue(budget);
  int held = 0;
  while (queue.push(held, std::string(), {}, 1)) ++held;
  EXPECT_GT(held, 1000);
  EXPECT_LT(static_cast<std::size_t>(held) * 128, 2 * Queue::kBlockBytes);
  EXPECT_FALSE(budget.take(1));
  EXPECT_EQ(queue.clear(), static_cast<std::uint64_t>(held));
  EXPECT_TRUE(budget.take(2 * Queue::kBlockBytes));
}

}  // namespace
}  // namespace udprtt::echo
