/// Statistics: what the replies of one run of the client tell, computed from compact per-reply
/// records once the run has been read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "chart.h"
#include "jitter.h"
#include "level_shift.h"
#include "line.h"
#include "percentiles.h"
#include "replies.h"

namespace udprtt::report {

/// Nearest-rank percentiles and the moments of the RTTs that are true measurements.
struct RttStats {
  std::uint64_t count = 0;
  std::int64_t min = 0, max = 0;
  double mean = 0, stddev = 0;  // population standard deviation
  std::int64_t p50 = 0, p90 = 0, p99 = 0;
  ReportTime max_at{};  // the first reply that took `max`
};

/// The zone's offset from a time on, as the replies carry it: a run over a change to summer
/// time has two. At most kZonesKept are kept, the first ones.
struct ZoneChange {
  std::int64_t from;  // unix seconds
  std::int64_t offset_minutes;
};
inline constexpr std::size_t kZonesKept = 16;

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
  // The pairs jitter.h defines; none without one.
  std::optional<JitterStats> jitter;
  std::uint64_t negative_rtts = 0;
  std::uint64_t saturated_high = 0;  // kSaturatedRtt: zero or absent timestamp
  std::uint64_t saturated_low = 0;   // kSaturatedNegativeRtt: far-future timestamp
  std::vector<std::size_t> outages;  // loss_periods of kOutageIds or more, longest first
  struct {
    std::uint64_t periods = 0, ids = 0, single = 0;
  } short_losses;                        // the other loss periods
  Chart chart;                           // at most `chart_buckets` columns
  std::vector<LevelShift> level_shifts;  // in time order
  std::vector<Episode> episodes;         // longest first
  std::vector<ZoneChange> zones;         // in time order, the first at the first reply
};

/// Summarises the replies of one run, which it consumes. The medians of minutes (for level
/// shifts) are kept for runs of up to 400 days.
/// `span`, the unix seconds of the run's first and last timed lines when known, widens the
/// chart to cover them.
ReplyStats summarise(Replies replies, std::size_t chart_buckets = kChartBuckets,
                     std::optional<std::pair<std::int64_t, std::int64_t>> span = {});

}  // namespace udprtt::report
