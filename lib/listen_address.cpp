/*
 * Reads a listen address in one of two forms and lists the hosts to look up for a service. Both
 * forms split the text with net's helpers but settle different amounts: the service form checks
 * shape and port range and leaves names to the resolver, while the endpoint form accepts only
 * numeric hosts or localhost and returns the address as a lookup gives it.
 */
#include "listen_address.h"

#include <charconv>
#include <optional>

#include "net.h"

namespace udprtt {

namespace {

using Form = ListenAddress::Form;

// Says what to write instead: a port alone is written after a colon.
std::unexpected<Error> missing_port(std::string_view text) {
  // The emptiness test is needed because an empty text has no non-digit either and would be quoted
  // as a port.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    return fail("missing port in address (port " + std::string(text) +
                " on every interface is :" + std::string(text) + ")");
  }
  return fail("missing port in address (host:port, like localhost:9600 or :9600)");
}

Expected<ListenAddress> parse_service(std::string_view text) {
  auto split = net::split_host_port(text);
  if (!split) {
    switch (split.error()) {
      case net::AddressFault::too_many_colons:
        return fail("too many colons in address (an IPv6 address goes in brackets)");
      case net::AddressFault::unexpected_open:
      case net::AddressFault::unexpected_close:
        return fail("unexpected '[' or ']' in address");
      case net::AddressFault::missing_port:
        return missing_port(text);
      default:
        return fail(std::string(net::address_fault_text(split.error())));
    }
  }
  // "localhost:" splits without a fault, so its empty port is caught here.
  if (split->port.empty()) return missing_port(text);
  // The system's resolver would take 99999 for 34463 (the number modulo 65536) without a word.
  if (auto number = net::port_number(split->port);
      !number && number.error() == net::PortFault::out_of_range) {
    // Other port faults pass, since the port may be a service name such as "echo".
    return fail("invalid port (0 to 65535)");
  }
  return ListenAddress{std::move(split->host), std::move(split->port)};
}

// Takes one part off the front each round; the first three need a dot after them, so "1.2.3" fails
// in the third round. The fourth runs to the end, where a further dot leaves `end` short of it.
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

// Checks only the shape; the lookup in parse_endpoint() decides whether it is an address.
bool is_ipv6(std::string_view text) {
  return text.size() >= 2 && text.size() <= 45 && text.find(':') != std::string_view::npos &&
         text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

Expected<ListenAddress> parse_endpoint(std::string_view text) {
  // A port alone stands for the loopback.
  const auto parts = text.find(':') == std::string_view::npos ? net::HostPort{"", std::string(text)}
                                                              : net::split_host_port(text);
  // The port is told of first, however the host is written.
  if (!net::port_number(parts ? parts->port : net::port_part(text))) {
    return fail("the port must be a number from 0 to 65535");
  }
  // Stays empty for a refused host, so no name ever reaches the lookup.
  std::optional<std::string> host;
  if (parts) {
    if (text.starts_with('[')) {
      if (is_ipv6(parts->host)) host = parts->host;
    } else if (parts->host.empty() || parts->host == "localhost") {
      // "9602" and ":9602" both arrive here with an empty host.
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
  // Taken from the lookup, so spellings are normalised: "[0:0::1]:09602" gives "::1" and "9602".
  return ListenAddress{net::numeric_host(found->front()), std::to_string(found->front().port)};
}

}  // namespace

Expected<ListenAddress> parse_listen_address(std::string_view text, Form form) {
  return form == Form::service ? parse_service(text) : parse_endpoint(text);
}

std::vector<std::string> hosts_to_resolve(const std::string& host) {
  std::string lower = host;
  // Folds ASCII letters only, whatever the locale.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.ends_with('.')) lower.pop_back();
  if (lower == "localhost" || lower.ends_with(".localhost")) return {"127.0.0.1", "::1"};
  // The host as given, not the lowered copy.
  return {host};
}

}  // namespace udprtt
