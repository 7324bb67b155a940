#include "rate_limiter.h"

#include <gtest/gtest.h>

#include <array>

namespace udprtt::echo {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr RateLimiter::Key kKey = {1, 2};
constexpr std::array<std::uint8_t, 5> kAlice = {4, 192, 0, 2, 1};
constexpr std::array<std::uint8_t, 5> kBob = {4, 192, 0, 2, 2};

// How many of `count` replies costing `cost` each, sent evenly over [start, start + span), the
// limiter lets through.
int allowed(RateLimiter& limiter, std::span<const std::uint8_t> source, int count,
            std::int64_t start, std::int64_t span, std::int64_t cost = 1) {
  int passed = 0;
  for (int i = 0; i < count; ++i) passed += limiter.allow(source, cost, start + span * i / count);
  return passed;
}

TEST(RateLimiterTest, BurstThenSteadyRate) {
  struct Case {
    std::uint64_t rate;
    std::int64_t burst;
  };
  for (Case c : {Case{1000, 1000}, Case{100, 100}, Case{5, 5}, Case{1, 1}}) {
    SCOPED_TRACE(c.rate);
    RateLimiter limiter(c.rate, kKey);
    EXPECT_EQ(limiter.burst(), c.burst);
    // All at one instant: the burst and not one more.
    EXPECT_EQ(allowed(limiter, kAlice, 10'000, 0, 0), c.burst);
    // Then ten seconds of flood from the same moment: the rate, give or take one at the edges.
    int passed = allowed(limiter, kAlice, 100'000, 0, 10 * kSecond);
    EXPECT_NEAR(passed, 10 * c.rate, 1 + 0.001 * 10 * c.rate);
  }
}

TEST(RateLimiterTest, LargeRepliesCostTheirTokens) {
  RateLimiter limiter(100, kKey);
  // 32 tokens each: three of them at once, then about 100 / 32 a second.
  EXPECT_EQ(allowed(limiter, kAlice, 1000, 0, 0, 32), 3);
  EXPECT_NEAR(allowed(limiter, kAlice, 10'000, 0, 10 * kSecond, 32), 1000 / 32, 1);
  // What costs more than a second's worth never passes, even from a quiet source.
  EXPECT_EQ(allowed(limiter, kBob, 10, 0, 0, 101), 0);
  EXPECT_EQ(allowed(limiter, kBob, 10, 0, 0, 100), 1);
}

TEST(RateLimiterTest, QuietSourceEarnsOnlyOneBurst) {
  RateLimiter limiter(1000, kKey);
  EXPECT_EQ(allowed(limiter, kAlice, 2000, 0, 0), 1000);
  // An hour of silence is worth no more than a fresh start.
  EXPECT_EQ(allowed(limiter, kAlice, 2000, 3600 * kSecond, 0), 1000);
}

TEST(RateLimiterTest, SourcesHaveTheirOwnAllowance) {
  RateLimiter limiter(100, kKey);
  EXPECT_EQ(allowed(limiter, kAlice, 1000, 0, 0), 100);
  EXPECT_EQ(allowed(limiter, kBob, 1000, 0, 0), 100);
}

TEST(RateLimiterTest, OneSlotIsSharedByEverySource) {
  // The fixed table's worst case: everyone collides, and together they get one allowance.
  RateLimiter limiter(100, kKey, 1);
  EXPECT_EQ(allowed(limiter, kAlice, 5, 0, 0), 5);
  EXPECT_EQ(allowed(limiter, kBob, 1000, 0, 0), 95);
}

TEST(RateLimiterTest, ClockGoingBackDoesNotOpenTheGate) {
  RateLimiter limiter(10, kKey);
  EXPECT_EQ(allowed(limiter, kAlice, 100, 100 * kSecond, 0), 10);
  EXPECT_EQ(allowed(limiter, kAlice, 100, 99 * kSecond, 0), 0);
}

TEST(SipHashTest, MatchesReferenceVectors) {
  // From the reference implementation: key 00..0f, message 00..(n-1).
  RateLimiter::Key key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::array<std::uint8_t, 15> message{};
  for (std::uint8_t i = 0; i < message.size(); ++i) message[i] = i;
  EXPECT_EQ(siphash24(key, std::span(message).first(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(key, std::span(message).first(8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(siphash24(key, message), 0xa129ca6149be45e5ULL);
}

}  // namespace
}  // namespace udprtt::echo
