#include "policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace udprtt::echo {
namespace {

constexpr std::uint16_t kOwnPort = 9600;

struct GuardCase {
  std::vector<std::uint8_t> address;
  std::uint16_t port;
  bool allowed;
};

class LoopGuardTest : public testing::TestWithParam<GuardCase> {};

TEST_P(LoopGuardTest, Decides) {
  const GuardCase& c = GetParam();
  EXPECT_EQ(loop_guard_allows(Source{c.address, c.port}, kOwnPort), c.allowed);
}

const std::vector<std::uint8_t> kLocal4 = {127, 0, 0, 1};
const std::vector<std::uint8_t> kLocal6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

INSTANTIATE_TEST_SUITE_P(
    Sources, LoopGuardTest,
    testing::Values(
        GuardCase{kLocal4, 1024, true}, GuardCase{kLocal4, 65535, true},
        GuardCase{kLocal6, 50000, true}, GuardCase{kLocal4, 0, false},
        GuardCase{kLocal4, 7, false},  // another echo server
        GuardCase{kLocal4, 1023, false}, GuardCase{kLocal4, kOwnPort, false},
        GuardCase{kLocal6, kOwnPort, false}, GuardCase{kLocal6, 53, false},
        GuardCase{{0, 0, 0, 0}, 5000, false}, GuardCase{{255, 255, 255, 255}, 5000, false},
        GuardCase{{224, 0, 0, 251}, 5000, false}, GuardCase{{239, 1, 2, 3}, 5000, false},
        GuardCase{{192, 168, 1, 255}, 5000, true},  // a subnet's broadcast looks like a host
        GuardCase{std::vector<std::uint8_t>(16, 0), 5000, false},
        GuardCase{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}, 5000, false},
        GuardCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255}, 5000, false},
        GuardCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 5000, true},
        GuardCase{{}, 5000, false}));  // an address family we do not know

TEST(PolicyTest, GuardComesBeforeTheRateLimitAndCountsEachReason) {
  RateLimiter limiter(5, {1, 2});
  Policy policy(&limiter, {}, kOwnPort, 1);
  Counters counters;
  EXPECT_EQ(policy.copies({kLocal4, 80}, 0, counters), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(policy.copies({kLocal4, 5000}, 0, counters), 1);
  EXPECT_EQ(policy.copies({kLocal4, 5000}, 0, counters), 0);
  EXPECT_EQ(counters.received, 7u);
  EXPECT_EQ(counters.loop_guarded, 1u);
  EXPECT_EQ(counters.rate_limited, 1u);
}

TEST(PolicyTest, AnIPv6SourceIsLimitedByItsSlash64) {
  RateLimiter limiter(5, {1, 2});
  Policy policy(&limiter, {}, kOwnPort, 1);
  Counters counters;
  std::vector<std::uint8_t> address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  for (std::uint8_t host = 0; host < 10; ++host) {
    address[15] = host;
    policy.copies({address, 5000}, 0, counters);
  }
  EXPECT_EQ(counters.rate_limited, 5u);
}

TEST(PolicyTest, LossAndDuplicationAtTheirExtremesAndInBetween) {
  struct Case {
    double loss, duplicate;
    double lost_share, duplicated_share;  // expected, of 10000 datagrams
  };
  for (Case c : {Case{0, 0, 0, 0}, Case{100, 0, 1, 0}, Case{0, 100, 0, 1}, Case{100, 100, 1, 0},
                 Case{50, 0, 0.5, 0}, Case{0, 12.5, 0, 0.125}}) {
    SCOPED_TRACE(testing::Message() << c.loss << " " << c.duplicate);
    Policy policy(nullptr, {std::chrono::nanoseconds(0), c.loss, c.duplicate}, kOwnPort, 42);
    Counters counters;
    std::uint64_t copies = 0;
    for (int i = 0; i < 10000; ++i) copies += policy.copies({kLocal4, 5000}, 0, counters);
    EXPECT_NEAR(counters.lost / 10000.0, c.lost_share, 0.03);
    EXPECT_NEAR(counters.duplicated / 10000.0, c.duplicated_share, 0.03);
    EXPECT_EQ(copies, 10000 - counters.lost + counters.duplicated);
  }
}

TEST(CountersTest, LineNamesEveryCounter) {
  Counters c{1, 2, 3, 4, 5, 6, 7, 8, 9};
  c += c;
  EXPECT_EQ(counters_line(c),
            "udprtt-echo: received 2 datagrams, echoed 4 (6 bytes); dropped 8 by rate limit, 10 "
            "by loop guard, 12 by full delay queue, 14 by send errors; lost 16 and duplicated 18 "
            "on purpose\n");
}

}  // namespace
}  // namespace udprtt::echo
