/// Address to and from the system's socket addresses, and the look-ups made with them, for both
/// platform sides of udp.h: POSIX and Winsock give these structures and calls the same fields and
/// names. Include it after the system's socket headers.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

/// The hints of every host look-up: UDP addresses of either family.
template <typename AddrInfo>
AddrInfo lookup_hints() {
  AddrInfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  return hints;
}

/// The IPv4 and IPv6 addresses of a look-up's list (addrinfo, or Windows' wide ADDRINFOW), in
/// its order, ports left at 0.
template <typename AddrInfo>
std::vector<Address> addresses_of(const AddrInfo* list) {
  std::vector<Address> found;
  for (const AddrInfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (auto addr = from_sockaddr(entry->ai_addr)) found.push_back(*addr);
  }
  return found;
}

/// The IP part as the system writes it: "127.0.0.1", "::1", "fe80::1%eth0"; "?" when it cannot.
inline std::string numeric_host(const Address& addr) {
  sockaddr_storage storage;
  auto length = static_cast<socklen_t>(to_sockaddr(addr, storage));
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, nullptr,
                    0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host;
}

}  // namespace udprtt::udp
