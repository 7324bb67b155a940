#include "policy.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace udprtt::echo {
namespace {

constexpr std::uint16_t kOwnPort = 20000;
constexpr std::int64_t kSecond = 1'000'000'000;

struct GuardCase {
  std::vector<std::uint8_t> address;
  std::uint16_t port;
  std::optional<Drop> refused;
};

class RefusedSourceTest : public testing::TestWithParam<GuardCase> {};

TEST_P(RefusedSourceTest, Decides) {
  const GuardCase& c = GetParam();
  EXPECT_EQ(refused_source(Source{c.address, c.port}, kOwnPort), c.refused);
}

const std::vector<std::uint8_t> kLocal4 = {127, 0, 0, 1};
const std::vector<std::uint8_t> kLocal6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr auto kPort = Drop::source_port;
constexpr auto kAddress = Drop::source_address;

INSTANTIATE_TEST_SUITE_P(
    Sources, RefusedSourceTest,
    testing::Values(
        GuardCase{kLocal4, 1024, {}}, GuardCase{kLocal4, 65535, {}}, GuardCase{kLocal6, 50000, {}},
        GuardCase{kLocal4, 0, kPort}, GuardCase{kLocal4, 7, kPort},  // another echo server
        GuardCase{kLocal4, 1023, kPort}, GuardCase{kLocal4, kOwnPort, kPort},
        GuardCase{kLocal6, kOwnPort, kPort}, GuardCase{kLocal6, 53, kPort},
        // Services above 1023 that answer: first and last of the list, and ours.
        GuardCase{kLocal4, 1900, kPort}, GuardCase{kLocal6, 11211, kPort},
        GuardCase{kLocal4, 9600, kPort}, GuardCase{kLocal4, 1901, {}},
        GuardCase{{0, 0, 0, 0}, 5000, kAddress}, GuardCase{{255, 255, 255, 255}, 5000, kAddress},
        GuardCase{{224, 0, 0, 251}, 5000, kAddress}, GuardCase{{239, 1, 2, 3}, 5000, kAddress},
        GuardCase{{192, 168, 1, 255}, 5000, {}},  // a subnet's broadcast looks like a host
        GuardCase{std::vector<std::uint8_t>(16, 0), 5000, kAddress},
        GuardCase{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}, 5000, kAddress},
        GuardCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255}, 5000, kAddress},
        // IPv4 written as IPv6, mapped and compatible: no reply could reach them.
        GuardCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 5000, kAddress},
        GuardCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 5000, kAddress},
        GuardCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}, 5000, kAddress},
        GuardCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 5000, kAddress},
        GuardCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}, 5000, {}},  // outside ::/96
        GuardCase{{}, 5000, kAddress}));  // an address family we do not know

TEST(CostTest, OneTokenForEachKiBBegun) {
  EXPECT_EQ(tokens_for(0), 1);
  EXPECT_EQ(tokens_for(1), 1);
  EXPECT_EQ(tokens_for(1024), 1);
  EXPECT_EQ(tokens_for(1025), 2);
  EXPECT_EQ(tokens_for(32768), 32);
  EXPECT_EQ(tokens_for(65507), 64);
}

// Replies sent (copies) for `count` datagrams of `size` bytes from `address`, all at `now`.
int replies(Policy& policy, std::vector<std::uint8_t> address, int count, Counters& counters,
            std::size_t size = 20, std::int64_t now = 0) {
  int copies = 0;
  for (int i = 0; i < count; ++i) {
    std::string datagram = std::to_string(i);
    datagram.resize(std::max(size, datagram.size()), '.');
    copies += policy.copies({address, 5000}, datagram, now, counters);
  }
  return copies;
}

TEST(PolicyTest, EveryBudgetTakesItsShareAndCountsItsRefusals) {
  struct Case {
    const char* what;
    std::uint64_t rate, server_rate;
    std::vector<std::vector<std::uint8_t>> sources;  // each sends 1000 at once
    std::size_t size;
    int replies;
    Drop reason;
  };
  std::vector<std::vector<std::uint8_t>> slash24, slash48, spread;
  for (std::uint8_t host = 1; host <= 20; ++host) {
    slash24.push_back({192, 0, 2, host});
    slash48.push_back({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, host, 0, 0, 0, 0, 0, 0, 0, 1});
    spread.push_back({198, 51, host, 1});
  }
  std::vector<std::uint8_t> slash64_host = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 1,
                                            0,    0,    0,    0,    0, 0, 0};
  std::vector<std::vector<std::uint8_t>> slash64;
  for (std::uint8_t host = 1; host <= 20; ++host) {
    slash64.push_back(slash64_host);
    slash64.back().push_back(host);
  }
  for (const Case& c : {
           Case{"one source", 10, 0, {kLocal4}, 20, 10, Drop::source_budget},
           Case{"one source, 32 KiB datagrams", 100, 0, {kLocal4}, 32768, 3, Drop::source_budget},
           Case{
               "larger than a second's worth", 10, 0, {kLocal4}, 20 * 1024, 0, Drop::source_budget},
           Case{"an IPv6 /64 is one source", 10, 0, slash64, 20, 10, Drop::source_budget},
           Case{"an IPv4 /24 shares ten sources' worth", 10, 0, slash24, 20, 100,
                Drop::prefix_budget},
           Case{"an IPv6 /48 shares ten sources' worth", 10, 0, slash48, 20, 100,
                Drop::prefix_budget},
           // No flow is established in its lane here: the part kept for those is left.
           Case{"the whole server", 10, 150, spread, 20, 150 - 150 / kServerKeptShare,
                Drop::server_budget},
       }) {
    SCOPED_TRACE(c.what);
    Limits limits(c.rate, c.server_rate, {1, 2});
    Policy policy(limits, {}, kOwnPort, 1);
    Counters counters;
    int sent = 0;
    for (const auto& source : c.sources) sent += replies(policy, source, 1000, counters, c.size);
    EXPECT_EQ(sent, c.replies);
    EXPECT_GT(counters[c.reason], 0u);
    std::uint64_t dropped = 0;
    for (std::uint64_t n : counters.dropped) dropped += n;
    EXPECT_EQ(counters.received, sent + dropped);
  }
}

// A client that sends once a second while a forger floods from its address on other ports, 1000
// datagrams a second: the client keeps its replies, and the address gets no more than its budget
// and its lanes' (kLanesBudgetFactor) together.
TEST(PolicyTest, QuietFlowKeepsItsRepliesWhileItsAddressIsFlooded) {
  struct Case {
    const char* what;
    int ports;  // the forger's, used in turn; 0: a fresh port every datagram
  };
  constexpr std::uint64_t kRate = 100;
  constexpr int kSeconds = 60;
  const std::vector<std::uint8_t> address = {192, 0, 2, 1};
  constexpr std::uint16_t kClientPort = 40000;
  for (Case c : {Case{"one port", 1}, Case{"ten ports", 10},
                 Case{"a thousand ports, each once a second", 1000}, Case{"fresh ports", 0}}) {
    SCOPED_TRACE(c.what);
    Limits limits(kRate, 0, {3, 4});
    Policy policy(limits, {}, kOwnPort, 1);
    Counters counters;
    int client = 0, forged = 0;
    std::uint16_t fresh = kClientPort;
    for (int ms = 0; ms < kSeconds * 1000; ++ms) {
      std::int64_t now = ms * (kSecond / 1000);
      std::string datagram = "ping " + std::to_string(ms);
      // The client once a second, between two forged datagrams, at a time of its own within
      // the budget's 10 ms for each token (a client never keeps in step with a forger).
      if (ms % 1000 == ms / 1000 * 3 % 10) {
        client += policy.copies({address, kClientPort}, datagram, now + kSecond / 2000, counters);
      }
      if (ms < 500) continue;
      if (++fresh == 0) fresh = kClientPort + 1;
      std::uint16_t port = c.ports == 0 ? fresh : static_cast<std::uint16_t>(30000 + ms % c.ports);
      forged += policy.copies({address, port}, datagram, now, counters);
    }
    EXPECT_GE(client, kSeconds * 95 / 100);
    EXPECT_LE(client + forged, static_cast<int>((1 + kLanesBudgetFactor) * kRate * (kSeconds + 1)));
  }
}

// A spray of one-datagram flows from random sources, then new clients, each sending once a
// second, whose addresses a forger floods on fresh ports from half a second after they begin:
// the spray has taken no lanes, so every client earns one and keeps its replies.
TEST(PolicyTest, NewFlowsEarnTheirLanesAfterASprayFromRandomSources) {
  constexpr std::uint64_t kRate = 100;
  constexpr int kSprayed = 100'000, kClients = 8, kSeconds = 40;
  constexpr std::uint16_t kClientPort = 40000;
  Limits limits(kRate, 0, {5, 6});
  Policy policy(limits, {}, kOwnPort, 1);
  Counters counters;
  std::mt19937_64 random(7);
  for (int i = 0; i < kSprayed; ++i) {  // 100,000 a second, from 100.64.0.0/10
    std::uint32_t bits = static_cast<std::uint32_t>(random());
    std::vector<std::uint8_t> address = {100, static_cast<std::uint8_t>(64 | (bits >> 26)),
                                         static_cast<std::uint8_t>(bits >> 8),
                                         static_cast<std::uint8_t>(bits)};
    auto port = static_cast<std::uint16_t>(20001 + (bits >> 16) % 40000);
    policy.copies({address, port}, std::to_string(i), i * (kSecond / kSprayed), counters);
  }
  std::vector<std::vector<std::uint8_t>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back({203, 0, static_cast<std::uint8_t>(c), 1});
  std::vector<int> answered(kClients), forged(kClients);
  std::uint16_t fresh = kClientPort;
  for (int ms = 0; ms < kSeconds * 1000; ++ms) {
    std::int64_t now = kSecond + ms * (kSecond / 1000);
    std::string datagram = "ping " + std::to_string(ms);
    for (int c = 0; c < kClients; ++c) {
      // As above, at a time of its own within the budget's 10 ms for each token.
      if (ms % 1000 == 100 * c + ms / 1000 * 3 % 10) {
        answered[c] +=
            policy.copies({clients[c], kClientPort}, datagram, now + kSecond / 2000, counters);
      }
      if (ms < 100 * c + 500) continue;
      if (++fresh == 0) fresh = kClientPort + 1;
      forged[c] += policy.copies({clients[c], fresh}, datagram, now, counters);
    }
  }
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    EXPECT_GE(answered[c], kSeconds * 95 / 100);
    EXPECT_LE(answered[c] + forged[c], static_cast<int>(2 * kRate * (kSeconds + 1)));
  }
}

// Eight clients at four datagrams a second beside a spray from random sources above the server's
// budget, each forged source sending twice 200 ms apart (so that it earns a lane), with and without
// the clients' own addresses flooded on fresh ports: the part of the server's budget kept for
// established flows leaves the clients their replies, and the server's budget still holds.
TEST(PolicyTest, ASprayAboveTheServerBudgetCostsEstablishedFlowsNothing) {
  struct Case {
    int sprayed_per_ms;  // pairs begun a millisecond: each sends twice
    bool flooded;        // each client's address, 500 a second from fresh ports
  };
  constexpr std::uint64_t kRate = 100, kServerRate = 20'000;
  constexpr int kClients = 8, kPings = 80, kPairMs = 200;
  constexpr std::uint16_t kClientPort = 40000;
  for (Case c : {Case{5, false}, Case{15, false}, Case{5, true}, Case{15, true}}) {
    SCOPED_TRACE(std::to_string(2000 * c.sprayed_per_ms) + " a second" +
                 (c.flooded ? ", flooded" : ""));
    Limits limits(kRate, kServerRate, {7, 8});
    Policy policy(limits, {}, kOwnPort, 1);
    Counters counters;
    std::mt19937_64 random(9);
    // The forged sources of the last kPairMs, to send again.
    std::vector<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>> pairs(
        static_cast<std::size_t>(kPairMs * c.sprayed_per_ms));
    std::vector<int> answered(kClients);
    std::uint16_t fresh = kClientPort;
    int sent = 0;
    const int span_ms = 1000 + kPings * 250;
    for (int ms = 0; ms < span_ms; ++ms) {
      const std::int64_t now = ms * (kSecond / 1000);
      for (int i = 0; i < c.sprayed_per_ms; ++i) {
        auto& pair = pairs[static_cast<std::size_t>(ms % kPairMs * c.sprayed_per_ms + i)];
        if (ms >= kPairMs) {
          sent += policy.copies({pair.first, pair.second}, "sprayed again", now, counters);
        }
        const std::uint64_t bits = random();
        pair.first = {100, static_cast<std::uint8_t>(64 | (bits >> 58)),
                      static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
        pair.second = static_cast<std::uint16_t>(20001 + (bits >> 16) % 40000);
        sent += policy.copies({pair.first, pair.second}, "sprayed", now, counters);
      }
      for (int k = 0; k < kClients; ++k) {
        const std::vector<std::uint8_t> address = {203, 0, static_cast<std::uint8_t>(k), 1};
        const int start = 1000 + 30 * k;  // each at a time of its own, a second into the spray
        if (ms >= start && (ms - start) % 250 == 0 && (ms - start) / 250 < kPings) {
          const int got =
              policy.copies({address, kClientPort}, "ping " + std::to_string(ms), now, counters);
          answered[static_cast<std::size_t>(k)] += got;
          sent += got;
        }
        if (c.flooded && ms >= start + 300 && ms % 2 == 0) {
          if (++fresh == 0) fresh = kClientPort + 1;
          sent += policy.copies({address, fresh}, "flood", now, counters);
        }
      }
    }
    for (int k = 0; k < kClients; ++k) {
      EXPECT_GE(answered[static_cast<std::size_t>(k)], kPings * 95 / 100) << "client " << k;
    }
    if (2000 * c.sprayed_per_ms > static_cast<int>(kServerRate)) {
      EXPECT_GT(counters[Drop::server_budget], 0u);
    }
    EXPECT_LE(sent, static_cast<int>(kServerRate) * (span_ms / 1000 + 2));
  }
}

// A client at one datagram a second whose address a forger floods, 1000 a second over eight other
// ports, from a second before it begins: the ports that share the client's lane give it up, as
// they ask more than it holds, and the client earns it and keeps its replies.
TEST(PolicyTest, AClientWhoseAddressFloodsBeforeItBeginsEarnsItsLane) {
  struct Case {
    const char* what;
    int sharing;  // of the forger's eight ports, how many share the client's lane
  };
  constexpr std::uint16_t kClientPort = 40000;
  const std::vector<std::uint8_t> address = {192, 0, 2, 7};
  for (Case c : {Case{"none shares its lane", 0}, Case{"one shares its lane", 1},
                 Case{"two share its lane", 2}}) {
    SCOPED_TRACE(c.what);
    Limits limits(100, 20'000, {11, 12});
    Policy policy(limits, {}, kOwnPort, 1);
    Counters counters;
    const auto lane = [&](std::uint16_t port) {
      return limits.key_of({address, port}).flow % FlowLanes::kLanes;
    };
    std::vector<std::uint16_t> ports;
    int sharing = 0, apart = 0;
    for (std::uint16_t port = 30000; ports.size() < 8; ++port) {
      int& taken = lane(port) == lane(kClientPort) ? sharing : apart;
      if (taken < (&taken == &sharing ? c.sharing : 8 - c.sharing)) {
        ports.push_back(port);
        ++taken;
      }
    }
    int answered = 0;
    for (int ms = 0; ms < 21'000; ++ms) {
      const std::int64_t now = ms * (kSecond / 1000);
      policy.copies({address, ports[static_cast<std::size_t>(ms % 8)]},
                    "flood " + std::to_string(ms), now, counters);
      if (ms >= 1000 && ms % 1000 == 500) {
        answered += policy.copies({address, kClientPort}, "ping " + std::to_string(ms),
                                  now + kSecond / 2000, counters);
      }
    }
    EXPECT_GE(answered, 19);
  }
}

TEST(PolicyTest, RefusalsComeInOrderAndAddUp) {
  Limits limits(10, 0, {1, 2});
  Policy policy(limits, {}, kOwnPort, 1);
  Counters counters;
  EXPECT_EQ(policy.copies({kLocal4, 80}, "x", 0, counters), 0);  // port first: spends nothing
  EXPECT_EQ(replies(policy, kLocal4, 20, counters), 10);
  // The same bytes again and again, within the budget: the loop detector cuts them.
  std::vector<std::uint8_t> other = {192, 0, 2, 7};
  int same = 0;
  for (int i = 0; i < 6; ++i) same += policy.copies({other, 5000}, "same", i * 1000, counters);
  EXPECT_EQ(same, LoopDetector::kMaxRepeats + 1);
  EXPECT_EQ(counters.received, 27u);
  EXPECT_EQ(counters[Drop::source_port], 1u);
  EXPECT_EQ(counters[Drop::source_budget], 10u);
  EXPECT_EQ(counters[Drop::loop], 1u);
}

TEST(PolicyTest, RateZeroLiftsEveryBudgetButNotTheLoopDetector) {
  Limits limits(0, 100, {1, 2});
  Policy policy(limits, {}, kOwnPort, 1);
  Counters counters;
  EXPECT_EQ(replies(policy, kLocal4, 1000, counters, 65507), 1000);
  int same = 0;
  for (int i = 0; i < 100; ++i) same += policy.copies({kLocal4, 5000}, "same", 0, counters);
  EXPECT_EQ(same, LoopDetector::kMaxRepeats + 1);
}

TEST(PolicyTest, SecondCopiesSpendTheBudgetToo) {
  Limits limits(10, 0, {1, 2});
  Policy policy(limits, {std::chrono::nanoseconds(0), 0, 100}, kOwnPort, 1);
  Counters counters;
  // Ten tokens: five datagrams twice; an eleventh token never comes, so the rest go unanswered.
  EXPECT_EQ(replies(policy, kLocal4, 100, counters), 10);
  EXPECT_EQ(counters.duplicated, 5u);
  // Nine tokens later: four twice, and the fifth once, as its second copy finds no token.
  EXPECT_EQ(replies(policy, kLocal4, 5, counters, 20, kSecond * 9 / 10), 9);
  EXPECT_EQ(counters.duplicated, 9u);
}

TEST(PolicyTest, LossAndDuplicationAtTheirExtremesAndInBetween) {
  struct Case {
    double loss, duplicate;
    double lost_share, duplicated_share;  // expected, of 10000 datagrams
  };
  for (Case c : {Case{0, 0, 0, 0}, Case{100, 0, 1, 0}, Case{0, 100, 0, 1}, Case{100, 100, 1, 0},
                 Case{50, 0, 0.5, 0}, Case{0, 12.5, 0, 0.125}}) {
    SCOPED_TRACE(testing::Message() << c.loss << " " << c.duplicate);
    Limits limits(0, 0, {1, 2});
    Policy policy(limits, {std::chrono::nanoseconds(0), c.loss, c.duplicate}, kOwnPort, 42);
    Counters counters;
    std::uint64_t copies = replies(policy, kLocal4, 10000, counters);
    EXPECT_NEAR(counters.lost / 10000.0, c.lost_share, 0.03);
    EXPECT_NEAR(counters.duplicated / 10000.0, c.duplicated_share, 0.03);
    EXPECT_EQ(copies, 10000 - counters.lost + counters.duplicated);
  }
}

TEST(CountersTest, LineNamesEveryCounter) {
  Counters c{1, 2, 3, 4, 5, {10, 11, 12, 13, 14, 15, 16, 17, 18}};
  c += c;
  EXPECT_EQ(counters_line(c),
            "udprtt-echo: received 2 datagrams, echoed 4 (6 bytes); dropped 20 by source port, "
            "22 by source address, 24 by loop detection, 26 by source budget, 28 by prefix "
            "budget, 30 by server budget, 32 by full delay queue, 34 by send errors, 36 held at "
            "stop; lost 8 and duplicated 10 on purpose\n");
}

}  // namespace
}  // namespace udprtt::echo
