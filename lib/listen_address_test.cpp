/*
 * Checks both readings of a listen address, accepted texts by their host and port and refused ones
 * by the exact words of the error, and then the hosts a service's listen host stands for. The
 * service form is covered by a parameterised table and a list of messages, the endpoint form by
 * one list holding both outcomes.
 */
#include "listen_address.h"

#include <gtest/gtest.h>

#include "net.h"

namespace udprtt {
namespace {

using Form = ListenAddress::Form;

// An empty `port` marks a refused text, which works because an accepted address has a port in
// every case.
struct HostPortCase {
  std::string text;
  std::string host;  // for a refused text: empty
  std::string port;  // for a refused text: empty
};

class HostPortTest : public testing::TestWithParam<HostPortCase> {};

TEST_P(HostPortTest, Splits) {
  const HostPortCase& c = GetParam();
  auto split = parse_listen_address(c.text, Form::service);
  if (c.port.empty()) {
    // The message dereferences `split` only when the expectation fails, and so only when it holds
    // an address.
    EXPECT_FALSE(split) << split->host << " " << split->port;
    return;
  }
  ASSERT_TRUE(split) << split.error().text;
  EXPECT_EQ(split->host, c.host);
  EXPECT_EQ(split->port, c.port);
}

// The port rows sit on the edge of the range, 65535 and 65536, and the twenty-digit one exceeds
// even 64 bits, so overflow must count as out of range. "echo" comes back unchanged, unresolved.
INSTANTIATE_TEST_SUITE_P(
    Texts, HostPortTest,
    testing::Values(HostPortCase{"localhost:9600", "localhost", "9600"},
                    HostPortCase{":9600", "", "9600"}, HostPortCase{"[::1]:0", "::1", "0"},
                    HostPortCase{"[::]:echo", "::", "echo"},
                    HostPortCase{"127.0.0.1:9600", "127.0.0.1", "9600"},
                    HostPortCase{"localhost", "", ""}, HostPortCase{"localhost:", "", ""},
                    HostPortCase{"::1:9600", "", ""}, HostPortCase{"[::1:9600", "", ""},
                    HostPortCase{"a]:9600", "", ""}, HostPortCase{"[a[]:9600", "", ""},
                    HostPortCase{"[[::1]]:9600", "", ""}, HostPortCase{"", "", ""},
                    HostPortCase{"x:65535", "x", "65535"}, HostPortCase{"x:65536", "", ""},
                    HostPortCase{"x:99999999999999999999", "", ""}));

TEST(ListenAddressTest, SaysWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost", "missing port in address (host:port, like localhost:9600 or :9600)"},
      {"localhost:", "missing port in address (host:port, like localhost:9600 or :9600)"},
      {"19615", "missing port in address (port 19615 on every interface is :19615)"},
      {"::1:9600", "too many colons in address (an IPv6 address goes in brackets)"},
      {"[::1:9600", "missing ']' in address"},
      {"a]:9600", "unexpected '[' or ']' in address"},
      {"[a[]:9600", "unexpected '[' or ']' in address"},
      {"x:65536", "invalid port (0 to 65535)"},
  };
  for (const auto& [text, why] : cases) {
    auto split = parse_listen_address(text, Form::service);
    ASSERT_FALSE(split) << text;
    // `why` is a pointer, but the other side is a std::string, so contents are compared.
    EXPECT_EQ(split.error().text, why) << text;
  }
}

// The endpoint's form: the address to bind, its host numeric, or what is wrong.
TEST(ListenAddressTest, EndpointGivesTheAddressToBindOrSaysWhatIsWrong) {
  constexpr const char* kPort = "the port must be a number from 0 to 65535";
  constexpr const char* kHost =
      "the host must be a numeric address (IPv6 in brackets) or localhost";
  // The second column is the joined address or the error text. "::1:9602" is blamed on the host
  // because its last part is a good port, and "[]:1" is refused although ":1" would mean the
  // loopback: brackets call for an IPv6 address.
  const std::pair<const char*, std::string> cases[] = {
      {"9602", "127.0.0.1:9602"},
      {":9602", "127.0.0.1:9602"},
      {"localhost:09602", "127.0.0.1:9602"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"[::1]:9602", "[::1]:9602"},
      {"[0:0::1]:9602", "[::1]:9602"},
      {"", kPort},
      {"x", kPort},
      {"localhost:", kPort},
      {":65536", kPort},
      {":+1", kPort},
      {":http", kPort},       // no service names
      {"[::1]", kPort},       // no port after the brackets
      {"1.2.3.4:9[", kPort},  // the port is told of before the host
      {"::1:9602", kHost},    // IPv6 without brackets
      {"[]:1", kHost},
      {"[1.2.3.4]:1", kHost},
      {"[localhost]:1", kHost},
      {"[::1]x:1", kHost},
      {"1.2.3:1", kHost},
      {"1.2.3.256:1", kHost},
      {"example.com:1", kHost},
  };
  for (const auto& [text, result] : cases) {
    auto parsed = parse_listen_address(text, Form::endpoint);
    // Joining puts back the brackets that the parsed host lacks, so "::1" is compared as
    // "[::1]:9602".
    EXPECT_EQ(parsed ? net::join_host_port(parsed->host, parsed->port) : parsed.error().text,
              result)
        << text;
  }
}

TEST(HostsToResolveTest, LocalhostIsBothLoopbacks) {
  using Hosts = std::vector<std::string>;
  // Letter case, one final dot and any label in front make no difference.
  for (const char* host : {"localhost", "LocalHost", "localhost.", "db.localhost"}) {
    EXPECT_EQ(hosts_to_resolve(host), (Hosts{"127.0.0.1", "::1"})) << host;
  }
  // "localhost" has to be the last label and stand whole: "mylocalhost" lacks the dot before it.
  // The empty host must stay a single empty entry, not become an empty list.
  for (const char* host : {"", "example.com", "localhost.example.com", "mylocalhost"}) {
    EXPECT_EQ(hosts_to_resolve(host), Hosts{host}) << host;
  }
}

}  // namespace
}  // namespace udprtt
