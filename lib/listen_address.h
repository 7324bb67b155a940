/// Where a server of ours listens, as its user writes it: one type and one reading for every
/// program that listens, under the two forms the programs document. The address is checked here
/// and resolved by the server that binds it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace udprtt {

struct ListenAddress {
  /// How an address text is read.
  enum class Form {
    /// A service's address (the echo server's -listen): "host:port", "[ipv6]:port" or ":port"
    /// (every interface); the host a name or a numeric address, the port a number up to 65535 or
    /// a service name, which the resolver reads.
    service,
    /// A metrics endpoint (-metrics): "port" or ":port" (127.0.0.1), "host:port" with a numeric
    /// address or localhost (127.0.0.1), "[ipv6]:port"; the port a number. Read whole here, the
    /// host given as its numeric address.
    endpoint,
  };

  std::string host;  // without brackets; empty: every interface
  std::string port;  // as written

  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

/// The host and port of `text` read in `form`, or what is wrong with it in words.
Expected<ListenAddress> parse_listen_address(std::string_view text, ListenAddress::Form form);

/// The hosts to resolve for a service's listen host: "localhost" (and any name under
/// ".localhost") means the loopback addresses of both families, whatever the hosts file says;
/// any other host is itself.
std::vector<std::string> hosts_to_resolve(const std::string& host);

}  // namespace udprtt
