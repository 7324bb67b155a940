/// What the platform sides of udp.h share: the parts of resolving that are the same everywhere,
/// and the look-ups each side answers with its own system calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "udp.h"

namespace udprtt::udp {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

/// Splits "host:port" at its last colon; a host holding colons must stand in brackets.
Expected<HostPort> split_host_port(std::string_view address_text);

/// The port that `port` names: a decimal number with an optional sign (0..65535), empty for 0,
/// or a UDP service name known to the system or to our own small table.
Expected<std::uint16_t> parse_port(std::string_view port);

/// The address to use among those a host name gave: the first IPv4 one, or the first one that is
/// not IPv4 when the address text held "["; the first of all when there is none of that kind.
Address choose(std::span<const Address> addresses, bool bracketed);

// Answered by udp_posix.cpp or udp_win32.cpp.
namespace platform {

/// Every address `host` names, in the system's order (ports left at 0). The error text is
/// "lookup <host>: " and the system's message.
Expected<std::vector<Address>> lookup_host(const std::string& host);

/// The port the system's services database gives a UDP service name.
std::optional<std::uint16_t> lookup_service(const std::string& name);

/// The IP part as the system writes it: "127.0.0.1", "::1", "fe80::1%eth0".
std::string ip_text(const Address& addr);

}  // namespace platform
}  // namespace udprtt::udp
