/*
 * Checks how address text is turned into a UDP address, and which address is taken when several
 * are found. A table of cases drives one parameterized test: each row gives an input and the exact
 * text expected back, of the address or of the error. Expectations that fit no exact text have
 * tests of their own, and the choice among addresses is fed hand-made lists, so that it needs no
 * lookup.
 */
#include "udp.h"

#include <gtest/gtest.h>

#include "udp_internal.h"

namespace udprtt::udp {
namespace {

struct ResolveCase {
  std::string text;
  std::string result;  // the address's text, or the error's text
  bool ok = true;
};

// Names each case in test listings by its address text.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// Empty, as it only ties the parameter type to the test; both suites below feed the same body
// through it.
class ResolveTest : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, Resolves) {
  const ResolveCase& c = GetParam();
  auto addr = resolve(c.text);
  if (c.ok) {
    // A failed ASSERT leaves the test body, so the address is read below only when there is one.
    // The streamed error is evaluated only on failure, when it exists.
    ASSERT_TRUE(addr.has_value()) << addr.error().text;
    EXPECT_EQ(addr->text(), c.result);
  } else {
    ASSERT_FALSE(addr.has_value()) << addr->text();
    EXPECT_EQ(addr.error().text, c.result);
  }
}

// Ports are decimal with an optional sign and leading zeros, so +9600 and 009600 both give 9600,
// and an empty port gives 0. A number outside 0 to 65535 is an invalid port, however many digits
// it has, while text that is no number is looked up as a UDP service, as domain gives 53.
INSTANTIATE_TEST_SUITE_P(
    Ports, ResolveTest,
    testing::Values(ResolveCase{"127.0.0.1:9600", "127.0.0.1:9600"},
                    ResolveCase{"127.0.0.1:+9600", "127.0.0.1:9600"},
                    ResolveCase{"127.0.0.1:009600", "127.0.0.1:9600"},
                    ResolveCase{"127.0.0.1:-0", "127.0.0.1:0"},
                    ResolveCase{"127.0.0.1:", "127.0.0.1:0"},
                    ResolveCase{"127.0.0.1:65535", "127.0.0.1:65535"},
                    ResolveCase{"127.0.0.1:65536", "address 65536: invalid port", false},
                    ResolveCase{"127.0.0.1:70000", "address 70000: invalid port", false},
                    ResolveCase{"127.0.0.1:-1", "address -1: invalid port", false},
                    ResolveCase{"127.0.0.1:99999999999999999999999",
                                "address 99999999999999999999999: invalid port", false},
                    ResolveCase{"127.0.0.1:domain", "127.0.0.1:53"},
                    ResolveCase{"127.0.0.1:nosuchservice", "lookup udp/nosuchservice: unknown port",
                                false},
                    // Not a number, so a service name: no sign alone, no blanks, no second sign.
                    ResolveCase{"127.0.0.1:+", "lookup udp/+: unknown port", false},
                    ResolveCase{"127.0.0.1: 9600", "lookup udp/ 9600: unknown port", false},
                    ResolveCase{"127.0.0.1:+-1", "lookup udp/+-1: unknown port", false},
                    ResolveCase{"127.0.0.1:0x10", "lookup udp/0x10: unknown port", false}));

// Brackets set an IPv6 host apart from its port: without them, ::1:9600 has too many colons to
// split. They may also hold an IPv4 host, and are dropped from its text.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ResolveTest,
    testing::Values(ResolveCase{":9600", ":9600"},  // no host: no address
                    ResolveCase{"localhost:9600", "127.0.0.1:9600"},
                    ResolveCase{"[::1]:9600", "[::1]:9600"}, ResolveCase{"[::]:9600", "[::]:9600"},
                    ResolveCase{"[127.0.0.1]:9600", "127.0.0.1:9600"},
                    ResolveCase{"[::1]:", "[::1]:0"},
                    ResolveCase{"::1:9600", "address ::1:9600: too many colons in address", false},
                    ResolveCase{"[::1]:1:2", "address [::1]:1:2: too many colons in address",
                                false},
                    ResolveCase{"[::1]", "address [::1]: missing port in address", false},
                    ResolveCase{"[::1]x:1", "address [::1]x:1: missing port in address", false},
                    ResolveCase{"localhost", "address localhost: missing port in address", false},
                    ResolveCase{"[::1:9600", "address [::1:9600: missing ']' in address", false},
                    ResolveCase{"a[b:1", "address a[b:1: unexpected '[' in address", false},
                    ResolveCase{"[a[b]:1", "address [a[b]:1: unexpected '[' in address", false},
                    ResolveCase{"a]b:1", "address a]b:1: unexpected ']' in address", false},
                    // The port is read before the host is looked up.
                    ResolveCase{"nosuchhost.invalid:x y", "lookup udp/x y: unknown port", false}));

TEST(Resolve, UnknownHostNamesTheLookup) {
  auto addr = resolve("nosuchhost.invalid:9600");
  ASSERT_FALSE(addr.has_value());
  // The reason after the prefix is the resolver's own and may differ between systems, so only its
  // presence is checked, by the length below. The invalid top-level domain is reserved, so the
  // name should never resolve.
  EXPECT_TRUE(addr.error().text.starts_with("lookup nosuchhost.invalid: ")) << addr.error().text;
  EXPECT_GT(addr.error().text.size(), std::string("lookup nosuchhost.invalid: ").size());
}

TEST(Resolve, UnspecifiedAddresses) {
  // A missing host counts as unspecified, just like the all-zero address of either family.
  for (const char* text : {":1", "0.0.0.0:1", "[::]:1"}) {
    EXPECT_TRUE(resolve(text)->is_unspecified()) << text;
  }
  EXPECT_FALSE(resolve("127.0.0.1:1")->is_unspecified());
}

TEST(Choose, PrefersIPv4UnlessBracketed) {
  Address v4a{.family = Address::Family::ipv4, .ip = {10, 0, 0, 1}};
  Address v4b{.family = Address::Family::ipv4, .ip = {10, 0, 0, 2}};
  Address v6a{.family = Address::Family::ipv6, .ip = {0xfe, 0x80, 1}};
  Address v6b{.family = Address::Family::ipv6, .ip = {0xfe, 0x80, 2}};
  struct Case {
    std::vector<Address> found;
    bool bracketed;
    Address chosen;
  };
  // The first two rows put the other family in front, so taking the first address found would
  // fail. The last two hold only the family not preferred, whose first entry is then taken: v4b
  // before v4a shows that the order found decides, not the numeric order.
  for (const Case& c : {Case{{v6a, v4a, v4b}, false, v4a}, Case{{v4a, v6a, v6b}, true, v6a},
                        Case{{v6a, v6b}, false, v6a}, Case{{v4b, v4a}, true, v4b}}) {
    EXPECT_EQ(choose(c.found, c.bracketed), c.chosen) << c.chosen.text();
  }
}

}  // namespace
}  // namespace udprtt::udp
