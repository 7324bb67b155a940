#include "stats.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace udprtt::report {

namespace {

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

// Ids that raised the highest id seen so far, in arrival order, the first reply's among them. An
// id whose first copy did not raise it came after a higher one.
std::uint64_t new_highest_ids(const std::vector<Reply>& replies) {
  std::uint64_t count = 1;
  std::int64_t highest = replies.front().id;
  for (const Reply& reply : replies) {
    if (reply.id > highest) {
      ++count;
      highest = reply.id;
    }
  }
  return count;
}

std::optional<JitterStats> jitter_of(const Replies& run) {
  JitterTally jitter;
  for (std::size_t i = 0; i < run.replies.size(); ++i) jitter.reply(run.replies[i].id, run.rtts[i]);
  return jitter.stats();
}

// The zone's offsets as the replies carry them, in arrival order, the first kZonesKept.
std::vector<ZoneChange> zones_of(const std::vector<Reply>& replies) {
  std::vector<ZoneChange> zones;
  for (const Reply& reply : replies) {
    if (zones.size() == kZonesKept) break;
    if (zones.empty() || zones.back().offset_minutes != reply.time.offset_minutes) {
      zones.push_back({reply.time.unix_seconds, reply.time.offset_minutes});
    }
  }
  return zones;
}

// When the highest true RTT came: the earliest of its replies; none without a true RTT.
ReportTime highest_rtt_at(const Replies& run) {
  std::optional<std::size_t> highest_at;
  for (std::size_t i = 0; i < run.replies.size(); ++i) {
    const std::int64_t rtt = run.rtts[i];
    if (saturated(rtt)) continue;
    if (!highest_at || rtt > run.rtts[*highest_at] ||
        (rtt == run.rtts[*highest_at] &&
         run.replies[i].time.unix_seconds < run.replies[*highest_at].time.unix_seconds)) {
      highest_at = i;
    }
  }
  return highest_at ? run.replies[*highest_at].time : ReportTime{};
}

// The RTTs that are no true measurement, counted into `stats`, then dropped from `rtts`; the
// order of the rest changes.
void set_aside_odd_rtts(std::vector<std::int64_t>& rtts, ReplyStats& stats) {
  for (std::int64_t rtt : rtts) {
    stats.saturated_high += rtt == kSaturatedRtt;
    stats.saturated_low += rtt == kSaturatedNegativeRtt;
    stats.negative_rtts += rtt < 0 && rtt != kSaturatedNegativeRtt;
  }
  rtts.erase(
      std::partition(rtts.begin(), rtts.end(), [](std::int64_t rtt) { return !saturated(rtt); }),
      rtts.end());
}

// The moments and percentiles of true RTTs, which it reorders; there must be one at least.
RttStats rtt_stats(std::vector<std::int64_t>& rtts, ReportTime max_at) {
  RttStats rtt = moments(rtts);
  rtt.max_at = max_at;
  // Each percentile's element splits the rest, so the next search covers only what lies above.
  std::size_t at = 0;
  for (auto [percent, value] : {std::pair{50u, &rtt.p50}, {90u, &rtt.p90}, {99u, &rtt.p99}}) {
    at = nth(rtts, at, percent);
    *value = rtts[at];
  }
  return rtt;
}

// Id order: the ids, their duplicates and the gaps between the ids that came back, into
// `stats`. Of the copies of one id, the earliest report time stands for it.
void tell_ids(std::vector<Reply>& replies, ReplyStats& stats) {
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
}

// The loss periods as outages, longest first, and short losses.
void sort_losses(ReplyStats& stats) {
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
}

}  // namespace

ReplyStats summarise(Replies run, std::size_t chart_buckets,
                     std::optional<std::pair<std::int64_t, std::int64_t>> span) {
  ReplyStats stats;
  std::vector<Reply>& replies = run.replies;
  stats.replies = replies.size();
  if (replies.empty()) return stats;

  // Arrival order, before the chart puts the replies in time order and its percentiles reorder
  // the RTTs apart from their replies.
  const std::uint64_t new_highest = new_highest_ids(replies);
  stats.jitter = jitter_of(run);
  const std::int64_t offset_minutes = replies.front().time.offset_minutes;
  stats.zones = zones_of(replies);
  const ReportTime max_at = highest_rtt_at(run);

  // Time order: the chart, and the changes of level while each minute's RTTs lie together.
  std::vector<Minute> minutes;
  Levels levels;
  stats.chart = chart_of(run, chart_buckets, span, minutes,
                         [&](const std::vector<Minute>& done, std::span<const std::int64_t> rtts) {
                           // The replies now lie in the chart's order: its first one's zone.
                           levels = level_shifts(done, rtts, replies.front().time.offset_minutes);
                         });

  // The true RTTs alone; percentiles reorder them.
  std::vector<std::int64_t>& rtts = run.rtts;
  set_aside_odd_rtts(rtts, stats);
  if (!rtts.empty()) {
    stats.rtt = rtt_stats(rtts, max_at);
    stats.level_shifts = std::move(levels.shifts);
    stats.episodes = episodes(stats.chart, minutes, levels.at, stats.level_shifts, offset_minutes);
  }
  rtts = {};

  tell_ids(replies, stats);
  sort_losses(stats);
  spread_losses(stats.chart, stats.loss_periods);
  stats.out_of_order = stats.unique_ids - new_highest;
  stats.loss_percent = 100.0 * static_cast<double>(stats.missing) /
                       (static_cast<double>(stats.missing) + static_cast<double>(stats.unique_ids));
  return stats;
}

}  // namespace udprtt::report
