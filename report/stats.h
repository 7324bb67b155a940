/// Statistics: what the replies of one run of the client tell, computed from compact per-reply
/// records once the run has been read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "line.h"

namespace udprtt::report {

/// The round-trip times the client writes when the true one does not fit: a reply with a zero
/// (or absent) timestamp, and one whose timestamp lies far in the future.
inline constexpr std::int64_t kSaturatedRtt = 9223372036854;
inline constexpr std::int64_t kSaturatedNegativeRtt = -9223372036854;

/// The replies of one run in arrival order, as compact as they can be kept: 24 bytes a reply,
/// so that a month of them stays near 60 MB. The RTTs stand apart, to be ordered in place.
struct Replies {
  struct Reply {
    std::int64_t id;
    ReportTime time;
  };
  std::vector<Reply> replies;
  std::vector<std::int64_t> rtts;  // rtts[i] is the RTT of replies[i], in ms

  void add(std::int64_t id, std::int64_t rtt_ms, ReportTime time) {
    replies.push_back({id, time});
    rtts.push_back(rtt_ms);
  }
  /// Room for `count` replies at once; throws std::bad_alloc like any reserve().
  void reserve(std::size_t count);
};

/// A stretch of ids that never came back, between the two ids that did.
struct LossPeriod {
  std::int64_t first_missing;
  std::int64_t last_missing;
  std::uint64_t count;
  ReportTime after;   // report time of the reply just below the gap
  ReportTime before;  // report time of the reply just above it
};

/// Nearest-rank percentiles and the moments of the RTTs that are true measurements.
struct RttStats {
  std::uint64_t count = 0;
  std::int64_t min = 0, max = 0;
  double mean = 0, stddev = 0;  // population standard deviation
  std::int64_t p50 = 0, p90 = 0, p99 = 0;
};

/// One column of the RTT-over-time chart: the replies whose report time falls in it.
struct Bucket {
  std::int64_t first_second;  // unix seconds, inclusive
  std::int64_t last_second;
  std::uint64_t count;
  std::int64_t min, max;
  double mean;
};

struct ReplyStats {
  std::uint64_t replies = 0;
  std::uint64_t unique_ids = 0;
  std::optional<std::int64_t> lowest_id, highest_id;
  std::uint64_t missing = 0;  // ids between the lowest and the highest that never came back
  double loss_percent = 0;    // of the ids in that range
  std::vector<LossPeriod> loss_periods;
  std::uint64_t duplicates = 0;    // copies beyond the first of an id
  std::uint64_t out_of_order = 0;  // ids whose first copy came after a higher id
  std::optional<RttStats> rtt;     // without the saturated ones
  std::uint64_t negative_rtts = 0;
  std::uint64_t saturated_high = 0;  // kSaturatedRtt: zero or absent timestamp
  std::uint64_t saturated_low = 0;   // kSaturatedNegativeRtt: far-future timestamp
  std::vector<Bucket> chart;         // at most `chart_buckets`, by report time
};

/// Summarises the replies of one run, which it consumes.
ReplyStats summarise(Replies replies, std::size_t chart_buckets = 600);

/// The nearest-rank percentile (0 < percent <= 100) of the values, which it reorders; there must
/// be at least one.
std::int64_t percentile(std::vector<std::int64_t>& values, unsigned percent);

}  // namespace udprtt::report
