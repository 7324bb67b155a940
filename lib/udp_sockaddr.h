/// Address to and from the system's socket addresses, for both platform sides of udp.h: POSIX and
/// Winsock give these structures the same fields. Include it after the system's socket headers.
#pragma once

#include <cstring>
#include <optional>

#include "udp.h"

namespace udprtt::udp {

/// Fills `storage` with `addr` and gives the length that goes with it.
inline int to_sockaddr(const Address& addr, sockaddr_storage& storage) {
  storage = {};
  if (addr.family == Address::Family::ipv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(addr.port);
    std::memcpy(&in6.sin6_addr, addr.ip.data(), 16);
    in6.sin6_scope_id = addr.scope_id;
    return sizeof in6;
  }
  auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
  in4.sin_family = AF_INET;
  in4.sin_port = htons(addr.port);
  std::memcpy(&in4.sin_addr, addr.ip.data(), 4);
  return sizeof in4;
}

/// The IP address (port left at 0) of an IPv4 or IPv6 socket address; nothing for other kinds.
inline std::optional<Address> from_sockaddr(const sockaddr* sa) {
  Address addr;
  if (sa->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    addr.family = Address::Family::ipv4;
    std::memcpy(addr.ip.data(), &in4->sin_addr, 4);
    return addr;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    addr.family = Address::Family::ipv6;
    std::memcpy(addr.ip.data(), &in6->sin6_addr, 16);
    addr.scope_id = in6->sin6_scope_id;
    return addr;
  }
  return std::nullopt;
}

}  // namespace udprtt::udp
