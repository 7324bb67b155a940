#include "chart.h"

#include <algorithm>
#include <cmath>

#include "calendar.h"
#include "percentiles.h"

namespace udprtt::report {

namespace {

using calendar::floor_div;
using calendar::kDay;
using calendar::kMinute;
using Reply = Replies::Reply;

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

}  // namespace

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

Columns aligned_columns(std::int64_t first, std::int64_t last, std::int64_t offset_seconds,
                        std::size_t most) {
  first = calendar::clock_seconds(first, offset_seconds);
  last = calendar::clock_seconds(last, offset_seconds);
  Columns columns;
  columns.width = bucket_width(first, last, most);
  const std::int64_t first_column = floor_div(first, columns.width);
  columns.first_second = first_column * columns.width - offset_seconds;
  columns.count = static_cast<std::size_t>(floor_div(last, columns.width) - first_column + 1);
  return columns;
}

Chart chart_of(Replies& run, std::size_t most,
               std::optional<std::pair<std::int64_t, std::int64_t>> span,
               std::vector<Minute>& minutes, const MinutesDone& done) {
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
  const Columns columns = aligned_columns(first, last, offset, most);
  out.first_second = columns.first_second;
  out.width = columns.width;
  out.buckets.resize(columns.count);
  // From here on, seconds on the run's clock.
  first = calendar::clock_seconds(first, offset);
  last = calendar::clock_seconds(last, offset);
  const std::int64_t width = columns.width;
  const std::int64_t first_bucket = floor_div(first, width);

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
  // The minutes are told of while each one's RTTs still lie together.
  if (by_minute && width > kMinute) {
    each(kMinute, median);
    done(minutes, rtts);
  }
  each(width, percentiles);
  if (by_minute && width <= kMinute) {
    each(kMinute, median);
    done(minutes, rtts);
  }
  return out;
}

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
  std::vector<double> rates(n), arounds(n), helds(n);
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
      arounds[i] = around;
      helds[i] = held;
    }
    apart = now_apart;
  }
  // The neighbourhoods' rates still wander by chance from one column to the next, and a steady
  // rate near a class bound would cross it back and forth. So the columns not apart go in
  // stretches, each taking the mean rate of its neighbourhoods: a neighbourhood that chance
  // tells apart from the stretch so far begins the next, and then neighbouring stretches that
  // chance does not tell apart (as those a change's blurred edge split) are one.
  struct Stretch {
    std::size_t begin, end;
    double ids, lost;
  };
  std::vector<Stretch> stretches;
  for (std::size_t i = 0; i < n; ++i) {
    if (apart[i]) continue;
    if (stretches.empty() ||
        (helds[i] > 0 && stands_apart(arounds[i] * helds[i], helds[i],
                                      stretches.back().lost / stretches.back().ids))) {
      stretches.push_back({i, i, 0, 0});
    }
    Stretch& stretch = stretches.back();
    stretch.end = i + 1;
    stretch.ids += column_ids[i];
    stretch.lost += arounds[i] * column_ids[i];
  }
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t k = 0; k + 1 < stretches.size(); ++k) {
      Stretch &a = stretches[k], &b = stretches[k + 1];
      const double rate = (a.lost + b.lost) / (a.ids + b.ids);
      if (stands_apart(a.lost, a.ids, rate) || stands_apart(b.lost, b.ids, rate)) continue;
      a = {a.begin, b.end, a.ids + b.ids, a.lost + b.lost};
      stretches.erase(stretches.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      merged = true;
    }
  }
  // Stretches apart in time at rates that chance does not tell apart (the quiet hours before an
  // episode and after it) take one rate, so that one rate reads as one class through the run.
  std::vector<std::size_t> by_rate(stretches.size());
  for (std::size_t k = 0; k < by_rate.size(); ++k) by_rate[k] = k;
  auto rate_of = [&](std::size_t k) { return stretches[k].lost / stretches[k].ids; };
  std::sort(by_rate.begin(), by_rate.end(),
            [&](std::size_t a, std::size_t b) { return rate_of(a) < rate_of(b); });
  std::vector<double> pooled(stretches.size());
  for (std::size_t first = 0; first < by_rate.size();) {
    double ids = stretches[by_rate[first]].ids, lost = stretches[by_rate[first]].lost;
    std::size_t end = first + 1;
    for (; end < by_rate.size(); ++end) {
      const Stretch& next = stretches[by_rate[end]];
      const double rate = (lost + next.lost) / (ids + next.ids);
      if (stands_apart(lost, ids, rate) || stands_apart(next.lost, next.ids, rate)) break;
      ids += next.ids;
      lost += next.lost;
    }
    for (std::size_t k = first; k < end; ++k) pooled[by_rate[k]] = lost / ids;
    first = end;
  }
  for (std::size_t k = 0; k < stretches.size(); ++k) {
    stretches[k].lost = pooled[k] * stretches[k].ids;
  }
  // A column apart from its neighbourhood, where a change blurs it, that chance does not tell
  // apart from the stretch beside it is of that stretch.
  std::size_t next = 0;  // the first stretch that ends after the column
  for (std::size_t i = 0; i < n; ++i) {
    while (next < stretches.size() && stretches[next].end <= i) ++next;
    if (!apart[i]) {
      rates[i] = stretches[next].lost / stretches[next].ids;
      continue;
    }
    const double lost = out[i].ratio * column_ids[i];
    for (std::size_t k : {next, next - 1}) {
      if (k >= stretches.size()) continue;  // none after it, or none before it
      const double rate = stretches[k].lost / stretches[k].ids;
      if (!stands_apart(lost, column_ids[i], rate)) {
        rates[i] = rate;
        break;
      }
    }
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

}  // namespace udprtt::report
