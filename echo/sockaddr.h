/// Socket addresses for both platform sides of the echo server: the addresses to listen on, their
/// binding on one port, and the sources of datagrams. POSIX and Winsock give these structures and
/// calls the same fields and names; net_sockaddr.h brings in the system's headers for them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "net.h"
#include "net_sockaddr.h"
#include "source.h"
#include "values.h"

namespace udprtt::echo {

/// An address listened on, or the source of a datagram that a reply goes to.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t size = 0;
};

inline std::uint16_t port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
}

inline void set_port(sockaddr_storage& addr, std::uint16_t port) {
  if (addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(addr).sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(port);
  }
}

/// The source as the Policy reads it; valid as long as `addr` is.
inline Source source_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    return {std::span(reinterpret_cast<const std::uint8_t*>(&in.sin_addr), 4), ntohs(in.sin_port)};
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    return {std::span(reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr), 16),
            ntohs(in6.sin6_port)};
  }
  return {{}, 0};  // the loop guard refuses it
}

/// "127.0.0.1:9600", "[::1]:9600"; "?" when the system cannot write the address.
inline std::string text_of(const Endpoint& endpoint) {
  auto addr = net::from_sockaddr(reinterpret_cast<const sockaddr*>(&endpoint.addr));
  return addr ? addr->text() : "?";
}

/// Every IPv4 and IPv6 address the listen address names, each once, the IPv4 ones first.
inline Expected<std::vector<Endpoint>> resolve(const net::HostPort& listen) {
  std::vector<net::Address> found;
  for (const std::string& host : hosts_to_resolve(listen.host)) {
    auto addresses = net::lookup(host, listen.port, net::Purpose::listen);
    if (!addresses) return std::unexpected(addresses.error());
    for (const net::Address& addr : *addresses) {
      if (std::find(found.begin(), found.end(), addr) == found.end()) found.push_back(addr);
    }
  }
  if (found.empty()) return fail("no IPv4 or IPv6 address");
  std::stable_partition(found.begin(), found.end(), [](const net::Address& addr) {
    return addr.family == net::Address::Family::ipv4;
  });
  std::vector<Endpoint> endpoints(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    endpoints[i].size = static_cast<socklen_t>(net::to_sockaddr(found[i], endpoints[i].addr));
  }
  return endpoints;
}

/// Why an address could not be bound; `missing` when only because this machine lacks its family
/// or the address itself, so that it may be passed over.
struct BindFailure {
  std::string text;
  bool missing = false;
};

/// The addresses listened on, all on one port.
struct Listening {
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  bool loopback_only = true;
};

/// Binds every one of `locals` on one port (the one the first address is given, when the port
/// asked for is 0), passing over an address this machine lacks as long as some address is left.
/// `bind(local)` gives a bound socket (with get()) or a BindFailure; `keep(local, socket)` then
/// makes of it what the platform serves with, or fails. Fails with "listen ADDRESS: REASON".
template <class Bind, class Keep>
Expected<Listening> bind_all(const std::vector<Endpoint>& locals, Bind bind, Keep keep) {
  Listening listening;
  std::optional<std::uint16_t> port;
  for (std::size_t i = 0; i < locals.size(); ++i) {
    Endpoint local = locals[i];
    if (port) set_port(local.addr, *port);
    auto socket = bind(local);
    if (!socket) {
      bool last = i + 1 == locals.size();
      if (socket.error().missing && !(last && listening.addresses.empty())) continue;
      return fail("listen " + text_of(local) + ": " + socket.error().text);
    }
    if (!port) {
      Endpoint bound;
      bound.size = sizeof bound.addr;
      ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&bound.addr), &bound.size);
      port = port_of(bound.addr);
      set_port(local.addr, *port);
    }
    if (Expected<void> kept = keep(local, std::move(*socket)); !kept) {
      return fail("listen " + text_of(local) + ": " + kept.error().text);
    }
    listening.addresses.push_back(text_of(local));
    listening.loopback_only = listening.loopback_only && is_loopback(source_of(local.addr).address);
  }
  listening.port = *port;
  return listening;
}

}  // namespace udprtt::echo
