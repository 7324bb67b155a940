/// net::Address to and from the system's socket addresses, for the platform sides of the programs'
/// sockets: POSIX and Winsock give these structures the same fields and names. Brings in the
/// system's socket headers (net_system_posix.h or net_system_win32.h, as the build chooses).
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "net.h"
#include UDPRTT_NET_SYSTEM_H

namespace udprtt::net {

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

/// The address and port of an IPv4 or IPv6 socket address; nothing for other kinds.
inline std::optional<Address> from_sockaddr(const sockaddr* sa) {
  Address addr;
  if (sa->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    addr.family = Address::Family::ipv4;
    std::memcpy(addr.ip.data(), &in4->sin_addr, 4);
    addr.port = ntohs(in4->sin_port);
    return addr;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    addr.family = Address::Family::ipv6;
    std::memcpy(addr.ip.data(), &in6->sin6_addr, 16);
    addr.port = ntohs(in6->sin6_port);
    addr.scope_id = in6->sin6_scope_id;
    return addr;
  }
  return std::nullopt;
}

/// The hints of every look-up (addrinfo, or Windows' wide ADDRINFOW): UDP addresses of either
/// family, to listen on all interfaces when the host is empty.
template <typename AddrInfo>
AddrInfo lookup_hints(Purpose purpose) {
  AddrInfo hints = {};
  hints.ai_flags = purpose == Purpose::listen ? AI_PASSIVE : 0;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  return hints;
}

/// The IPv4 and IPv6 addresses of a look-up's list (addrinfo, or ADDRINFOW), in its order.
template <typename AddrInfo>
std::vector<Address> addresses_of(const AddrInfo* list) {
  std::vector<Address> found;
  for (const AddrInfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (auto addr = from_sockaddr(entry->ai_addr)) found.push_back(*addr);
  }
  return found;
}

}  // namespace udprtt::net
