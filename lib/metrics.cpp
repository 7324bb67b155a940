#include "metrics.h"

#include <charconv>

namespace udprtt::metrics {

namespace {

bool is_port(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && port <= 65535 &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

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

Expected<std::optional<std::string>> parse_option(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!available()) return fail("this build cannot serve metrics (the Linux build can)");
  return parse_address(text);
}

Expected<std::string> parse_address(std::string_view text) {
  std::string_view host, port = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!is_port(port)) return fail("the port must be a number from 0 to 65535");
  if (host.empty() || host == "localhost") return "127.0.0.1:" + std::string(port);
  if (is_ipv4(host)) return std::string(host) + ":" + std::string(port);
  if (host.starts_with('[') && host.ends_with(']') && is_ipv6(host.substr(1, host.size() - 2)))
    return std::string(host) + ":" + std::string(port);
  return fail("the host must be a numeric address (IPv6 in brackets) or localhost");
}

std::uint16_t port_of(std::string_view address) {
  std::string_view port = address.substr(address.rfind(':') + 1);
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return static_cast<std::uint16_t>(value);
}

}  // namespace udprtt::metrics
