/// Server: the echo server's listen addresses, sockets and worker threads, and the wait for the
/// user's interrupt. The platform lives behind sockets.h; what is done with each datagram is the
/// Policy's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "counters.h"
#include "error.h"
#include "impairments.h"
#include "listen_address.h"
#include "net.h"

namespace udprtt::echo {

struct ServerConfig {
  ListenAddress listen;  // an empty host: every interface, IPv4 and IPv6
  int workers = 1;       // threads for each address listened on
  // Tokens a second (one buys a reply of up to 1 KiB) for each source, ten times as many for each
  // prefix; 0: no budget at all.
  std::uint64_t rate = 0;
  std::uint64_t server_rate = 0;  // tokens a second for the whole server; 0: no limit
  Impairments impairments;
};

class Server {
 public:
  /// Resolves the listen address and binds every address it names, all on one port (the one
  /// the first address is given, when the port asked for is 0). Fails with "listen ADDRESS:
  /// REASON". From here on the interrupt that ends serve() is held back until serve() waits.
  static Expected<std::unique_ptr<Server>> open(const ServerConfig& config);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  /// Every address listened on, the IPv4 ones first, all on port().
  const std::vector<net::Address>& addresses() const;

  /// The one port of every address listened on.
  std::uint16_t port() const;

  /// Whether every address listened on is a loopback address.
  bool loopback_only() const;

  /// Starts every worker, calls `started()`, and echoes until SIGINT or SIGTERM (on Windows, a
  /// console control event); then stops every worker and gives the sum of their counters. Fails
  /// when a worker cannot be started.
  Expected<Counters> serve(const std::function<void()>& started);

  /// The workers' counters so far; from any thread, while serve() runs too.
  Counters counters() const;

  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace udprtt::echo
