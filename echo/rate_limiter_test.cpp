#include "rate_limiter.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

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

// Flow hashes chosen by hand: the lane is the hash modulo kLanes, the flow's tag its top bits.
constexpr std::uint64_t flow_in_lane(std::uint64_t lane, std::uint64_t tag) {
  return tag << 55 | lane;
}
constexpr std::uint64_t kSourceHash = 12345;
constexpr std::uint64_t kOtherSource = std::uint64_t{1} << 60 | kSourceHash;  // the same slots
constexpr std::int64_t kMs = kSecond / 1000;

TEST(FlowLanesTest, ALaneIsEarnedThenEarnsItsShareAndHoldsASecondsWorth) {
  FlowLanes lanes(100);  // 100 / 16 tokens a second a lane: one every 160 ms, six at most
  EXPECT_EQ(lanes.burst(), 6);
  std::uint64_t flow = flow_in_lane(3, 7);
  EXPECT_FALSE(lanes.allow(kSourceHash, flow, 1, 0));  // a candidate
  EXPECT_FALSE(lanes.allow(kSourceHash, flow, 1, 100 * kMs));
  // Back after kEarnMs: owned, with what it earned since its first datagram, a full lane here.
  EXPECT_TRUE(lanes.allow(kSourceHash, flow, 1, 1100 * kMs));
  int at_once = 1;
  while (lanes.allow(kSourceHash, flow, 1, 1100 * kMs)) ++at_once;
  EXPECT_EQ(at_once, 6);
  // Asking more than it holds empties it: nothing until 160 ms of quiet.
  EXPECT_FALSE(lanes.allow(kSourceHash, flow, 1, 1200 * kMs));
  EXPECT_FALSE(lanes.allow(kSourceHash, flow, 1, 1350 * kMs));
  EXPECT_TRUE(lanes.allow(kSourceHash, flow, 1, 1510 * kMs));
  // More than a lane holds never passes.
  EXPECT_FALSE(lanes.allow(kSourceHash, flow, 7, 60'000 * kMs));
}

TEST(FlowLanesTest, AFlowThatAsksMoreThanItsShareGetsNothingOnceEarned) {
  FlowLanes lanes(100);
  std::uint64_t flood = flow_in_lane(1, 1), quiet = flow_in_lane(2, 1);
  int flooded = 0, answered = 0;
  for (std::int64_t ms = 0; ms < 10'000; ++ms) {
    flooded += lanes.allow(kSourceHash, flood, 1, ms * kMs);                      // 1000 a second
    if (ms % 200 == 0) answered += lanes.allow(kSourceHash, quiet, 1, ms * kMs);  // 5 a second
  }
  // The flood draws what its lane earned before it was owned, and never more.
  EXPECT_LE(flooded, lanes.burst());
  EXPECT_EQ(answered, 49);  // all but the first, before it came back kEarnMs later
}

// Which flow a lane serves, flow by flow: each row is a datagram (after a first one from the
// holder at 0 ms, a candidate) and whether its flow then draws from the lane.
TEST(FlowLanesTest, WhoEarnsALane) {
  struct Step {
    std::uint64_t source, flow;
    std::int64_t ms;
    bool granted;
    std::int64_t cost = 1;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::uint64_t holder = flow_in_lane(4, 1), port = flow_in_lane(4, 2);
  for (const Case& c : {
           Case{"back too soon, then in time",
                {{kSourceHash, holder, FlowLanes::kEarnMs - 1, false},
                 {kSourceHash, holder, FlowLanes::kEarnMs, true}}},
           Case{"back too late: a candidate again",
                {{kSourceHash, holder, FlowLanes::kHoldMs + 1, false},
                 {kSourceHash, holder, FlowLanes::kHoldMs + 600, true}}},
           Case{"another source takes a candidate's place at once",
                {{kOtherSource, port, 1, false},
                 {kSourceHash, holder, 1000, false},
                 {kOtherSource, port, 1100, false}}},
           Case{"another port of the same source waits until the candidate is forgotten",
                {{kSourceHash, port, 1, false},
                 {kSourceHash, port, FlowLanes::kHoldMs, false},
                 {kSourceHash, port, FlowLanes::kHoldMs + 1, false},
                 {kSourceHash, holder, FlowLanes::kHoldMs + 600, false},
                 {kSourceHash, port, FlowLanes::kHoldMs + 600, true}}},
           Case{"an owned lane serves nobody else",
                {{kSourceHash, holder, 1000, true},
                 {kOtherSource, port, 1100, false},
                 {kOtherSource, port, 2000, false},
                 {kSourceHash, holder, 2100, true}}},
           Case{"a candidate back too soon gives its place to a port of its own source",
                {{kSourceHash, holder, 50, false},
                 {kSourceHash, port, 100, false},
                 {kSourceHash, holder, 300, false},
                 {kSourceHash, port, 300, true}}},
           Case{"an owner that asks more than its lane holds does too, until it draws again",
                {{kSourceHash, holder, 1000, true, 6},
                 {kSourceHash, holder, 1001, false},
                 {kSourceHash, port, 1002, false},
                 {kSourceHash, holder, 1300, false},
                 {kSourceHash, port, 1300, true}}},
           Case{"drawing again, it holds its lane",
                {{kSourceHash, holder, 1000, true, 6},
                 {kSourceHash, holder, 1001, false},
                 {kSourceHash, holder, 1200, true},
                 {kSourceHash, port, 1300, false},
                 {kSourceHash, port, 1600, false}}},
           Case{"a lane drawn on only to earn it is held for kFreshHoldMs",
                {{kSourceHash, holder, 1000, true},
                 {kOtherSource, port, 1160 + FlowLanes::kFreshHoldMs, false},
                 {kOtherSource, port, 1400 + FlowLanes::kFreshHoldMs, false},
                 {kOtherSource, port, 1401 + FlowLanes::kFreshHoldMs, false},
                 {kOtherSource, port, 1700 + FlowLanes::kFreshHoldMs, true}}},
       }) {
    SCOPED_TRACE(c.what);
    FlowLanes lanes(100);
    EXPECT_FALSE(lanes.allow(kSourceHash, holder, 1, 0));
    for (const Step& step : c.steps) {
      EXPECT_EQ(lanes.allow(step.source, step.flow, step.cost, step.ms * kMs), step.granted)
          << step.ms;
    }
  }
}

TEST(FlowLanesTest, AFlowIsEstablishedInItsLaneFromItsThirdDraw) {
  using Draw = FlowLanes::Draw;
  FlowLanes lanes(100);
  const std::uint64_t flow = flow_in_lane(6, 3);
  const std::pair<std::int64_t, Draw> steps[] = {
      {0, Draw::none},  // a candidate
      {250, Draw::fresh}, {500, Draw::fresh}, {750, Draw::established}, {1000, Draw::established},
  };
  for (auto [ms, drawn] : steps) EXPECT_EQ(lanes.draw(kSourceHash, flow, 1, ms * kMs), drawn) << ms;
  // Another source's lane is its own: a flow there starts again.
  EXPECT_EQ(lanes.draw(kOtherSource + FlowLanes::kLanes, flow, 1, 1000 * kMs), Draw::none);
  EXPECT_EQ(lanes.draw(kOtherSource + FlowLanes::kLanes, flow, 1, 1250 * kMs), Draw::fresh);
}

TEST(FlowLanesTest, AnOwnedLaneServesNoOtherFlowUntilLeftQuiet) {
  FlowLanes lanes(100);
  std::uint64_t owner = flow_in_lane(5, 1), other = flow_in_lane(5, 2);
  EXPECT_FALSE(lanes.allow(kSourceHash, owner, 1, 0));
  EXPECT_TRUE(lanes.allow(kSourceHash, owner, 1, 1000 * kMs));
  EXPECT_TRUE(lanes.allow(kSourceHash, owner, 1, 1001 * kMs));  // in use: held for kHoldMs
  // The same lane of another source is another slot.
  EXPECT_FALSE(lanes.allow(kSourceHash + FlowLanes::kLanes, other, 1, 1000 * kMs));
  EXPECT_TRUE(lanes.allow(kSourceHash + FlowLanes::kLanes, other, 1, 2000 * kMs));
  for (std::int64_t ms = 1000; ms <= 1000 + FlowLanes::kHoldMs; ms += 100) {
    EXPECT_FALSE(lanes.allow(kSourceHash, other, 1, ms * kMs)) << ms;
  }
  // Quiet for longer than kHoldMs (from when the lane was full again): the next flow may earn
  // it, and the old owner is now the stranger.
  std::int64_t later = 1000 + 320 + FlowLanes::kHoldMs + 1;
  EXPECT_FALSE(lanes.allow(kSourceHash, other, 1, later * kMs));
  EXPECT_TRUE(lanes.allow(kSourceHash, other, 1, (later + 1000) * kMs));
  EXPECT_FALSE(lanes.allow(kSourceHash, owner, 1, (later + 2000) * kMs));
}

TEST(FlowLanesTest, TheLanesOfASourceTogetherEarnNoMoreThanItsBudget) {
  for (std::uint64_t rate : {100u, 16u, 10u, 1u, 1'000'000u}) {
    SCOPED_TRACE(rate);
    FlowLanes lanes(rate);
    // A flow in every lane, each asking at the pace its lane earns: the most it can draw, as
    // asking faster empties the lane.
    int granted = 0;
    std::int64_t seconds = 100;
    for (std::uint64_t lane = 0; lane < FlowLanes::kLanes; ++lane) {
      std::uint64_t flow = flow_in_lane(lane, 9);
      lanes.allow(kSourceHash, flow, 1, 19'000 * kMs);
      std::int64_t pace = 16'000 / static_cast<std::int64_t>(rate);
      for (std::int64_t ms = 20'000; ms < 20'000 + seconds * 1000;
           ms += std::max<std::int64_t>(pace, 1)) {
        granted += lanes.allow(kSourceHash, flow, 1, ms * kMs);
      }
      EXPECT_LE(lanes.burst(), std::max<std::int64_t>(2, static_cast<std::int64_t>(rate) / 16));
    }
    std::int64_t bursts = static_cast<std::int64_t>(FlowLanes::kLanes) * lanes.burst();
    EXPECT_LE(granted, static_cast<std::int64_t>(rate) * seconds + bursts);
  }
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

TEST(SipHashTest, ALeadingWordIsItsBytesInFrontOfTheRest) {
  RateLimiter::Key key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::array<std::uint8_t, 15> message{};
  for (std::uint8_t i = 0; i < message.size(); ++i) message[i] = i;
  for (std::size_t rest : {0u, 3u, 7u}) {
    SCOPED_TRACE(rest);
    EXPECT_EQ(siphash13(key, 0x0706050403020100ULL, std::span(message).subspan(8, rest)),
              siphash13(key, std::span(message).first(8 + rest)));
  }
  EXPECT_NE(siphash13(key, message), siphash24(key, message));
}

}  // namespace
}  // namespace udprtt::echo
