/// UDP: resolving an address text, and a socket connected to one address with its send, receive
/// and close. The only face of sockets the client sees; the platform lives behind it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace udprtt::udp {

/// One resolved IP address and port. `family` none is the unspecified address that an empty
/// host gives.
struct Address {
  enum class Family { none, ipv4, ipv6 };

  Family family = Family::none;
  std::array<std::uint8_t, 16> ip{};  // network byte order; IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 zone (interface index), 0 for none

  /// No address at all, or the "any" address of either family.
  bool is_unspecified() const;

  /// "127.0.0.1:9600", "[::1]:9600", ":9600" for no address.
  std::string text() const;

  friend bool operator==(const Address&, const Address&) = default;
};

/// Resolves "host:port" for network "udp": a host name or a literal (IPv6 in brackets); a decimal
/// port with an optional sign (0..65535), an empty port (0) or a service name. Among several
/// addresses the first IPv4 one, or the first non-IPv4 one when the text holds "[".
Expected<Address> resolve(std::string_view address_text);

/// A UDP socket connected to one address: sends go there and only its datagrams are received.
/// One thread may send while another receives; close() from any thread wakes a waiting receive.
class Connection {
 public:
  /// Opens the socket to `addr` (an unspecified address means 127.0.0.1, same port), with
  /// broadcast allowed and port-unreachable reports kept from surfacing.
  static Expected<std::shared_ptr<Connection>> dial(const Address& addr);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// Sends one datagram.
  Expected<void> send(std::span<const char> datagram);

  /// Waits without a time limit for one datagram and gives its length. A datagram longer than
  /// `buffer` is an error; one of exactly its size is not. After close(), fails with a text that
  /// says "use of closed network connection".
  Expected<std::size_t> receive(std::span<char> buffer);

  /// Closes the socket; a receive waiting on another thread fails at once. Safe to call twice.
  void close();

  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace udprtt::udp
