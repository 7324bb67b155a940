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

/// A response is sent for as long as the peer keeps taking it. What it took is looked at every
/// kProgressCheck, and one that took less than kProgressBytes in the last kProgressWindow is
/// closed. So a reader that takes kProgressBytes every kProgressCheck (the least we promise)
/// is never cut, though its acknowledgements come in bursts as its receive window opens, and
/// one that stops lets its page go within kProgressWindow and a check.
inline constexpr std::chrono::seconds kProgressCheck{5};
inline constexpr std::chrono::seconds kProgressWindow{30};
inline constexpr std::size_t kProgressBytes = 64 * 1024;

/// After its response, a connection is read and dropped for this long at most, so that a
/// request's unread bytes do not make the close a reset that could destroy the response.
inline constexpr std::chrono::seconds kDrain{1};

/// What the system may hold for one connection's unsent and unacknowledged bytes: enough for a
/// fast scraper, and 128 of them stay within a few tens of MiB of the kernel's memory.
inline constexpr int kSendBuffer = 128 * 1024;

/// Connections held at once, and at most from one source (an IPv4 address, an IPv6 /64) and one
/// prefix (an IPv4 /24, an IPv6 /48): net::sender_group(), as echo's budgets count them, each
/// well below the whole so that two or three places cannot hold it. Of the places, those past
/// kMaxAsked are kept for connections that have not made their request yet, so that a new
/// scrape can always be read.
inline constexpr std::size_t kMaxConnections = metrics::kMaxConnections;
inline constexpr std::size_t kMaxPerSource = kMaxConnections / 4;
inline constexpr std::size_t kMaxPerPrefix = kMaxConnections * 3 / 8;
inline constexpr std::size_t kMaxAsked = kMaxConnections - kMaxConnections / 8;

/// Pages held at once, built or being built: one of each format, so that slow readers of one
/// keep no scrape of another waiting. A request that finds them all held takes the place of
/// the page held longest, once it has been held kHeldBeforeGivingWay: a scrape never waits for
/// a slow reader, and a reader is never cut for a newcomer before it could take a page.
inline constexpr std::size_t kMaxPages = 3;
inline constexpr std::chrono::seconds kHeldBeforeGivingWay{5};

/// A page as the server holds it: compressed (gzip), in blocks, however it is sent. A scraper
/// that accepts gzip is sent the blocks as they are; another is sent the text inflated as it
/// takes it, a window at a time (PageReader). So a page of 10,000 logs (over 200 MiB of text)
/// is held in a tenth of that, once, however many read it and however slowly.
struct PageData {
  std::vector<std::string> gzip;
  std::size_t length = 0;       // of the text
  std::size_t gzip_length = 0;  // of the blocks together
};
using Page = std::shared_ptr<const PageData>;

/// Compresses a page as its text comes, a block at a time, so that the text is never held whole.
class PageWriter {
 public:
  PageWriter();
  ~PageWriter();
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  void write(std::string_view text);
  /// The page; the writer is spent.
  Page finish();

 private:
  void deflate_into(int flush);
  void append_gzip(std::size_t length);
  struct State;
  std::unique_ptr<State> state_;
  std::shared_ptr<PageData> page_;
};

/// The page of `text`, compressed.
Page page_of(std::string_view text);

/// One reader's way through a page: its gzip blocks as they are, or its text inflated a window
/// at a time, which is all one reader holds of it.
class PageReader {
 public:
  static constexpr std::size_t kWindow = 64 * 1024;

  PageReader(Page page, bool gzip);
  ~PageReader();
  PageReader(PageReader&&) noexcept;
  PageReader& operator=(PageReader&&) noexcept;

  /// The next bytes to send; empty when the page is all sent (or cannot be read, which a page
  /// of our own writing never is).
  std::string_view next();
  /// `count` bytes of next() were sent.
  void sent(std::size_t count);

 private:
  struct State;
  Page page_;
  std::size_t block_ = 0, offset_ = 0;  // where the blocks are read (as they are, or inflated)
  std::unique_ptr<State> inflating_;    // the text's reader; none for gzip
};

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
  bool gzip = false;       // the page may be sent compressed
};
Request read_request(std::string_view head, std::span<const std::string> types);

/// Whether an Accept-Encoding header value takes gzip: named or by "*", with a weight above 0.
bool accepts_gzip(std::string_view accept_encoding);

/// The head of the response that carries a page of `length` bytes, compressed or not.
std::string page_head(std::string_view type, std::size_t length, bool gzip = false);

/// The response to a head longer than kMaxHead (431), to a request not whole by its deadline
/// (408), and to one whose page could not be written (500).
std::string head_too_large();
std::string timed_out();
std::string build_failed();
/// The response to a request that finds every place held by readers that may not yet be cut.
std::string unavailable();

/// One held connection, as admit() sees it.
struct Held {
  std::uint64_t source = 0;  // the peer's IPv4 address or IPv6 /64, folded into one number
  std::uint64_t prefix = 0;  // its IPv4 /24 or IPv6 /48
  std::chrono::steady_clock::time_point accepted;
  bool asked = false;  // its request is whole: it waits for, or is sent, its response
  /// Since when it has been sent its page; max() while it has none.
  std::chrono::steady_clock::time_point holding = std::chrono::steady_clock::time_point::max();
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
/// which is refused instead (the places past kMaxAsked make that rare: see give_way()).
struct Admission {
  bool admit = true;
  std::optional<std::size_t> close;  // the index in `held` of the one to close
};
Admission admit(const std::vector<Held>& held, const Held& newcomer);

/// Which connection of `held` that has asked gives way for a new request when places run
/// short: of those sent their page for kHeldBeforeGivingWay at least, the one that has held it
/// longest (a fast reader is done well before); nothing when there is none.
std::optional<std::size_t> give_way(const std::vector<Held>& held,
                                    std::chrono::steady_clock::time_point now);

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
