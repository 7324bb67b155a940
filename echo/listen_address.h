/// The echo server's listen address, read from its text strictly, with a reason when the text is
/// not acceptable, and the hosts it stands for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "net.h"

namespace udprtt::echo {

/// The host and the port of a listen address: "host:port", "[ipv6]:port" or ":port" (every
/// interface). The port is left as written (a number up to 65535 or a service name); the
/// resolver reads it.
Expected<net::HostPort> parse_listen_address(std::string_view text);

/// The hosts to resolve for a listen host: "localhost" (and any name under ".localhost") means
/// the loopback addresses of both families, whatever the hosts file says; any other host is
/// itself.
std::vector<std::string> hosts_to_resolve(const std::string& host);

}  // namespace udprtt::echo
