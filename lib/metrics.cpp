#include "metrics.h"

#include <charconv>

#include "net.h"

namespace udprtt::metrics {

namespace {

bool is_ipv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view digits = text.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
        end != digits.data() + digits.size() || value > 255) {
      return false;
    }
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return text.empty();
}

bool is_ipv6(std::string_view text) {
  return text.size() >= 2 && text.size() <= 45 && text.find(':') != std::string_view::npos &&
         text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

}  // namespace

Expected<std::optional<net::Address>> parse_option(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!available()) return fail("this build cannot serve metrics (the Linux build can)");
  return parse_address(text);
}

Expected<net::Address> parse_address(std::string_view text) {
  // A port alone stands for the loopback.
  const auto parts = text.find(':') == std::string_view::npos ? net::HostPort{"", std::string(text)}
                                                              : net::split_host_port(text);
  // The port is told of first, however the host is written.
  if (!net::port_number(parts ? parts->port : net::port_part(text))) {
    return fail("the port must be a number from 0 to 65535");
  }
  std::optional<std::string> host;
  if (parts) {
    if (text.starts_with('[')) {
      if (is_ipv6(parts->host)) host = parts->host;
    } else if (parts->host.empty() || parts->host == "localhost") {
      host = "127.0.0.1";
    } else if (is_ipv4(parts->host)) {
      host = parts->host;
    }
  }
  // A numeric host names one address, which the system's reading gives with the port.
  auto found = host ? net::lookup(*host, parts->port, net::Purpose::listen)
                    : Expected<std::vector<net::Address>>{};
  if (!host || !found || found->size() != 1) {
    return fail("the host must be a numeric address (IPv6 in brackets) or localhost");
  }
  return found->front();
}

}  // namespace udprtt::metrics
