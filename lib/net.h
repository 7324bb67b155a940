/// The network base under each program's sockets: address texts, resolving, senders grouped for
/// fairness, the system's texts for addresses, and the start-up the system wants before
/// any socket call. Each program keeps its own idea of a socket on top of it (the client's
/// connection in udp.h, the echo server's batched I/O); the platform lives behind this face
/// (net_posix.cpp, net_win32.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace udprtt::net {

/// One IP address and port. `family` none is the unspecified address that an empty host gives.
struct Address {
  enum class Family { none, ipv4, ipv6 };

  Family family = Family::none;
  std::array<std::uint8_t, 16> ip{};  // network byte order; IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 zone (interface index), 0 for none

  /// No address at all, or the "any" address of either family.
  bool is_unspecified() const;

  /// On the loopback: 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8.
  bool is_loopback() const;

  /// "127.0.0.1:9600", "[::1]:9600", ":9600" for no address.
  std::string text() const;

  friend bool operator==(const Address&, const Address&) = default;
};

/// Whether an IPv6 address (16 bytes, network order) is an IPv4 address written as IPv6,
/// ::ffff:a.b.c.d, its last 4 bytes the IPv4 address.
constexpr bool is_ipv4_mapped(std::span<const std::uint8_t, 16> ip) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

/// One sender and its network, as the rules that share something fairly among senders count
/// them (the echo server's budgets, the metrics server's connections): a sender is an IPv4
/// address or an IPv6 /64, since one host may hold a whole /64; its network an IPv4 /24 or an
/// IPv6 /48. The spans point into the address they were taken from.
struct SenderGroup {
  std::span<const std::uint8_t> sender;   // 4 bytes for IPv4, 8 for IPv6
  std::span<const std::uint8_t> network;  // the first 3 or 6 of them
};

/// The group of an address of 4 bytes (IPv4) or 16 (IPv6), in network order; an IPv4-mapped
/// address counts as its IPv4 address. Inline: the echo server takes it for every datagram.
constexpr SenderGroup sender_group(std::span<const std::uint8_t> ip) {
  if (ip.size() == 16) {
    if (is_ipv4_mapped(ip.first<16>())) return {ip.subspan(12, 4), ip.subspan(12, 3)};
    return {ip.first(8), ip.first(6)};
  }
  return {ip.first(4), ip.first(3)};
}

/// The two parts of an address text "host:port", the host without its brackets.
struct HostPort {
  std::string host;
  std::string port;
};

/// Why an address text is not "host:port"; address_fault_text() says it in words.
enum class AddressFault {
  missing_port,
  missing_bracket,  // "[" with no "]"
  unexpected_open,  // "[" elsewhere than at the start
  unexpected_close,
  too_many_colons,  // a host with colons that does not stand in brackets
};

/// Splits "host:port" at its last colon; a host holding colons must stand in brackets. The port
/// is left as written (maybe empty); each program reads it by its own rules, through
/// port_number() for a number.
std::expected<HostPort, AddressFault> split_host_port(std::string_view text);

/// The parts of an address given as a host and a port apart (the client's -server and -port),
/// with the faults and parts split_host_port() finds in the text "host:port": an IPv6 host in
/// brackets, brackets and colons nowhere else. The port is left as written.
std::expected<HostPort, AddressFault> host_port_of(std::string_view host, std::string_view port);

/// The port part of an address text as split_host_port() reads it, the text after the last colon,
/// however the host is written: a program that checks the port first says so even when the host
/// is malformed. Empty without a colon.
std::string_view port_part(std::string_view text);

/// "missing port in address", "missing ']' in address", "unexpected '[' in address",
/// "unexpected ']' in address", "too many colons in address".
std::string_view address_fault_text(AddressFault fault);

/// Why a port text is not a port number.
enum class PortFault {
  not_a_number,  // anything but decimal digits: empty, a sign, a space, a service name
  out_of_range,  // digits, above 65535
};

/// The port a decimal number names: digits alone (leading zeros allowed), 0 to 65535. Signs and
/// service names are each program's own to read.
std::expected<std::uint16_t, PortFault> port_number(std::string_view text);

/// The text of an address: "host:port", with an IPv6 host in brackets.
std::string join_host_port(std::string_view host, std::string_view port);

/// Readies the system's sockets; done once for the process, later calls give the first result.
/// Every other call here starts them itself; a program calls it before its own first socket.
Expected<void> start();

/// What a look-up's addresses are for: to send to, or to listen on (where an empty host means
/// every interface).
enum class Purpose { connect, listen };

/// Every IPv4 and IPv6 address that `host` and `port` name for UDP, in the system's order. An
/// empty port leaves the ports at 0; the system reads a port text as a number or a service name.
/// The error is the system's reason alone.
Expected<std::vector<Address>> lookup(const std::string& host, const std::string& port,
                                      Purpose purpose);

/// The port the system's services database gives a UDP service name.
std::optional<std::uint16_t> lookup_service(const std::string& name);

/// The IP part as the system writes it: "127.0.0.1", "::1", "fe80::1%eth0"; "?" when it cannot.
std::string numeric_host(const Address& addr);

}  // namespace udprtt::net
