#include "stats.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <span>

#include "calendar.h"
#include "memory.h"

namespace udprtt::report {

namespace {

bool saturated(std::int64_t rtt) {
  return rtt == kSaturatedRtt || rtt == kSaturatedNegativeRtt;
}

using Reply = Replies::Reply;

// Min, max, mean and deviation in one pass (Welford), so that no sum can overflow. The RTTs
// must all be true measurements, and there must be one at least.
RttStats moments(std::span<const std::int64_t> rtts) {
  RttStats stats;
  stats.min = rtts.front();
  stats.max = rtts.front();
  double mean = 0, squares = 0;
  std::uint64_t n = 0;
  for (std::int64_t rtt : rtts) {
    stats.min = std::min(stats.min, rtt);
    stats.max = std::max(stats.max, rtt);
    ++n;
    const double delta = static_cast<double>(rtt) - mean;
    mean += delta / static_cast<double>(n);
    squares += delta * (static_cast<double>(rtt) - mean);
  }
  stats.count = n;
  stats.mean = mean;
  stats.stddev = std::sqrt(squares / static_cast<double>(n));
  return stats;
}

// Puts the nearest-rank percentile of `values` in its place and gives its index. Everything
// before `from` must already be no greater than everything after it.
std::size_t nth(std::span<std::int64_t> values, std::size_t from, unsigned percent) {
  const std::uint64_t n = values.size();
  const std::uint64_t rank = (n * percent + 99) / 100;  // ceil(n * percent / 100), at least 1
  const std::size_t at = rank - 1;
  std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(std::min(from, at)),
                   values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return at;
}

// The nearest-rank percentiles (ascending) of `values`, which it may reorder, into `into`. The
// RTTs of one column mostly lie within a few hundred ms: then one counting pass finds them all,
// in `counts` (at most 256 KiB); otherwise nth_element puts each in its place.
void percentiles_of(std::span<std::int64_t> values, std::span<const unsigned> percents,
                    std::span<std::int64_t* const> into, std::vector<std::uint32_t>& counts) {
  const std::uint64_t n = values.size();
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const auto lowest = static_cast<std::uint64_t>(*low);
  const std::uint64_t range = static_cast<std::uint64_t>(*high) - lowest;  // never overflows
  if (range < std::min<std::uint64_t>(4 * n + 1024, 1 << 16) && n < UINT32_MAX) {
    counts.assign(range + 1, 0);
    for (std::int64_t value : values) ++counts[static_cast<std::uint64_t>(value) - lowest];
    std::uint64_t seen = 0;
    std::size_t k = 0;
    for (std::uint64_t i = 0; i <= range && k < percents.size(); ++i) {
      seen += counts[i];
      while (k < percents.size() && seen >= (n * percents[k] + 99) / 100) {
        *into[k++] = static_cast<std::int64_t>(lowest + i);
      }
    }
    return;
  }
  // Each percentile's element splits the rest, so the next search covers only what lies above.
  std::size_t at = 0;
  for (std::size_t k = 0; k < percents.size(); ++k) {
    at = nth(values, at, percents[k]);
    *into[k] = values[at];
  }
}

using calendar::floor_div;
using calendar::kDay;
using calendar::kHour;
using calendar::kMinute;
constexpr std::int64_t kMostMinutes = 400 * 24 * 60;

// Orders the replies, with their RTTs, by `key` (a number below `keys`) in place and in linear
// time: each reply is swapped straight into its key's region. Gives where each key's replies
// begin, and the end (keys + 1 entries). Replies already in order are not moved.
template <typename Key>
std::vector<std::size_t> order_by(Replies& run, std::size_t keys, Key key) {
  std::vector<std::size_t> begin(keys + 1, 0);
  for (std::size_t i = 0; i < run.replies.size(); ++i) ++begin[key(i) + 1];
  for (std::size_t k = 0; k < keys; ++k) begin[k + 1] += begin[k];
  std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
  for (std::size_t k = 0; k < keys; ++k) {
    while (next[k] < begin[k + 1]) {
      const std::size_t i = next[k];
      const std::size_t to = key(i);
      if (to == k) {
        ++next[k];
        continue;
      }
      std::swap(run.replies[i], run.replies[next[to]]);
      std::swap(run.rtts[i], run.rtts[next[to]]);
      ++next[to];
    }
  }
  return begin;
}

struct Minute {
  std::int64_t first_second;
  std::uint64_t measured;
  std::int64_t median;
  std::size_t first_rtt;  // its RTTs lie side by side from here, while the chart is drawn
};

// The changes of level and the level in force at each minute (see level_shifts).
struct Levels {
  std::vector<LevelShift> shifts;
  std::vector<std::int64_t> at;
};
Levels level_shifts(const std::vector<Minute>& minutes, std::span<const std::int64_t> rtts,
                    std::int64_t offset_minutes);

// The chart's buckets with the percentiles of their RTTs, and the medians of the clock minutes.
// Replies and RTTs are put in order of report time, the saturated RTTs last, so that each
// bucket's and each minute's RTTs lie side by side and are ordered in place.
Chart chart(Replies& run, std::size_t most, std::vector<Minute>& minutes, Levels& levels,
            std::optional<std::pair<std::int64_t, std::int64_t>> span) {
  const std::vector<Reply>& replies = run.replies;
  Chart out;
  if (replies.empty() || most == 0) return out;
  const std::int64_t offset = replies.front().time.offset_minutes * 60;
  std::int64_t first = replies.front().time.unix_seconds, last = first;
  for (const Reply& reply : replies) {
    first = std::min<std::int64_t>(first, reply.time.unix_seconds);
    last = std::max<std::int64_t>(last, reply.time.unix_seconds);
  }
  if (span) {
    first = std::min(first, span->first);
    last = std::max(last, span->second);
  }
  first += offset;
  last += offset;
  const std::int64_t width = bucket_width(first, last, most);
  const std::int64_t first_bucket = floor_div(first, width);
  out.first_second = first_bucket * width - offset;
  out.width = width;
  out.buckets.resize(static_cast<std::size_t>(floor_div(last, width) - first_bucket + 1));

  // Slots: the buckets, or the minutes when buckets are longer and the run not too long for it.
  const bool by_minute =
      width <= kMinute || floor_div(last, kMinute) - floor_div(first, kMinute) < kMostMinutes;
  const std::int64_t slot = by_minute ? std::min(width, kMinute) : width;
  const std::int64_t first_slot = floor_div(first, slot);
  const auto slots = static_cast<std::size_t>(floor_div(last, slot) - first_slot + 1);
  auto slot_of = [&](std::size_t i) {
    return static_cast<std::size_t>(floor_div(replies[i].time.unix_seconds + offset, slot) -
                                    first_slot);
  };
  const std::vector<std::size_t> begin = order_by(
      run, slots + 1, [&](std::size_t i) { return saturated(run.rtts[i]) ? slots : slot_of(i); });
  for (std::size_t i = begin[slots]; i < replies.size(); ++i) {
    ++out.buckets[static_cast<std::size_t>(floor_div(replies[i].time.unix_seconds + offset, width) -
                                           first_bucket)]
          .replies;
  }

  // Consecutive slots that fall in one bucket (or hour) hold its RTTs.
  std::span<std::int64_t> rtts(run.rtts);
  auto each = [&](std::int64_t group_width, auto visit) {
    for (std::size_t k = 0; k < slots;) {
      const std::int64_t group =
          floor_div((first_slot + static_cast<std::int64_t>(k)) * slot, group_width);
      std::size_t end = k + 1;
      while (end < slots &&
             floor_div((first_slot + static_cast<std::int64_t>(end)) * slot, group_width) == group)
        ++end;
      visit(group, rtts.subspan(begin[k], begin[end] - begin[k]));
      k = end;
    }
  };
  std::vector<std::uint32_t> counts;
  auto percentiles = [&](std::int64_t group, std::span<std::int64_t> values) {
    Bucket& bucket = out.buckets[static_cast<std::size_t>(group - first_bucket)];
    bucket.replies += values.size();
    bucket.measured = values.size();
    if (values.empty()) return;
    static constexpr unsigned kPercents[] = {1, 10, 50, 90, 99, 100};
    std::int64_t* const into[] = {&bucket.p1,  &bucket.p10, &bucket.p50,
                                  &bucket.p90, &bucket.p99, &bucket.max};
    percentiles_of(values, kPercents, into, counts);
  };
  auto median = [&](std::int64_t group, std::span<std::int64_t> values) {
    Minute minute{group * kMinute - offset, values.size(), 0,
                  static_cast<std::size_t>(values.data() - rtts.data())};
    static constexpr unsigned kMedian[] = {50};
    std::int64_t* const into[] = {&minute.median};
    if (!values.empty()) percentiles_of(values, kMedian, into, counts);
    minutes.push_back(minute);
  };
  // The finer groups first: ordering the values of a coarser one mixes those of its parts.
  // The changes of level are found while each minute's RTTs still lie together: pooled, they
  // give a change's median and the level after it.
  const auto offset_minutes = replies.front().time.offset_minutes;
  if (by_minute && width > kMinute) {
    each(kMinute, median);
    levels = level_shifts(minutes, rtts, offset_minutes);
  }
  each(width, percentiles);
  if (by_minute && width <= kMinute) {
    each(kMinute, median);
    levels = level_shifts(minutes, rtts, offset_minutes);
  }
  return out;
}

// Spreads each short loss over the time between the replies around it (one id a second after
// the first of them), in the buckets it covers.
void spread_losses(Chart& chart, const std::vector<LossPeriod>& periods) {
  const std::size_t n = chart.buckets.size();
  if (n == 0) return;
  auto position = [&](double second) {
    const double at =
        (second - static_cast<double>(chart.first_second)) / static_cast<double>(chart.width);
    return std::clamp(at, 0.0, static_cast<double>(n) - 1e-9);
  };
  std::vector<double> steps(n + 1, 0);  // lost ids a whole bucket, as changes from the one before
  for (const LossPeriod& period : periods) {
    if (period.count >= kOutageIds) continue;
    const std::int64_t after = period.after.unix_seconds, before = period.before.unix_seconds;
    const std::int64_t low = std::min(after, before), high = std::max(after, before);
    const double count = static_cast<double>(period.count);
    const double from = position(static_cast<double>(high - low >= 2 ? low + 1 : low));
    const double to = position(static_cast<double>(high - low >= 2 ? high : low));
    const auto first = static_cast<std::size_t>(from), last = static_cast<std::size_t>(to);
    if (first == last) {
      chart.buckets[first].lost += count;
      continue;
    }
    const double density = count / (to - from);
    chart.buckets[first].lost += density * (static_cast<double>(first + 1) - from);
    chart.buckets[last].lost += density * (to - static_cast<double>(last));
    steps[first + 1] += density;
    steps[last] -= density;
  }
  double whole = 0;
  for (std::size_t i = 0; i < n; ++i) {
    whole += steps[i];
    chart.buckets[i].lost += whole;
  }
}

std::int64_t median_of(std::vector<std::int64_t> values) {
  return values[nth(values, 0, 50)];
}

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

// The changes of level in the minutes' medians (see LevelShift), and the level in force at each
// minute: the normal one before a change, which episodes are measured against.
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

// Rows of chart columns far above the level of their minutes (see Episode), longest first.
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

}  // namespace

void Replies::reserve(std::size_t count) {
  replies.reserve(count);
  rtts.reserve(count);
  prefer_huge_pages(replies.data(), replies.capacity() * sizeof(Reply));
  prefer_huge_pages(rtts.data(), rtts.capacity() * sizeof(std::int64_t));
}

std::int64_t bucket_width(std::int64_t first, std::int64_t last, std::size_t most) {
  static constexpr std::int64_t kWidths[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                             600, 900, 1800, 3600, 7200, 10800, 21600, 43200, kDay};
  auto count = [&](std::int64_t width) {
    return static_cast<std::uint64_t>(floor_div(last, width) - floor_div(first, width) + 1);
  };
  for (std::int64_t width : kWidths) {
    if (count(width) <= most) return width;
  }
  std::int64_t days = (last - first) / kDay / static_cast<std::int64_t>(most) + 1;
  while (count(days * kDay) > most) ++days;
  return days * kDay;
}

std::int64_t percentile(std::vector<std::int64_t>& values, unsigned percent) {
  return values[nth(values, 0, percent)];
}

std::vector<TintColumn> tint_columns(const Chart& chart) {
  std::vector<TintColumn> out;
  const std::vector<Bucket>& buckets = chart.buckets;
  auto ids = [&](std::size_t i) {
    return buckets[i].lost + static_cast<double>(buckets[i].replies);
  };
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<double> column_ids;
  double held = 0, lost = 0;
  std::size_t first = kNone, last = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (ids(i) <= 0) continue;
    if (first == kNone) first = i;
    last = i;
    held += ids(i);
    lost += buckets[i].lost;
    if (held >= kTintIds) {
      out.push_back({first, last + 1, lost / held});
      column_ids.push_back(held);
      held = lost = 0;
      first = kNone;
    }
  }
  if (first != kNone && !out.empty()) {
    // Too few ids for a column of their own: they join the one before.
    TintColumn& before = out.back();
    before.ratio = (before.ratio * column_ids.back() + lost) / (column_ids.back() + held);
    before.end = last + 1;
    column_ids.back() += held;
  }
  if (first != kNone && out.empty() && held >= kTintIds / 2) {
    out.push_back({first, last + 1, lost / held});  // a whole run of nearly ten minutes
    column_ids.push_back(held);
  }

  // A column's own rate, from a few hundred ids, scatters around the true one by chance: it
  // keeps the rate of its neighbourhood (kSmoothIds around it) unless it stands apart from it by
  // more than chance explains, and the neighbourhood keeps the run's rate in the same way. So
  // steady loss reads as one class, whatever the class bounds, and a real episode still shows.
  // The columns found apart are left out at a second look, so that an episode does not raise the
  // rate of the hours around it.
  auto stands_apart = [](double lost, double ids, double rate) {
    const double expected = rate * ids;
    return std::abs(lost - expected) > 4 * std::sqrt(expected * (1 - rate)) + 3;
  };
  const std::size_t n = out.size();
  std::vector<bool> apart(n, false);
  std::vector<double> rates(n);
  for (int look = 0; look < 2; ++look) {
    std::vector<double> ids_before(n + 1, 0), lost_before(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const double ids = apart[i] ? 0 : column_ids[i];
      ids_before[i + 1] = ids_before[i] + ids;
      lost_before[i + 1] = lost_before[i] + out[i].ratio * ids;
    }
    const double run_rate = ids_before[n] > 0 ? lost_before[n] / ids_before[n] : 0;
    std::vector<bool> now_apart(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t low = i, high = i + 1;
      while (ids_before[high] - ids_before[low] < kSmoothIds && (low > 0 || high < n)) {
        if (low > 0) --low;
        if (high < n) ++high;
      }
      const double held = ids_before[high] - ids_before[low];
      double around = held > 0 ? (lost_before[high] - lost_before[low]) / held : out[i].ratio;
      if (held > 0 && !stands_apart(around * held, held, run_rate)) around = run_rate;
      now_apart[i] = stands_apart(out[i].ratio * column_ids[i], column_ids[i], around);
      rates[i] = now_apart[i] ? out[i].ratio : around;
    }
    apart = now_apart;
  }
  for (std::size_t i = 0; i < n; ++i) out[i].ratio = rates[i];
  return out;
}

std::size_t loss_class(double ratio) {
  const double percent = 100 * ratio;
  if (percent <= 0) return kLossClassCount;
  std::size_t i = 0;
  while (i < std::size(kLossClassBounds) && percent >= kLossClassBounds[i]) ++i;
  return i;
}

ReplyStats summarise(Replies run, std::size_t chart_buckets,
                     std::optional<std::pair<std::int64_t, std::int64_t>> span) {
  ReplyStats stats;
  std::vector<Reply>& replies = run.replies;
  stats.replies = replies.size();
  if (replies.empty()) return stats;

  // Arrival order: which replies raised the highest id seen so far. An id whose first copy did
  // not raise it came after a higher one.
  std::uint64_t new_highest = 1;
  std::int64_t highest = replies.front().id;
  for (const Reply& reply : replies) {
    if (reply.id > highest) {
      ++new_highest;
      highest = reply.id;
    }
  }
  // Arrival order still, before the chart reorders the RTTs.
  JitterTally jitter;
  for (std::size_t i = 0; i < replies.size(); ++i) jitter.reply(replies[i].id, run.rtts[i]);
  stats.jitter = jitter.stats();
  const std::int64_t offset_minutes = replies.front().time.offset_minutes;
  for (const Reply& reply : replies) {
    if (stats.zones.size() == kZonesKept) break;
    if (stats.zones.empty() || stats.zones.back().offset_minutes != reply.time.offset_minutes) {
      stats.zones.push_back({reply.time.unix_seconds, reply.time.offset_minutes});
    }
  }
  // When the highest RTT came: the earliest of its replies. Before the chart, whose percentiles
  // reorder the RTTs apart from their replies.
  std::optional<std::size_t> highest_at;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::int64_t rtt = run.rtts[i];
    if (saturated(rtt)) continue;
    if (!highest_at || rtt > run.rtts[*highest_at] ||
        (rtt == run.rtts[*highest_at] &&
         replies[i].time.unix_seconds < replies[*highest_at].time.unix_seconds)) {
      highest_at = i;
    }
  }
  const ReportTime max_at = highest_at ? replies[*highest_at].time : ReportTime{};
  std::vector<Minute> minutes;
  Levels levels;
  stats.chart = chart(run, chart_buckets, minutes, levels, span);

  // The RTTs that are true measurements go to the front; percentiles reorder them.
  std::vector<std::int64_t>& rtts = run.rtts;
  for (std::int64_t rtt : rtts) {
    stats.saturated_high += rtt == kSaturatedRtt;
    stats.saturated_low += rtt == kSaturatedNegativeRtt;
    stats.negative_rtts += rtt < 0 && rtt != kSaturatedNegativeRtt;
  }
  rtts.erase(
      std::partition(rtts.begin(), rtts.end(), [](std::int64_t rtt) { return !saturated(rtt); }),
      rtts.end());
  if (!rtts.empty()) {
    RttStats rtt = moments(rtts);
    rtt.max_at = max_at;
    // Each percentile's element splits the rest, so the next search covers only what lies above.
    std::size_t at = 0;
    for (auto [percent, value] : {std::pair{50u, &rtt.p50}, {90u, &rtt.p90}, {99u, &rtt.p99}}) {
      at = nth(rtts, at, percent);
      *value = rtts[at];
    }
    stats.rtt = rtt;
    stats.level_shifts = std::move(levels.shifts);
    stats.episodes = episodes(stats.chart, minutes, levels.at, stats.level_shifts, offset_minutes);
  }
  rtts = {};

  // Id order: duplicates, and the gaps between the ids that came back. Of the copies of one id,
  // the earliest report time stands for it.
  std::sort(replies.begin(), replies.end(), [](const Reply& a, const Reply& b) {
    return a.id < b.id || (a.id == b.id && a.time.unix_seconds < b.time.unix_seconds);
  });
  stats.lowest_id = replies.front().id;
  stats.highest_id = replies.back().id;
  const Reply* previous = nullptr;
  for (const Reply& reply : replies) {
    if (previous && reply.id == previous->id) continue;
    ++stats.unique_ids;
    if (previous && reply.id - 1 != previous->id) {
      // Unsigned arithmetic: the gap between INT64_MIN and INT64_MAX still fits.
      const std::uint64_t count =
          static_cast<std::uint64_t>(reply.id) - static_cast<std::uint64_t>(previous->id) - 1;
      stats.missing += count;
      stats.loss_periods.push_back(
          {previous->id + 1, reply.id - 1, count, previous->time, reply.time});
    }
    previous = &reply;
  }
  stats.duplicates = stats.replies - stats.unique_ids;

  for (std::size_t i = 0; i < stats.loss_periods.size(); ++i) {
    const std::uint64_t count = stats.loss_periods[i].count;
    if (count >= kOutageIds) {
      stats.outages.push_back(i);
    } else {
      ++stats.short_losses.periods;
      stats.short_losses.ids += count;
      stats.short_losses.single += count == 1;
    }
  }
  std::stable_sort(stats.outages.begin(), stats.outages.end(), [&](std::size_t a, std::size_t b) {
    return stats.loss_periods[a].count > stats.loss_periods[b].count;
  });
  spread_losses(stats.chart, stats.loss_periods);
  stats.out_of_order = stats.unique_ids - new_highest;
  stats.loss_percent = 100.0 * static_cast<double>(stats.missing) /
                       (static_cast<double>(stats.missing) + static_cast<double>(stats.unique_ids));
  return stats;
}

}  // namespace udprtt::report
