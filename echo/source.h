/// Source: where a datagram came from, and the sources the echo server never answers whatever
/// the options (the guard that keeps it out of loops with other servers and off broadcasts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "counters.h"

namespace udprtt::echo {

/// Where a datagram came from: its address (4 bytes for IPv4, 16 for IPv6, in network order) and
/// its port.
struct Source {
  std::span<const std::uint8_t> address;
  std::uint16_t port;
};

/// Source ports above 1023 of well-known services that answer what they receive, or reflect it:
/// SSDP, ARD, WS-Discovery, mDNS, CoAP, Ubiquiti discovery, memcached, and udprtt-echo's own.
inline constexpr std::array<std::uint16_t, 8> kServicePorts = {1900, 3283, 3702,  5353,
                                                               5683, 9600, 10001, 11211};

/// Why a datagram may not be answered at all, whatever the options, or nothing when it may.
/// Refused: source port 0, the privileged ports below 1024 and the service ports above (where
/// servers that answer live, echo servers among them), the server's own port (another instance
/// of us), and sources that cannot be a single sender (unspecified, broadcast, multicast, an IPv4
/// address written as IPv6), since a reply there would go to many, bounce for ever or fail.
std::optional<Drop> refused_source(const Source& source, std::uint16_t own_port);

}  // namespace udprtt::echo
