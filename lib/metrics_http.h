/// The HTTP side of the metrics exporter: what a request asks and the response to it
/// (metrics_http.cpp), and the server that takes the connections (metrics_http_posix.cpp). It
/// serves GET and HEAD /metrics and nothing else, so it is ours: a few hundred lines where a
/// general server would hold a thread or a slot per connection for as long as a client pleases.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "metrics.h"
#include "net.h"

namespace udprtt::metrics::http {

/// The longest request head taken, request line and headers; a scraper's takes a few hundred
/// bytes.
inline constexpr std::size_t kMaxHead = 16 * 1024;

/// The time a connection has to deliver its whole request, from its acceptance; it does not
/// start again when a byte arrives.
inline constexpr std::chrono::seconds kRequestDeadline{5};

/// A response is sent for as long as the peer keeps taking it: one that takes less than
/// kProgressBytes in kSendStall is closed. A scraper that reads gets a page of any size; one that
/// stops, or trickles, lets its page go.
inline constexpr std::chrono::seconds kSendStall{5};
inline constexpr std::size_t kProgressBytes = 64 * 1024;

/// Connections held at once, and at most from one source (an IPv4 address, an IPv6 /64) and one
/// prefix (an IPv4 /24, an IPv6 /48): net::sender_group(), as echo's budgets count them. A
/// connection costs its request's bytes only: the pages it is sent are shared.
inline constexpr std::size_t kMaxConnections = metrics::kMaxConnections;
inline constexpr std::size_t kMaxPerSource = kMaxConnections / 2;
inline constexpr std::size_t kMaxPerPrefix = kMaxConnections * 3 / 4;

/// Pages held at once, built or being built: what the server's memory is bounded by. Two, so
/// that a scrape need not wait for the slowest reader of the page before; a request that finds
/// both held waits, for kRequestDeadline at most, after which the older page's readers are
/// closed.
inline constexpr std::size_t kMaxPages = 2;

/// A page as the exposition side wrote it, in blocks that are sent as they are (a page of many
/// logs runs to tens of MiB and is never copied whole). Every scrape that waited for a build
/// shares its page; the exposition side gets the blocks back when the last one lets it go.
using Blocks = std::vector<std::string>;
using Page = std::shared_ptr<const Blocks>;

/// Writes the page of one of the content types the server was opened with (its index). Called
/// from a thread of the server's own, one page at a time.
using Serve = std::function<Page(std::size_t type)>;

/// The length of the request head at the start of `received`, through the empty line that ends
/// it (lines end in CR LF or LF alone); 0 while it is incomplete. `from` is how much of
/// `received` an earlier call has already searched, so that a head that trickles in is not
/// searched again from its start.
std::size_t head_length(std::string_view received, std::size_t from = 0);

/// Which of `types` (content types, the first the one served by default) an Accept header value
/// asks for: the highest weight, a type named outranking a wildcard at the same weight, then
/// the order of `types`; nothing when none is acceptable. A list without one media range in it
/// (empty, or none well formed) is taken as no Accept at all: the first type. Media types are
/// compared without regard to case, parameters other than the weight are not.
std::optional<std::size_t> negotiate(std::string_view accept, std::span<const std::string> types);

/// What a request head asks: a page of one of `types`, or a refusal that is the whole response.
struct Request {
  std::string refusal;     // the response when refused (400, 404, 405, 406, 505); else empty
  std::size_t type = 0;    // the page's type, an index into `types`
  bool head_only = false;  // HEAD: the page's response head without its body
};
Request read_request(std::string_view head, std::span<const std::string> types);

/// The head of the response that carries a page of `length` bytes.
std::string page_head(std::string_view type, std::size_t length);

/// The response to a head longer than kMaxHead (431), to a request not whole by its deadline
/// (408), and to one whose page could not be written (500).
std::string head_too_large();
std::string timed_out();
std::string build_failed();

/// One held connection, as admit() sees it.
struct Held {
  std::uint64_t source = 0;  // the peer's IPv4 address or IPv6 /64, folded into one number
  std::uint64_t prefix = 0;  // its IPv4 /24 or IPv6 /48
  std::chrono::steady_clock::time_point accepted;
  bool asked = false;  // its request is whole: it waits for, or is sent, its response
};

/// The source and the prefix of a peer (net::sender_group(): an IPv4-mapped IPv6 address counts
/// as its IPv4 address), each folded into one number, not hashed: the server holds a few hundred.
Held peer_of(const net::Address& peer);

/// Which connection of `held` to close for room, of those `among` takes (all without it): one
/// that has not asked yet, of the prefix and then the source that hold the most, the oldest;
/// nothing when every one has asked.
std::optional<std::size_t> evict(const std::vector<Held>& held,
                                 const std::function<bool(const Held&)>& among = {});

/// What a new connection costs. Past a limit (kMaxConnections, or its source's or prefix's
/// share), a connection that has not asked yet is closed (evict()), of the newcomer's
/// source or prefix when that is what is full. One that has asked is never closed for a newcomer,
/// which is refused instead.
struct Admission {
  bool admit = true;
  std::optional<std::size_t> close;  // the index in `held` of the one to close
};
Admission admit(const std::vector<Held>& held, const Held& newcomer);

/// Serves the page in `types` (content types, the first the default) on `local` from threads of
/// its own, until destroyed. Every connection answers one request and is closed.
class Server {
 public:
  static Expected<std::unique_ptr<Server>> open(const net::Address& local,
                                                std::vector<std::string> types, Serve serve);
  virtual ~Server() = default;
  /// The port bound, the one asked for or the one the system chose for port 0.
  virtual std::uint16_t port() const = 0;
};

}  // namespace udprtt::metrics::http
