/// Policy: what the echo server does with each datagram it receives: the loop guard, the rate
/// limit and the impairments asked for (loss, duplication, delay), with the counters that tell
/// the tale at the end. The same on every platform; the sockets live behind server.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "count.h"
#include "rate_limiter.h"

namespace udprtt::echo {

/// What one worker has done; summed over the workers for the metrics and once they have stopped.
struct Counters {
  Count received = 0;
  Count echoed = 0;  // datagrams sent back, duplicates included
  Count echoed_bytes = 0;
  Count rate_limited = 0;
  Count loop_guarded = 0;
  Count queue_full = 0;  // dropped because too much was already held back by -delay
  Count send_failed = 0;
  Count lost = 0;        // on purpose (-loss)
  Count duplicated = 0;  // on purpose (-duplicate)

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

/// Whether a datagram may be answered at all, whatever the options. Refused: source port 0, the
/// privileged ports below 1024 (where other services, echo servers among them, live), the
/// server's own port (another instance of us), and sources that cannot be a single sender
/// (unspecified, broadcast, multicast), since a reply there would go to many or bounce for ever.
bool loop_guard_allows(const Source& source, std::uint16_t own_port);

/// The impairments asked for on the command line.
struct Impairments {
  std::chrono::nanoseconds delay{0};
  double loss = 0;       // percent
  double duplicate = 0;  // percent
};

/// One worker's decisions: owns its random numbers; the rate limiter is shared by all workers.
class Policy {
 public:
  /// `limiter` may be null: no rate limit.
  Policy(RateLimiter* limiter, Impairments impairments, std::uint16_t own_port, std::uint64_t seed);

  /// How many copies of a datagram from `source`, received at `now` (nanoseconds of a steady
  /// clock), to send back: 0, 1 or 2. Counts the datagram and the reason for sending none.
  int copies(const Source& source, std::int64_t now, Counters& counters);

  const Impairments& impairments() const { return impairments_; }

 private:
  bool chance(double percent);

  RateLimiter* limiter_;
  Impairments impairments_;
  std::uint16_t own_port_;
  std::uint64_t random_;  // splitmix64 state
};

}  // namespace udprtt::echo
