/*
 * Reads and writes address texts the same way on each platform, with the system's getnameinfo()
 * asked only for the IP part. A text comes in whole through split_host_port() or in two pieces
 * through host_port_of(), and both must give the same parts and the same fault for the same
 * address. The port they return is still text, which port_number() can turn into a number. The
 * other way, Address::text() sets brackets and port around what numeric_host() returns. Nothing
 * here keeps state between calls.
 */
#include "net.h"

#include <algorithm>

#include "net_sockaddr.h"

namespace udprtt::net {

// Looks at all 16 bytes whatever the family, so an IPv4 address must leave its 12 unused bytes
// zero, as from_sockaddr() does. Port and scope do not count.
bool Address::is_unspecified() const {
  return std::all_of(ip.begin(), ip.end(), [](std::uint8_t byte) { return byte == 0; });
}

bool Address::is_loopback() const {
  switch (family) {
    case Family::none:
      return false;
    case Family::ipv4:
      return ip[0] == 127;
    case Family::ipv6:
      if (is_ipv4_mapped(ip)) return ip[12] == 127;
      return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
             ip[15] == 1;
  }
  // The switch names every Family, so only a value outside the enum gets here.
  return false;
}

std::string Address::text() const {
  std::string port_text = ":" + std::to_string(port);
  switch (family) {
    case Family::none:
      return port_text;
    case Family::ipv4:
      return numeric_host(*this) + port_text;
    case Family::ipv6:
      return "[" + numeric_host(*this) + "]" + port_text;
  }
  return port_text;
}

std::string_view port_part(std::string_view text) {
  std::size_t colon = text.rfind(':');
  // Without the npos case, colon + 1 would wrap to 0 and the whole text would pass for a port.
  return colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
}

// The first check that fails names the fault, so their order is part of the result: "a]:b:1" is
// too_many_colons, though its "]" is stray as well.
std::expected<HostPort, AddressFault> split_host_port(std::string_view text) {
  using enum AddressFault;
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(missing_port);
  std::string_view host;
  std::size_t host_begin = 0;  // where the text after which no "[" may stand begins
  std::size_t host_end = 0;    // where the text after which no "]" may stand begins
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(missing_bracket);
    if (close + 1 == text.size()) return std::unexpected(missing_port);
    // The "]" must stand right before the last colon. In "[::1]:80" they are at 4 and 5;
    // "[::1]:80:1" has too many colons, and "[::1]80" has no port. The check above keeps close + 1
    // inside the text.
    if (close + 1 != colon) {
      return std::unexpected(text[close + 1] == ':' ? too_many_colons : missing_port);
    }
    host = text.substr(1, close - 1);
    host_begin = 1;
    host_end = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::unexpected(too_many_colons);
  }
  // Both searches skip the accepted brackets but run on through the port, so "a:[" fails here.
  if (text.find('[', host_begin) != std::string_view::npos) {
    return std::unexpected(unexpected_open);
  }
  if (text.find(']', host_end) != std::string_view::npos) {
    return std::unexpected(unexpected_close);
  }
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

// Follows the checks of split_host_port() in the same order without building the joined text; a
// change to one needs the same change in the other.
std::expected<HostPort, AddressFault> host_port_of(std::string_view host, std::string_view port) {
  using enum AddressFault;
  constexpr auto npos = std::string_view::npos;
  // The colon that ends the host, as the one text would be read: the port's last, if it has one.
  const std::size_t port_colon = port.rfind(':');
  const bool bracketed = host.starts_with('[');
  std::string host_part;
  std::string_view after_close = port;  // the port's text where no "]" may stand
  if (!bracketed) {
    // The colon that would join the pieces is already one, so another in either piece leaves a
    // colon in an unbracketed host: "a" and "1:2".
    if (host.find(':') != npos || port_colon != npos) return std::unexpected(too_many_colons);
    host_part = host;
  } else if (const std::size_t close = host.find(']'); close != npos) {
    if (close + 1 < host.size()) {
      return std::unexpected(host[close + 1] == ':' ? too_many_colons : missing_port);
    }
    if (port_colon != npos) return std::unexpected(too_many_colons);
    host_part = host.substr(1, close - 1);
  } else {
    // "[" without its "]": it may close in the port ("[::1" and "1]:80" make "[::1:1]:80").
    const std::size_t port_close = port.find(']');
    if (port_close == npos) return std::unexpected(missing_bracket);
    // "[a" and "b]" would join to "[a:b]", which ends at its bracket.
    if (port_close + 1 == port.size()) return std::unexpected(missing_port);
    if (port_close + 1 != port_colon) {
      return std::unexpected(port[port_close + 1] == ':' ? too_many_colons : missing_port);
    }
    // The joining colon falls inside the brackets here and so belongs to the host.
    host_part = std::string(host.substr(1)) + ":" + std::string(port.substr(0, port_close));
    after_close = port.substr(port_close + 1);
  }
  if (host.find('[', bracketed ? 1 : 0) != npos || port.find('[') != npos) {
    return std::unexpected(unexpected_open);
  }
  if ((!bracketed && host.find(']') != npos) || after_close.find(']') != npos) {
    return std::unexpected(unexpected_close);
  }
  // A colon is left in the port only when the bracket closed there; the other branches have
  // returned by now.
  return HostPort{std::move(host_part),
                  std::string(port_colon == npos ? port : port.substr(port_colon + 1))};
}

std::string_view address_fault_text(AddressFault fault) {
  switch (fault) {
    case AddressFault::missing_port:
      return "missing port in address";
    case AddressFault::missing_bracket:
      return "missing ']' in address";
    case AddressFault::unexpected_open:
      return "unexpected '[' in address";
    case AddressFault::unexpected_close:
      return "unexpected ']' in address";
    case AddressFault::too_many_colons:
      return "too many colons in address";
  }
  return "invalid address";
}

std::expected<std::uint16_t, PortFault> port_number(std::string_view text) {
  // An empty text needs its own test, since the search finds nothing wrong in it. After this, c -
  // '0' is 0 to 9.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(PortFault::not_a_number);
  }
  std::uint32_t value = 0;  // stops growing once past the range, so it never overflows
  for (char c : text) {
    // The largest value reached is 65535 * 10 + 9 = 655359, well within 32 bits. A long run of
    // nines stops at 99999, and leading zeros keep it at 0.
    if (value <= 65535) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::unexpected(PortFault::out_of_range);
  return static_cast<std::uint16_t>(value);
}

// Expects the host without brackets, as HostPort holds it; one already in brackets would get a
// second pair.
std::string join_host_port(std::string_view host, std::string_view port) {
  std::string text;
  bool brackets = host.find(':') != std::string_view::npos;
  if (brackets) text += '[';
  text += host;
  if (brackets) text += ']';
  text += ':';
  text += port;
  return text;
}

std::string numeric_host(const Address& addr) {
  // Winsock must be started before getnameinfo() can work.
  if (!start()) return "?";
  sockaddr_storage storage;
  auto length = static_cast<socklen_t>(to_sockaddr(addr, storage));
  char host[NI_MAXHOST] = {};
  // NI_NUMERICHOST keeps this to formatting, with no name look-up that could block.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, nullptr,
                    0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host;
}

}  // namespace udprtt::net
