#include "delay_queue.h"

#include <gtest/gtest.h>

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
  std::string big(60'000, 'x');
  DelayBudget budget(200'000);
  DelayQueue<int> first(budget);
  int held = 0;
  {
    DelayQueue<int> second(budget);
    while (first.push(0, big, 0, 1) && second.push(0, big, 0, 2)) held += 2;
    EXPECT_EQ(held, 2);  // and a third went to the first queue
    EXPECT_FALSE(second.push(0, big, 0, 1));
    EXPECT_TRUE(second.push(0, std::string(), 0, 1));  // a small one still fits
  }                                                    // a queue that goes gives its bytes back
  EXPECT_TRUE(first.push(0, big, 0, 2));
  EXPECT_FALSE(first.push(0, big, 0, 1));
  first.pop();
  EXPECT_TRUE(first.push(0, big, 0, 1));
  // What is still held at the end, in copies: 1 + 2 + 1.
  EXPECT_EQ(first.clear(), 4u);
  EXPECT_FALSE(first.next_due());
}

}  // namespace
}  // namespace udprtt::echo
