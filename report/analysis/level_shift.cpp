#include "level_shift.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>

#include "calendar.h"
#include "percentiles.h"

namespace udprtt::report {

namespace {

using calendar::kHour;
using calendar::kMinute;

// The median of a sliding window of values, in logarithmic time a step: the level of the last
// day's minutes is asked for at every minute of a month.
class SlidingMedian {
 public:
  explicit SlidingMedian(std::size_t most) : most_(most) {}
  bool empty() const { return order_.empty(); }
  void push(std::int64_t value) {
    order_.push_back(value);
    if (!low_.empty() && value > *low_.rbegin()) {
      high_.insert(value);
    } else {
      low_.insert(value);
    }
    if (order_.size() > most_) {
      const std::int64_t oldest = order_.front();
      order_.pop_front();
      if (auto at = high_.find(oldest); at != high_.end() && oldest > *low_.rbegin()) {
        high_.erase(at);
      } else {
        low_.erase(low_.find(oldest));
      }
    }
    balance();
  }
  // The nearest-rank median: the lower of the two middle values.
  std::int64_t median() const { return *low_.rbegin(); }

 private:
  void balance() {
    while (low_.size() > high_.size() + 1) {
      high_.insert(*low_.rbegin());
      low_.erase(std::prev(low_.end()));
    }
    while (high_.size() > low_.size()) {
      low_.insert(*high_.begin());
      high_.erase(high_.begin());
    }
  }
  std::size_t most_;
  std::deque<std::int64_t> order_;
  std::multiset<std::int64_t> low_, high_;  // the lower half (the median its highest), the upper
};

}  // namespace

Levels level_shifts(const std::vector<Minute>& minutes, std::span<const std::int64_t> rtts,
                    std::int64_t offset_minutes) {
  Levels levels;
  std::vector<LevelShift>& out = levels.shifts;
  std::vector<std::int64_t>& level_at = levels.at;
  level_at.assign(minutes.size(), 0);
  SlidingMedian recent(static_cast<std::size_t>(kLevelHours * 60));  // the minutes at the level
  auto counts = [](const Minute& minute) { return minute.measured >= kLeastInMinute; };
  auto side = [&](const Minute& minute) {
    const double base = static_cast<double>(recent.median());
    const double moved = static_cast<double>(minute.median) - base;
    if (std::abs(moved) * 3 <= std::abs(base) ||
        std::abs(moved) < static_cast<double>(kLeastShiftMs))
      return 0;
    return moved > 0 ? 1 : -1;
  };
  // The level starts as the median of the first few minutes, so that one odd minute at the
  // start does not make the whole run a change.
  {
    std::vector<std::int64_t> first;
    for (std::size_t k = 0; k < minutes.size() && first.size() < kChangeMinutes; ++k) {
      if (counts(minutes[k])) first.push_back(minutes[k].median);
    }
    if (first.empty()) return levels;
    recent.push(median_of(first));
  }
  // The median of all the RTTs of some minutes, as read, rather than a median of medians.
  auto pooled_median = [&](const std::vector<std::size_t>& which) {
    std::vector<std::int64_t> values;
    for (std::size_t j : which) {
      const auto from = rtts.begin() + static_cast<std::ptrdiff_t>(minutes[j].first_rtt);
      values.insert(values.end(), from, from + static_cast<std::ptrdiff_t>(minutes[j].measured));
    }
    return median_of(std::move(values));
  };
  bool seeded = true;  // the seed gives way to the first minute at the level
  for (std::size_t k = 0; k < minutes.size();) {
    level_at[k] = recent.median();
    if (!counts(minutes[k])) {
      ++k;
      continue;
    }
    const int this_side = side(minutes[k]);
    const std::int64_t before = recent.median();
    if (this_side == 0) {
      if (seeded) recent = SlidingMedian(static_cast<std::size_t>(kLevelHours * 60));
      seeded = false;
      recent.push(minutes[k].median);
      ++k;
      continue;
    }
    // The row of minutes on this side, through returns shorter than a change: it ends where
    // kChangeMinutes minutes in a row are back (or beyond), or with the run.
    std::vector<std::size_t> within;  // the minutes on this side
    std::size_t last = k, end = k, back = 0;
    for (; end < minutes.size() && back < kChangeMinutes; ++end) {
      if (!counts(minutes[end])) continue;
      if (side(minutes[end]) != this_side) {
        ++back;
        continue;
      }
      back = 0;
      within.push_back(end);
      last = end;
    }
    if (within.size() < kChangeMinutes) {
      ++k;  // too short for a change: passed over, and not taken into the level
      continue;
    }
    std::vector<std::size_t> after;
    for (std::size_t j = last + 1; j < minutes.size() && after.size() < kAfterMinutes; ++j) {
      if (counts(minutes[j])) after.push_back(j);
    }
    const std::int64_t median = pooled_median(within);
    const std::int64_t seconds = static_cast<std::int64_t>(last - k + 1) * kMinute;
    for (std::size_t j = k; j <= last; ++j) level_at[j] = before;
    // A short rise far above the level that comes back is an episode, told as one.
    const bool episode = !after.empty() && seconds < kShiftHours * kHour && median > 2 * before &&
                         median > before + kEpisodeMs;
    if (!episode) {
      out.push_back({{.unix_seconds = minutes[k].first_second, .offset_minutes = offset_minutes},
                     seconds,
                     median,
                     before,
                     after.empty() ? std::nullopt : std::optional(pooled_median(after))});
    }
    k = last + 1;
  }
  return levels;
}

std::vector<Episode> episodes(const Chart& chart, const std::vector<Minute>& minutes,
                              const std::vector<std::int64_t>& level_at,
                              const std::vector<LevelShift>& shifts, std::int64_t offset_minutes) {
  std::vector<Episode> out;
  if (chart.width > kHour || minutes.empty()) return out;
  auto minute_of = [&](std::int64_t second) -> std::optional<std::size_t> {
    const auto at =
        std::upper_bound(minutes.begin(), minutes.end(), second,
                         [](std::int64_t s, const Minute& m) { return s < m.first_second; });
    if (at == minutes.begin()) return std::nullopt;
    return static_cast<std::size_t>(at - minutes.begin() - 1);
  };
  // The minute a change begins in is partly the change: it is timed to the minute after.
  auto within_a_change = [&](std::int64_t second) {
    return std::any_of(shifts.begin(), shifts.end(), [&](const LevelShift& shift) {
      return (shift.seconds >= kShiftHours * kHour || !shift.after) &&
             second >= shift.from.unix_seconds - kMinute &&
             second < shift.from.unix_seconds + shift.seconds;
    });
  };
  auto far_above = [&](std::size_t i) {
    const Bucket& bucket = chart.buckets[i];
    if (bucket.measured == 0) return false;
    const std::int64_t start = chart.first_second + static_cast<std::int64_t>(i) * chart.width;
    const auto minute = minute_of(start);
    if (!minute || within_a_change(start)) return false;
    const std::int64_t level = level_at[*minute];
    return bucket.p50 > 2 * level && bucket.p50 > level + kEpisodeMs;
  };
  for (std::size_t i = 0; i < chart.buckets.size();) {
    if (!far_above(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    std::int64_t peak = 0;
    for (; end < chart.buckets.size() && far_above(end); ++end) {
      peak = std::max(peak, chart.buckets[end].max);
    }
    out.push_back({{.unix_seconds = chart.first_second + static_cast<std::int64_t>(i) * chart.width,
                    .offset_minutes = offset_minutes},
                   static_cast<std::int64_t>(end - i) * chart.width,
                   peak});
    i = end;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Episode& a, const Episode& b) { return a.seconds > b.seconds; });
  return out;
}

}  // namespace udprtt::report
