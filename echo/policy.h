/// Policy: what the echo server does with each datagram it receives: the guard on source ports
/// and addresses, the loop detector, the budgets (per source, per prefix, for the whole server)
/// and the impairments asked for (loss, duplication, delay), with the counters that tell the tale
/// at the end. The same on every platform; the sockets live behind server.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "count.h"
#include "loop_detector.h"
#include "rate_limiter.h"

namespace udprtt::echo {

/// Why a datagram went unanswered (or a copy unsent); indexes Counters::dropped and kDropReasons.
enum class Drop : std::size_t {
  source_port,     // a port where a service that answers may live, or our own
  source_address,  // not a single sender: unspecified, broadcast, multicast
  loop,            // the same bytes back again and again, quickly
  source_budget,
  prefix_budget,
  server_budget,
  queue_full,  // too much already held back by -delay
  send_failed,
  stopped,  // still held back by -delay when the server stopped
};

/// A name for machines and a text for the counters line, for each reason in the order of Drop.
struct DropReason {
  std::string_view name;
  std::string_view text;
};
inline constexpr std::array<DropReason, 9> kDropReasons = {{
    {"source_port", "by source port"},
    {"source_address", "by source address"},
    {"loop", "by loop detection"},
    {"source_budget", "by source budget"},
    {"prefix_budget", "by prefix budget"},
    {"server_budget", "by server budget"},
    {"delay_queue_full", "by full delay queue"},
    {"send_failed", "by send errors"},
    {"held_at_stop", "held at stop"},
}};

/// What one worker has done, written by that worker alone; summed over the workers for the
/// metrics while they run and once they have stopped. They add up: received + duplicated =
/// echoed + lost + every drop, as the reasons from queue_full on count copies (a datagram's two
/// copies are two) and those before them datagrams.
struct Counters {
  Count received = 0;
  Count echoed = 0;  // copies sent, duplicates included
  Count echoed_bytes = 0;
  Count lost = 0;        // on purpose (-loss)
  Count duplicated = 0;  // second copies granted, on purpose (-duplicate)
  std::array<Count, kDropReasons.size()> dropped{};

  Count& operator[](Drop reason) { return dropped[static_cast<std::size_t>(reason)]; }
  std::uint64_t operator[](Drop reason) const { return dropped[static_cast<std::size_t>(reason)]; }
  Counters& operator+=(const Counters& other);
};

/// The line written when the server stops.
std::string counters_line(const Counters& counters);

/// Where a datagram came from: its address (4 bytes for IPv4, 16 for IPv6, in network order) and
/// its port.
struct Source {
  std::span<const std::uint8_t> address;
  std::uint16_t port;
};

/// Source ports above 1023 of well-known services that answer what they receive, or reflect it:
/// SSDP, ARD, WS-Discovery, mDNS, CoAP, Ubiquiti discovery, memcached, and udprtt-echo's own.
inline constexpr std::array<std::uint16_t, 8> kServicePorts = {1900, 3283, 3702,  5353,
                                                               5683, 9600, 10001, 11211};

/// Why a datagram may not be answered at all, whatever the options, or nothing when it may.
/// Refused: source port 0, the privileged ports below 1024 and the service ports above (where
/// servers that answer live, echo servers among them), the server's own port (another instance
/// of us), and sources that cannot be a single sender (unspecified, broadcast, multicast), since
/// a reply there would go to many or bounce for ever.
std::optional<Drop> refused_source(const Source& source, std::uint16_t own_port);

/// Whether an address (4 or 16 bytes) is on the loopback: 127.0.0.0/8, ::1, or an IPv4-mapped
/// loopback address.
bool is_loopback(std::span<const std::uint8_t> address);

/// Tokens a reply of `size` bytes costs: one for each KiB begun, at least one.
constexpr std::int64_t cost_of(std::size_t size) {
  return size == 0 ? 1 : static_cast<std::int64_t>((size + 1023) / 1024);
}

/// What every worker shares: the budgets in tokens a second (a token buys a reply of up to one
/// KiB) for each source (an IPv4 address, an IPv6 /64), for each prefix (IPv4 /24, IPv6 /48, ten
/// times a source's) and for the whole server, and the loop detector. Fixed memory, whatever
/// the number of sources.
class Limits {
 public:
  /// `rate` 0 lifts all three budgets; `server_rate` 0 lifts the server's alone.
  Limits(std::uint64_t rate, std::uint64_t server_rate, RateLimiter::Key key);

  /// Whether a reply of `size` bytes to `source` at `now` fits every budget, and spends it;
  /// otherwise the budget that refuses it.
  std::optional<Drop> spend(const Source& source, std::size_t size, std::int64_t now);

  /// Whether `payload` from `source` at `now` is the latest round of a loop (LoopDetector).
  bool looping(const Source& source, std::span<const std::uint8_t> payload, std::int64_t now);

 private:
  // The bytes that name a source: its family, the first bytes of its address, and its port when
  // `with_port`.
  struct Name {
    std::array<std::uint8_t, 1 + 16 + 2> bytes{};
    std::size_t size = 0;
    operator std::span<const std::uint8_t>() const { return std::span(bytes).first(size); }
  };
  static Name name_of(const Source& source, std::size_t ipv4_bytes, std::size_t ipv6_bytes,
                      bool with_port);

  std::unique_ptr<RateLimiter> source_, prefix_, server_;  // null: no limit
  LoopDetector loops_;
};

/// The impairments asked for on the command line.
struct Impairments {
  std::chrono::nanoseconds delay{0};
  double loss = 0;       // percent
  double duplicate = 0;  // percent
};

/// One worker's decisions: owns its random numbers; the limits are shared by all workers.
class Policy {
 public:
  Policy(Limits& limits, Impairments impairments, std::uint16_t own_port, std::uint64_t seed);

  /// How many copies of `datagram` from `source`, received at `now` (nanoseconds of a steady
  /// clock), to send back: 0, 1 or 2. Counts the datagram and the reason for sending none; a
  /// second copy is sent only when the budgets have room for it too.
  int copies(const Source& source, std::span<const char> datagram, std::int64_t now,
             Counters& counters);

  const Impairments& impairments() const { return impairments_; }

 private:
  bool chance(double percent);

  Limits* limits_;
  Impairments impairments_;
  std::uint16_t own_port_;
  std::uint64_t random_;  // splitmix64 state
};

}  // namespace udprtt::echo
