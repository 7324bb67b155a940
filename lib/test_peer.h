/// Peer: the server's side in tests of the connection, a plain UDP socket bound on 127.0.0.1. Its
/// receives give up after 10 s, so that a failing test ends instead of hanging.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "udp.h"

namespace udprtt::udp {

class Peer {
 public:
  /// Binds 127.0.0.1 at `port`, or at a port the system picks for 0.
  explicit Peer(std::uint16_t port = 0);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool bound() const;
  std::uint16_t port() const;
  Address address() const {
    return Address{.family = Address::Family::ipv4, .ip = {127, 0, 0, 1}, .port = port()};
  }

  /// One datagram, or "<nothing>"; remembers its sender as the one to answer.
  std::string receive();

  /// Sends to whomever this peer last heard from.
  void answer(std::string_view datagram);

  /// Sends to whomever `other` last heard from, from this peer's own port.
  void send_as(Peer& other, std::string_view datagram);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace udprtt::udp
