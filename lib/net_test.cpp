/*
 * Checks the address texts, the port and sender rules, and one look-up through the system. Most
 * tests walk a table of inputs and print the failing one; the two readers of "host:port" are
 * instead checked against each other and against join_host_port(). Only the look-up test depends
 * on the machine it runs on, since it asks the system's resolver.
 */
#include "net.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace udprtt::net {
namespace {

TEST(JoinHostPortTest, BracketsIPv6) {
  EXPECT_EQ(join_host_port("127.0.0.1", "9600"), "127.0.0.1:9600");
  EXPECT_EQ(join_host_port("::1", "9600"), "[::1]:9600");
  EXPECT_EQ(join_host_port("", "0"), ":0");
}

// Every host that split_host_port gives back is written by join_host_port as it was read.
TEST(SplitHostPortTest, JoinGivesTheSameParts) {
  for (const char* text : {"localhost:9600", ":9600", "[::1]:0", "[fe80::1%eth0]:echo", "[]:1",
                           "[127.0.0.1]:1", "x:"}) {
    auto split = split_host_port(text);
    // An assertion, since the next line reads the parts, which a failed split does not have.
    ASSERT_TRUE(split) << text;
    auto again = split_host_port(join_host_port(split->host, split->port));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again->host, split->host) << text;
    EXPECT_EQ(again->port, split->port) << text;
  }
}

// A host and a port given apart read as their "host:port" would: every host and port of up to
// four of the characters that matter, so that the client's messages stay what they were.
TEST(HostPortOfTest, ReadsAsTheJoinedText) {
  std::vector<std::string> texts = {""};
  // The list grows while it is walked, so it is indexed anew each time and not held by iterator.
  // Texts stand in order of length, and the loop stops at the first of four characters, when every
  // shorter one has been extended: 1 + 4 + 16 + 64 + 256 = 341 texts, or 116281 pairs.
  for (std::size_t i = 0; i < texts.size() && texts[i].size() < 4; ++i) {
    for (char c : std::string_view("[]:a")) texts.push_back(texts[i] + c);
  }
  for (const std::string& host : texts) {
    for (const std::string& port : texts) {
      const auto apart = host_port_of(host, port);
      // The joined text sets the expected result, so this test shows that the two functions agree,
      // not that either is right.
      const auto joined = split_host_port(host + ":" + port);
      // Must stop the test on a mismatch: below, the parts or the error are read from both results
      // on the word of the joined one alone.
      ASSERT_EQ(apart.has_value(), joined.has_value()) << host << " " << port;
      if (joined) {
        EXPECT_EQ(apart->host, joined->host) << host << " " << port;
        EXPECT_EQ(apart->port, joined->port) << host << " " << port;
      } else {
        EXPECT_EQ(apart.error(), joined.error()) << host << " " << port;
      }
    }
  }
}

// The long inputs guard the running value: 24 leading zeros must not count against the range, and
// 23 nines must end as out_of_range and not wrap round to a valid port.
TEST(PortNumberTest, DigitsAloneUpTo65535) {
  const std::pair<const char*, std::expected<std::uint16_t, PortFault>> cases[] = {
      {"0", 0},
      {"9600", 9600},
      {"65535", 65535},
      {"0000000000000000000000009600", 9600},
      {"65536", std::unexpected(PortFault::out_of_range)},
      {"99999999999999999999999", std::unexpected(PortFault::out_of_range)},
      {"", std::unexpected(PortFault::not_a_number)},
      {"+1", std::unexpected(PortFault::not_a_number)},
      {"-0", std::unexpected(PortFault::not_a_number)},
      {" 1", std::unexpected(PortFault::not_a_number)},
      {"1 ", std::unexpected(PortFault::not_a_number)},
      {"0x10", std::unexpected(PortFault::not_a_number)},
      {"echo", std::unexpected(PortFault::not_a_number)},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(port_number(text), port) << text;
}

// The malformed "[::1]" shows that brackets mean nothing here: its last colon is inside them, so
// the port is "1]".
TEST(PortPartTest, TextAfterTheLastColonWhateverTheHost) {
  EXPECT_EQ(port_part("[::1]:9600"), "9600");
  EXPECT_EQ(port_part("::1:9600"), "9600");
  EXPECT_EQ(port_part("[::1]"), "1]");
  EXPECT_EQ(port_part("host:"), "");
  EXPECT_EQ(port_part("9600"), "");
}

TEST(AddressTest, Loopback) {
  using Ip = std::array<std::uint8_t, 16>;
  using enum Address::Family;
  const std::pair<Address, bool> cases[] = {
      {{ipv4, Ip{127, 0, 0, 1}}, true},
      {{ipv4, Ip{127, 255, 1, 2}}, true},
      {{ipv4, Ip{128, 0, 0, 1}}, false},
      {{ipv4, Ip{}}, false},  // every interface
      {{ipv6, Ip{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, true},
      {{ipv6, Ip{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}}, true},
      {{ipv6, Ip{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}}, false},
      {{ipv6, Ip{}}, false},
      {{ipv6, Ip{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}}, false},
      {{ipv6, Ip{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, false},
      {{none, Ip{}}, false},
  };
  for (const auto& [addr, loopback] : cases) EXPECT_EQ(addr.is_loopback(), loopback) << addr.text();
}

TEST(SenderGroupTest, AnIPv4AddressOrAnIPv6Slash64AndTheirNetworks) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* what;
    Bytes ip, sender, network;
  };
  const Case cases[] = {
      {"IPv4", {10, 1, 2, 3}, {10, 1, 2, 3}, {10, 1, 2}},
      {"IPv6",
       {0x20, 1, 0xd, 0xb8, 0, 1, 0, 2, 9, 9, 9, 9, 9, 9, 9, 9},
       {0x20, 1, 0xd, 0xb8, 0, 1, 0, 2},
       {0x20, 1, 0xd, 0xb8, 0, 1}},
      {"IPv4-mapped",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3},
       {10, 1, 2, 3},
       {10, 1, 2}},
      // Near misses of the mapped prefix stay IPv6: the IPv4-compatible form, another word.
      {"compatible", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3}, Bytes(8), Bytes(6)},
      {"::fffe:0:0/96",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 10, 1, 2, 3},
       Bytes(8),
       Bytes(6)},
      {"::1:ffff:0:0/96",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 10, 1, 2, 3},
       Bytes(8),
       Bytes(6)},
  };
  for (const Case& c : cases) {
    // The group's spans point into c.ip, which outlives them in the table; they are copied to
    // Bytes to be compared.
    const SenderGroup group = sender_group(c.ip);
    EXPECT_EQ(Bytes(group.sender.begin(), group.sender.end()), c.sender) << c.what;
    EXPECT_EQ(Bytes(group.network.begin(), group.network.end()), c.network) << c.what;
  }
}

// An empty host gives the wildcard addresses only with Purpose::listen, which sets AI_PASSIVE; to
// connect, getaddrinfo() gives the loopback instead.
TEST(LookupTest, ListeningOnEveryInterfaceGivesUnspecifiedAddresses) {
  auto found = lookup("", "9600", Purpose::listen);
  ASSERT_TRUE(found) << found.error().text;
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(found->empty());
  for (const Address& addr : *found) {
    EXPECT_TRUE(addr.is_unspecified()) << addr.text();
    EXPECT_EQ(addr.port, 9600) << addr.text();
  }
}

}  // namespace
}  // namespace udprtt::net
