#include "metrics.h"

#include <gtest/gtest.h>

namespace udprtt::metrics {
namespace {

TEST(ParseAddressTest, GivesTheAddressToBindOrSaysWhatIsWrong) {
  constexpr const char* kPort = "the port must be a number from 0 to 65535";
  constexpr const char* kHost =
      "the host must be a numeric address (IPv6 in brackets) or localhost";
  const std::pair<const char*, std::string> cases[] = {
      {"9602", "127.0.0.1:9602"},
      {":9602", "127.0.0.1:9602"},
      {"localhost:09602", "127.0.0.1:9602"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"[::1]:9602", "[::1]:9602"},
      {"", kPort},
      {"x", kPort},
      {"localhost:", kPort},
      {":65536", kPort},
      {":+1", kPort},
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
    auto parsed = parse_address(text);
    EXPECT_EQ(parsed ? parsed->text() : parsed.error().text, result) << text;
  }
}

}  // namespace
}  // namespace udprtt::metrics
