/// Policy: what the echo server does with each datagram it receives: the guard on sources
/// (source.h), the loop detector, the budgets (per source, per prefix, for the whole server) and
/// the impairments asked for (impairments.h), counted in Counters (counters.h). The same on every
/// platform; the sockets live behind server.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "counters.h"
#include "impairments.h"
#include "loop_detector.h"
#include "rate_limiter.h"
#include "source.h"

namespace udprtt::echo {

/// Tokens a reply of `size` bytes costs: one for each KiB begun, at least one.
constexpr std::int64_t tokens_for(std::size_t size) {
  return size == 0 ? 1 : static_cast<std::int64_t>((size + 1023) / 1024);
}

/// How many times a source's budget its prefix has, shared by every source in it.
inline constexpr std::uint64_t kPrefixBudgetFactor = 10;
/// How many times a source's budget its flows' lanes (FlowLanes) earn together, besides it: the
/// most a forger can have sent to one address is this many budgets more than a source's.
inline constexpr std::uint64_t kLanesBudgetFactor = 1;

/// The part of the server's budget (1/kServerKeptShare of its burst) kept for flows established
/// in their lanes: whatever else comes, a spray of any rate included, stops short of it, so that
/// it never costs those flows their replies.
inline constexpr std::int64_t kServerKeptShare = 4;

/// One datagram's source as the tables know it: the keyed hashes of its source (an IPv4 address,
/// an IPv6 /64), its prefix (IPv4 /24, IPv6 /48) and its flow (address and port), taken once
/// from the received address and carried to the budgets, the lanes and the loop detector.
struct SourceKey {
  std::uint64_t source = 0;  // 0 (not taken) when there are no budgets
  std::uint64_t prefix = 0;
  std::uint64_t flow = 0;
};

/// What every worker shares: the budgets in tokens a second (a token buys a reply of up to one
/// KiB) for each source (an IPv4 address, an IPv6 /64), with a reserve for each of its quiet
/// flows (FlowLanes), for each prefix (IPv4 /24, IPv6 /48, kPrefixBudgetFactor times a source's)
/// and for the whole server, with a part kept for established flows (kServerKeptShare), and the
/// loop detector. Fixed memory, whatever the number of sources.
class Limits {
 public:
  /// `rate` 0 lifts all three budgets; `server_rate` 0 lifts the server's alone.
  Limits(std::uint64_t rate, std::uint64_t server_rate, RateLimiter::Key key);

  /// The key of `source`, with the hashes these limits need: the flow's always, the source's
  /// and the prefix's when there are budgets.
  SourceKey key_of(const Source& source) const;

  /// Whether a reply of `size` bytes to the source of `key` at `now` fits every budget, and
  /// spends it; otherwise the budget that refuses it.
  std::optional<Drop> spend(const SourceKey& key, std::size_t size, std::int64_t now);

  /// Whether `payload` from the flow of `key` at `now` is the latest round of a loop
  /// (LoopDetector).
  bool looping(const SourceKey& key, std::span<const std::uint8_t> payload, std::int64_t now);

 private:
  // The bytes that name a source in the tables: a family tag (the size of its address, or of
  // its sender group), the bytes given, then the port when `with_port`.
  struct Name {
    std::array<std::uint8_t, 1 + 16 + 2> bytes{};
    std::size_t size = 0;
    operator std::span<const std::uint8_t>() const { return std::span(bytes).first(size); }
  };
  static Name name_of(std::size_t family, std::span<const std::uint8_t> address,
                      std::optional<std::uint16_t> port = std::nullopt);

  RateLimiter::Key key_;
  std::unique_ptr<RateLimiter> source_, prefix_, server_;  // null: no limit
  std::unique_ptr<FlowLanes> lanes_;
  std::int64_t server_kept_ = 0;  // tokens of the server's burst that only established flows spend
  LoopDetector loops_;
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
