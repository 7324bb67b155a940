/// Chart: the columns of the RTT-over-time chart, aligned on the run's own clock, with the
/// percentiles of their RTTs, the short losses spread over them, and their loss tint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "replies.h"

namespace udprtt::report {

/// One column of the RTT-over-time chart: the replies whose report time falls in it, and the
/// ids lost there outside outages.
struct Bucket {
  std::uint64_t replies = 0;   // all of them, measured or not
  std::uint64_t measured = 0;  // those with a true RTT, which the percentiles are of
  std::int64_t p1 = 0, p10 = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
  double lost = 0;  // each short loss spread over the time between the replies around it

  /// The share of the ids sent in this bucket that never came back, outages left out.
  double loss_ratio() const { return lost > 0 ? lost / (lost + static_cast<double>(replies)) : 0; }
};

/// The chart's columns, all of one width and aligned in the run's zone (on the minute, the
/// hour, the day...), over the run's whole span (its first timed line to its last, or the first
/// reply to the last), empty ones included.
struct Chart {
  std::int64_t first_second = 0;  // unix seconds where the first bucket begins
  std::int64_t width = 0;         // seconds a bucket: a divisor of an hour or a multiple of one
  std::vector<Bucket> buckets;
};

/// The narrowest column width that covers local seconds `first` to `last` in at most `most`
/// columns. Each divides an hour or is a whole number of hours, so that hours are made of whole
/// columns or columns of whole hours.
std::int64_t bucket_width(std::int64_t first, std::int64_t last, std::size_t most);

/// The loss tint estimates a rate, so each of its columns holds this many ids at least (ten
/// minutes of probes): then 1% of uniform loss lands in the same class at every scale, and a
/// single lost id never reads as a high rate.
inline constexpr double kTintIds = 600;
/// A column's rate stands against that of the columns around it holding this many ids (six
/// hours of probes), and keeps theirs unless it differs by more than chance.
inline constexpr double kSmoothIds = 6 * 3600;

/// Neighbouring chart columns taken together for the loss tint: buckets [first, end), where
/// they hold ids, and the share of those ids lost outside outages.
struct TintColumn {
  std::size_t first = 0, end = 0;
  double ratio = 0;
};
/// The chart's columns in groups of kTintIds ids or more, in time order; a remainder too small
/// for a group of its own joins the one before it. A run of half as many ids is one column;
/// one of fewer has none.
std::vector<TintColumn> tint_columns(const Chart& chart);

/// One scale of loss classes for every panel of a report: a rate below kLossClassBounds[i]
/// percent is class i, at or above the last bound the last class. The bounds lie a decade apart
/// around the usual rates (1%, 5%), so that steady loss keeps one class rather than flickering
/// across a bound by chance.
inline constexpr double kLossClassBounds[] = {0.3, 3, 15};
inline constexpr std::size_t kLossClassCount = std::size(kLossClassBounds) + 1;
/// The class of a share of lost ids (0 to 1), or kLossClassCount when nothing was lost.
std::size_t loss_class(double ratio);

/// The columns of a run's chart, unless asked otherwise.
inline constexpr std::size_t kChartBuckets = 600;

/// Columns of one width (bucket_width) aligned on the clock of a zone `offset_seconds` east of
/// UTC, that cover unix seconds `first` to `last` in at most `most` (at least 1).
struct Columns {
  std::int64_t first_second = 0;  // unix seconds where the first column begins
  std::int64_t width = 0;
  std::size_t count = 0;
};
Columns aligned_columns(std::int64_t first, std::int64_t last, std::int64_t offset_seconds,
                        std::size_t most);

/// The median RTT of one clock minute of a run, in the run's zone, as the chart leaves it.
struct Minute {
  std::int64_t first_second;  // unix seconds
  std::uint64_t measured;
  std::int64_t median;
  std::size_t first_rtt;  // its RTTs lie side by side from here, while the chart is drawn
};
/// Called once the minutes are known, while each minute's RTTs still lie together in `rtts`.
using MinutesDone =
    std::function<void(const std::vector<Minute>& minutes, std::span<const std::int64_t> rtts)>;

/// The chart of a run's replies in at most `most` columns (none: no chart), over `span` (unix
/// seconds of its first and last timed lines) when known, with the percentiles of each column.
/// The replies and RTTs are put in order of report time, the saturated RTTs last, so that each
/// column's and each minute's RTTs lie side by side and are ordered in place. The medians of
/// the clock minutes go to `minutes` (runs of up to 400 days), and `done` is told of them.
Chart chart_of(Replies& run, std::size_t most,
               std::optional<std::pair<std::int64_t, std::int64_t>> span,
               std::vector<Minute>& minutes, const MinutesDone& done);

/// Spreads each short loss over the time between the replies around it (one id a second after
/// the first of them), in the columns it covers.
void spread_losses(Chart& chart, const std::vector<LossPeriod>& periods);

}  // namespace udprtt::report
