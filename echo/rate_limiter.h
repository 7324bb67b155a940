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

  /// The same, for a source named by `hash`: siphash13 of its bytes under this limiter's key,
  /// for a caller that needs that hash for more than this. `kept` tokens of the burst are left
  /// unspent, a reserve that only the callers
  /// passing 0 draw on.
  bool allow_hashed(std::uint64_t hash, std::int64_t cost, std::int64_t now, std::int64_t kept = 0);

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

/// FlowLanes: a small reserve for a few flows (an address and port) of each source, that a flood
/// from the same source on other ports cannot spend: otherwise whoever forges a client's address
/// spends its budget and fakes an outage for it. Each source has kLanes lanes; a flow is hashed
/// to one and owns it while it keeps sending, and another flow that lands on an owned lane draws
/// nothing from it. A lane earns 1/kLanes of the source's budget, so that the lanes of a source
/// together never earn more than the source's budget; it starts empty, and a flow that asks more
/// of it than it holds finds it empty again, so that only a flow that stays within its lane's
/// rate (several datagrams a second by default) ever draws on it.
///
/// A lane is earned, not taken: a flow's first datagram only marks it as a candidate, and the
/// flow owns the lane when it comes back at least kEarnMs later (within kHoldMs), its lane then
/// holding what it earned since that first datagram. A one-datagram flow never owns a lane, so
/// that a spray of them from random sources cannot fill the table. A candidate yields at once to
/// a flow of another source (that is a collision in the table, which is where a random spray
/// lands), but to another flow of its own source (the forger of its address, on fresh ports)
/// only once kHoldMs old.
///
/// A flow established in its lane (it has drawn on it kEstablishedDraws times and still keeps to
/// its pace) is told apart from one that has just earned it, so that the server's budget can keep
/// a part for established flows that a spray of flows which come back once or twice cannot
/// spend. A flow that asks more than its lane holds, or a candidate back before kEarnMs, is
/// faster than a lane serves: its place goes to the next flow that comes, even of its own
/// source, so that a forger flooding from a client's address on a few ports cannot keep the
/// client's lane from it.
///
/// A fixed table of one word per slot, shared by the workers and updated by compare-and-swap; a
/// source's lanes lie side by side at its keyed hash. Lanes of two sources that meet in a slot
/// have one owner, and the other flow goes without a reserve, which errs on answering less.
class FlowLanes {
 public:
  static constexpr std::uint64_t kLanes = 16;
  /// A lane its owner has left quiet this long goes to the next flow that earns it; a candidate
  /// not seen again within it is forgotten.
  static constexpr std::int64_t kHoldMs = 10'000;
  /// How long after its first datagram a flow must come back to own its lane.
  static constexpr std::int64_t kEarnMs = 200;
  /// How long a lane its owner has drawn on only once (to earn it) is held past being full again.
  static constexpr std::int64_t kFreshHoldMs = 2'000;
  /// How many replies a flow has drawn from its lane before it counts as established there.
  static constexpr std::uint64_t kEstablishedDraws = 2;

  /// What a flow's lane gave a reply: nothing, its cost from a lane the flow has just earned or
  /// begun to draw on, or its cost from a lane the flow is established in.
  enum class Draw { none, fresh, established };

  /// `per_second`: the source's budget, at least 1. `slots` is rounded up to a power of two.
  explicit FlowLanes(std::uint64_t per_second, std::size_t slots = 1 << 17);

  /// Whether a reply costing `cost` tokens to the flow named by `flow_hash` (a keyed hash of its
  /// address and port), of the source named by `source_hash`, at `now` (nanoseconds of a steady
  /// clock) may be sent from the flow's lane; when it may, the tokens are spent. Safe to call from
  /// many threads at once.
  Draw draw(std::uint64_t source_hash, std::uint64_t flow_hash, std::int64_t cost,
            std::int64_t now);
  bool allow(std::uint64_t source_hash, std::uint64_t flow_hash, std::int64_t cost,
             std::int64_t now) {
    return draw(source_hash, flow_hash, cost, now) != Draw::none;
  }

  /// The tokens a lane holds when full: one second's worth, at least two.
  std::int64_t burst() const { return window_ms_ / interval_ms_; }

 private:
  std::int64_t interval_ms_;  // milliseconds that earn a lane one token
  std::int64_t window_ms_;
  std::size_t mask_;
  // Each slot: whether the lane is owned or only a candidate's (1 bit), whether its flow is
  // faster than the lane (1 bit), how many replies its owner has drawn (2 bits, saturating), the
  // flow's tag (20 bits: 11 of its source's hash, 9 of its own; 0 for none) and, in milliseconds
  // (40 bits, wrapping), the time at which an owned lane would be full again, or when a
  // candidate was first seen.
  std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;
};

/// SipHash-1-3 of `data` under `key`: a keyed hash whose collisions cannot be aimed at without
/// the key; the variant with fewer rounds, made for hash tables, as every datagram takes a few.
std::uint64_t siphash13(RateLimiter::Key key, std::span<const std::uint8_t> data);

/// The same of the eight bytes of `first` (least significant first) followed by `data`, without
/// copying them together.
std::uint64_t siphash13(RateLimiter::Key key, std::uint64_t first,
                        std::span<const std::uint8_t> data);

/// SipHash-2-4, the reference's variant, on the same code: what proves it against the
/// reference's vectors.
std::uint64_t siphash24(RateLimiter::Key key, std::span<const std::uint8_t> data);

}  // namespace udprtt::echo
