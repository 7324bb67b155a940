/// Socket addresses for both platform sides of the echo server: the addresses to listen on, their
/// binding on one port, and the sources of datagrams. POSIX and Winsock give these structures and
/// calls the same fields and names. Include it after the system's socket headers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "policy.h"
#include "values.h"

namespace udprtt::echo {

/// An address listened on, or the source of a datagram that a reply goes to.
struct Peer {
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
inline std::string text_of(const Peer& peer) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer.addr), peer.size, host, sizeof host,
                    nullptr, 0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return join_host_port(host, std::to_string(port_of(peer.addr)));
}

/// The hints of a listen address's look-up (addrinfo, or Windows' wide ADDRINFOW).
template <typename AddrInfo>
AddrInfo listen_hints() {
  AddrInfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  return hints;
}

/// Adds the IPv4 and IPv6 addresses of a look-up's list that `peers` does not hold yet.
template <typename AddrInfo>
void add_peers(const AddrInfo* found, std::vector<Peer>& peers) {
  for (const AddrInfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Peer peer;
    std::memcpy(&peer.addr, ai->ai_addr, ai->ai_addrlen);
    peer.size = static_cast<socklen_t>(ai->ai_addrlen);
    bool seen = std::any_of(peers.begin(), peers.end(), [&](const Peer& p) {
      return p.size == peer.size && std::memcmp(&p.addr, &peer.addr, peer.size) == 0;
    });
    if (!seen) peers.push_back(peer);
  }
}

/// Looks up one host (empty: every interface) and port with listen_hints() and adds what it
/// names with add_peers(); fails with the system's reason. Each platform calls its own system.
using Lookup = Expected<void> (*)(const std::string& host, const std::string& port,
                                  std::vector<Peer>& peers);

/// Every IPv4 and IPv6 address the listen address names, each once, the IPv4 ones first.
inline Expected<std::vector<Peer>> resolve(const HostPort& listen, Lookup lookup) {
  std::vector<Peer> peers;
  for (const std::string& host : hosts_to_resolve(listen.host)) {
    if (auto added = lookup(host, listen.port, peers); !added) {
      return std::unexpected(added.error());
    }
  }
  if (peers.empty()) return fail("no IPv4 or IPv6 address");
  std::stable_sort(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) {
    return a.addr.ss_family == AF_INET && b.addr.ss_family != AF_INET;
  });
  return peers;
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

/// Binds every one of `peers` on one port (the one the first address is given, when the port
/// asked for is 0), passing over an address this machine lacks as long as some address is left.
/// `bind(peer)` gives a bound socket (with get()) or a BindFailure; `keep(peer, socket)` then
/// makes of it what the platform serves with, or fails. Fails with "listen ADDRESS: REASON".
template <class Bind, class Keep>
Expected<Listening> bind_all(const std::vector<Peer>& peers, Bind bind, Keep keep) {
  Listening listening;
  std::optional<std::uint16_t> port;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    Peer peer = peers[i];
    if (port) set_port(peer.addr, *port);
    auto socket = bind(peer);
    if (!socket) {
      bool last = i + 1 == peers.size();
      if (socket.error().missing && !(last && listening.addresses.empty())) continue;
      return fail("listen " + text_of(peer) + ": " + socket.error().text);
    }
    if (!port) {
      Peer bound;
      bound.size = sizeof bound.addr;
      ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&bound.addr), &bound.size);
      port = port_of(bound.addr);
      set_port(peer.addr, *port);
    }
    if (Expected<void> kept = keep(peer, std::move(*socket)); !kept) {
      return fail("listen " + text_of(peer) + ": " + kept.error().text);
    }
    listening.addresses.push_back(text_of(peer));
    listening.loopback_only = listening.loopback_only && is_loopback(source_of(peer.addr).address);
  }
  listening.port = *port;
  return listening;
}

}  // namespace udprtt::echo
