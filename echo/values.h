/// Values of the echo server's options: durations, percentages, counts and the listen address,
/// each read from its text strictly, with a reason when the text is not acceptable.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "net.h"

namespace udprtt::echo {

/// A sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us", "µs",
/// "ms", "s", "m", "h"), such as "150ms", "1.5s" or "1m30s"; a bare "0" is zero. Not negative.
Expected<std::chrono::nanoseconds> parse_duration(std::string_view text);

/// A decimal number from 0 to 100, with an optional fraction: "0", "12.5", "100".
Expected<double> parse_percentage(std::string_view text);

/// A decimal whole number from `min` to `max`.
Expected<std::int64_t> parse_count(std::string_view text, std::int64_t min, std::int64_t max);

/// The host and the port of a listen address: "host:port", "[ipv6]:port" or ":port" (every
/// interface). The port is left as written (a number up to 65535 or a service name); the
/// resolver reads it.
Expected<net::HostPort> parse_listen_address(std::string_view text);

/// The hosts to resolve for a listen host: "localhost" (and any name under ".localhost") means
/// the loopback addresses of both families, whatever the hosts file says; any other host is
/// itself.
std::vector<std::string> hosts_to_resolve(const std::string& host);

}  // namespace udprtt::echo
