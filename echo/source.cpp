#include "source.h"

#include <algorithm>

#include "net.h"

namespace udprtt::echo {

namespace {

bool ipv4_single_sender(std::span<const std::uint8_t, 4> a) {
  if (a[0] == 0) return false;                   // "this network", unspecified
  if (a[0] >= 224 && a[0] <= 239) return false;  // multicast
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;  // broadcast
  return true;
}

bool ipv6_single_sender(std::span<const std::uint8_t, 16> a) {
  if (a[0] == 0xff) return false;  // multicast
  // An IPv4 address written as IPv6 (::ffff:a.b.c.d mapped, ::a.b.c.d compatible) never comes
  // from a real sender to a socket that takes IPv6 only, and no reply can go there; it would
  // only share the budget of ::/64 with ::1. Of ::/96 only ::1 is a sender; "::" is none.
  if (net::is_ipv4_mapped(a)) return false;
  if (std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; })) {
    return a[15] == 1;
  }
  return !std::all_of(a.begin(), a.begin() + 12, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<Drop> refused_source(const Source& source, std::uint16_t own_port) {
  if (source.port < 1024 || source.port == own_port ||
      std::find(kServicePorts.begin(), kServicePorts.end(), source.port) != kServicePorts.end()) {
    return Drop::source_port;
  }
  bool single = false;
  if (source.address.size() == 4) single = ipv4_single_sender(source.address.first<4>());
  if (source.address.size() == 16) single = ipv6_single_sender(source.address.first<16>());
  if (!single) return Drop::source_address;
  return std::nullopt;
}

}  // namespace udprtt::echo
