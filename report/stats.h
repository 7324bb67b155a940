/// Statistics: what the replies of one run of the client tell, computed from compact per-reply
/// records once the run has been read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jitter.h"
#include "line.h"

namespace udprtt::report {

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

/// A loss period of this many ids or more is an outage: the client sends one id a second, so it
/// stands for ten seconds or more without a reply. Shorter ones are "short losses".
inline constexpr std::uint64_t kOutageIds = 10;

/// One column of the RTT-over-time chart: the replies whose report time falls in it, and the
/// ids lost there outside outages.
struct Bucket {
  std::uint64_t replies = 0;   // all of them, measured or not
  std::uint64_t measured = 0;  // those with a true RTT, which the percentiles are of
  std::int64_t p1 = 0, p10 = 0, p50 = 0, p90 = 0, p99 = 0;
  double lost = 0;  // each short loss spread over the time between the replies around it

  /// The share of the ids sent in this bucket that never came back, outages left out.
  double loss_ratio() const { return lost > 0 ? lost / (lost + static_cast<double>(replies)) : 0; }
};

/// The chart's columns, all of one width and aligned in the run's zone (on the minute, the
/// hour, the day...), from the first reply to the last, empty ones included.
struct Chart {
  std::int64_t first_second = 0;  // unix seconds where the first bucket begins
  std::int64_t width = 0;         // seconds a bucket: a divisor of an hour or a multiple of one
  std::vector<Bucket> buckets;
};

/// Hours (clock hours in the run's zone) whose median RTT stood apart from the run's median:
/// each by more than a fifth of it and by 2 ms at least, all on the same side, for
/// kShiftHours or more in a row. An hour needs kLeastInHour measured RTTs to count; one with
/// fewer breaks the row.
inline constexpr std::int64_t kShiftHours = 3;
inline constexpr std::uint64_t kLeastInHour = 10;
struct LevelShift {
  ReportTime from;      // the start of its first hour
  std::int64_t hours;   // how many in a row
  std::int64_t median;  // the median of their hourly medians, ms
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
};

/// The columns of a run's chart, unless asked otherwise.
inline constexpr std::size_t kChartBuckets = 600;

/// Summarises the replies of one run, which it consumes. Hourly medians (for level shifts) are
/// kept for runs of up to 400 days.
ReplyStats summarise(Replies replies, std::size_t chart_buckets = kChartBuckets);

/// The nearest-rank percentile (0 < percent <= 100) of the values, which it reorders; there must
/// be at least one.
std::int64_t percentile(std::vector<std::int64_t>& values, unsigned percent);

}  // namespace udprtt::report
