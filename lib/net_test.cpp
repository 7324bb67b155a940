#include "net.h"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(split) << text;
    auto again = split_host_port(join_host_port(split->host, split->port));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again->host, split->host) << text;
    EXPECT_EQ(again->port, split->port) << text;
  }
}

TEST(LookupTest, ListeningOnEveryInterfaceGivesUnspecifiedAddresses) {
  auto found = lookup("", "9600", Purpose::listen);
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_FALSE(found->empty());
  for (const Address& addr : *found) {
    EXPECT_TRUE(addr.is_unspecified()) << addr.text();
    EXPECT_EQ(addr.port, 9600) << addr.text();
  }
}

}  // namespace
}  // namespace udprtt::net
