/// Jitter: how much the round-trip time varies from one reply to the next, the one definition
/// that the whole-log report and the live metrics share. The pairs are consecutive replies in
/// the order the log has them, counting only the first copy of each id and only true
/// measurements (a saturated RTT is skipped, and the chain goes on past it): a gap in the ids
/// or an id that arrives late does not break the chain. For each pair, D = RTT(n) - RTT(previous);
/// its absolute value is the pair's IPDV (RFC 3393), and the smoothed jitter is RFC 3550's
/// J += (|D| - J) / 16, from J = 0 before the first pair.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace udprtt::report {

/// Tells the first copy of an id from the copies after it, in fixed memory, as replies arrive: a
/// window of the ids up to kWindow below the highest remembers which came back. An id below the
/// lowest is always a first copy; one further below the highest than the window, yet above the
/// lowest, is taken for a copy.
class FirstCopies {
 public:
  static constexpr std::int64_t kWindow = 1 << 16;
  /// The gaps kept as ranges at most; past them the window is a bitset of kWindow bits.
  static constexpr std::size_t kMostGaps = 64;
  enum class Copy { first_highest, first_late, again };

  Copy add(std::int64_t id);
  const std::optional<std::int64_t>& lowest() const { return lowest_; }
  const std::optional<std::int64_t>& highest() const { return highest_; }

 private:
  bool in_window(std::int64_t id) const;
  bool came_back(std::int64_t id) const;  // within the window
  void mark(std::int64_t id);             // within a gap: come back now
  void drop_gaps_below_window();
  void to_bitset();

  std::optional<std::int64_t> lowest_, highest_;
  // The ids from the lowest to the highest that have not come back, as ranges [first, last],
  // ascending: a run loses few, so that a follower of ten thousand logs keeps a few bytes for
  // each rather than the whole window. Ranges wholly below the window are let go.
  std::vector<std::pair<std::int64_t, std::int64_t>> gaps_;
  // Once the gaps are too many: bit id % kWindow, whether id, within the window, came back.
  std::unique_ptr<std::bitset<kWindow>> window_;
};

class Jitter {
 public:
  /// One reply, in log order; `first_copy` is false for a copy of an id already seen. Gives the
  /// pair's IPDV in ms when the reply closes a pair.
  std::optional<std::int64_t> reply(std::int64_t rtt_ms, bool first_copy);

  std::uint64_t pairs() const { return pairs_; }
  /// RFC 3550's J, in ms; 0 before the first pair.
  double smoothed_ms() const { return smoothed_; }

 private:
  std::optional<std::int64_t> previous_;
  std::uint64_t pairs_ = 0;
  double smoothed_ = 0;
};

/// The jitter of a whole run: RFC 3550's J after its last pair, and the IPDVs' distribution
/// (nearest-rank percentiles, as the RTT's).
struct JitterStats {
  std::uint64_t pairs = 0;
  double smoothed_ms = 0;
  double ipdv_mean_ms = 0;
  std::int64_t ipdv_p50 = 0, ipdv_p95 = 0, ipdv_max = 0;
};

/// Gathers a run's replies in log order into JitterStats, keeping each different IPDV once.
class JitterTally {
 public:
  void reply(std::int64_t id, std::int64_t rtt_ms);
  /// Nothing when no pair was found.
  std::optional<JitterStats> stats() const;

 private:
  FirstCopies copies_;
  Jitter jitter_;
  std::map<std::int64_t, std::uint64_t> ipdvs_;  // IPDV in ms -> how many pairs
  double sum_ = 0;
};

}  // namespace udprtt::report
