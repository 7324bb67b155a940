#include "delay_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace udprtt::echo {
namespace {

TEST(DelayQueueTest, GivesRepliesOnlyOnceDueAndInOrder) {
  DelayQueue<int> queue(1 << 20);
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

TEST(DelayQueueTest, RefusesWhatPassesTheBoundAndTakesMoreOnceDrained) {
  std::string big(60'000, 'x');
  DelayQueue<int> queue(200'000);
  int held = 0;
  while (queue.push(0, big, 0, 1)) ++held;
  EXPECT_EQ(held, 3);
  EXPECT_TRUE(queue.push(0, std::string(), 0, 1));  // a small one still fits
  queue.pop();
  EXPECT_TRUE(queue.push(0, big, 0, 1));
}

}  // namespace
}  // namespace udprtt::echo
