/// RateLimiter: at most so many tokens a second spent by each source (or prefix, or the whole
/// server), with a burst allowance of one second's worth. A fixed table of token buckets, shared
/// by every worker thread, that never grows:
/// sources are spread over its slots by a hash with a random per-process key, so that nobody can
/// choose which sources share a slot; those that do share one allowance, which errs on the side
/// of answering less.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace udprtt::echo {

class RateLimiter {
 public:
  using Key = std::array<std::uint64_t, 2>;

  /// `per_second` must be at least 1. `slots` is rounded up to a power of two.
  RateLimiter(std::uint64_t per_second, Key key, std::size_t slots = 1 << 16);

  /// Whether a reply costing `cost` tokens to `source` (the bytes that name it) at `now`
  /// (nanoseconds of a steady clock) may be sent; when it may, the tokens are spent. A cost above
  /// the burst is never allowed. Safe to call from many threads at once.
  bool allow(std::span<const std::uint8_t> source, std::int64_t cost, std::int64_t now);

  /// How many tokens a source that has been quiet may spend at once: one second's worth.
  std::int64_t burst() const { return burst_; }

  /// A key nobody outside this process can know.
  static Key random_key();

 private:
  // Each slot holds the time at which its bucket would be full again (the "theoretical arrival
  // time" of a cell-rate algorithm): one word, so that a compare-and-swap updates it whole.
  std::int64_t interval_;  // nanoseconds that earn one token
  std::int64_t burst_;
  std::int64_t window_;  // how far that time may run ahead of now, after a reply
  Key key_;
  std::size_t mask_;
  std::unique_ptr<std::atomic<std::int64_t>[]> slots_;
};

/// SipHash-2-4 of `data` under `key`: a keyed hash whose collisions cannot be aimed at without
/// the key.
std::uint64_t siphash24(RateLimiter::Key key, std::span<const std::uint8_t> data);

}  // namespace udprtt::echo
