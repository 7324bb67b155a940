/// Counters: what the echo server has done, one set for each worker: every datagram received,
/// every copy sent back, and why each of the others went unanswered, with the line written when
/// the server stops.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "count.h"

namespace udprtt::echo {

/// Why a datagram went unanswered (or a copy unsent); indexes Counters::dropped and kDropReasons.
enum class Drop : std::size_t {
  source_port,     // a port where a service that answers may live, or our own
  source_address,  // not a single sender: unspecified, broadcast, multicast, IPv4 as IPv6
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

  /// A copy of `bytes` bytes sent back, or one that could not be sent.
  void sent(std::size_t bytes) {
    ++echoed;
    echoed_bytes += bytes;
  }
  void send_failed() { ++(*this)[Drop::send_failed]; }
};

/// The line written when the server stops.
std::string counters_line(const Counters& counters);

}  // namespace udprtt::echo
