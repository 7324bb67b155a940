/// The HTTP side of the metrics exporter: what a request asks and the response to it
/// (metrics_http.cpp), and the server that takes the connections (metrics_http_posix.cpp). It
/// serves GET /metrics and nothing else, so it is ours: a few hundred lines where a general
/// server would hold a thread or a slot per connection for as long as a client pleases.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "net.h"

namespace udprtt::metrics::http {

/// The longest request head taken, request line and headers; a scraper's takes a few hundred
/// bytes.
inline constexpr std::size_t kMaxHead = 16 * 1024;

/// The time a connection has to deliver its whole request, from its acceptance; it does not
/// start again when a byte arrives.
inline constexpr std::chrono::seconds kRequestDeadline{5};

/// Connections held at once; a new one past this closes one held, chosen by evict().
inline constexpr std::size_t kMaxConnections = 64;

/// A response as it is sent: its texts in order, the head, then the page's blocks, each sent as
/// it is (a page of many logs runs to tens of MiB and is never copied whole).
using Blocks = std::vector<std::string>;

/// The exposition for one scrape: its content type and text.
struct Page {
  std::string type;
  Blocks body;
};

/// Gives the page for a scrape whose Accept header is `accept` (empty without one), written
/// into `spare` where it can: the blocks of pages sent before, kept rather than given back, since
/// memory taken afresh for a page of tens of MiB costs a fault a page.
using Serve = std::function<Page(std::string_view accept, Blocks spare)>;

/// The length of the request head at the start of `received`, through the empty line that ends
/// it (lines end in CR LF or LF alone); 0 while it is incomplete. `from` is how much of
/// `received` an earlier call has already searched, so that a head that trickles in is not
/// searched again from its start.
std::size_t head_length(std::string_view received, std::size_t from = 0);

/// The whole response to a request head, after which the connection is closed: the page for
/// GET /metrics without a body (a query after the path is ignored); 404 for another path, 405 for
/// another method, 400 for a GET with a body or a head that is not HTTP/1.x.
Blocks answer(std::string_view head, const Serve& serve, Blocks spare = {});

/// The response to a head longer than kMaxHead (431), and to a request not whole by its
/// deadline (408).
std::string head_too_large();
std::string timed_out();

/// One held connection, as evict() sees it.
struct Held {
  std::uint64_t peer_group = 0;  // the peer's IPv4 address or IPv6 /64, hashed
  std::chrono::steady_clock::time_point accepted;
};

/// Which connection of `held` (not empty) to close for a new one: the oldest of the peer group
/// that holds the most, so that a flood of connections from one place costs its own ones first
/// and a scraper from elsewhere keeps its own.
std::size_t evict(const std::vector<Held>& held);

/// Serves on `local` from one thread of its own, until destroyed. Every connection answers one
/// request and is closed.
class Server {
 public:
  static Expected<std::unique_ptr<Server>> open(const net::Address& local, Serve serve);
  virtual ~Server() = default;
  /// The port bound, the one asked for or the one the system chose for port 0.
  virtual std::uint16_t port() const = 0;
};

}  // namespace udprtt::metrics::http
