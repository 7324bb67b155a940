#include "stats.h"

#include <algorithm>
#include <cmath>

namespace udprtt::report {

namespace {

bool saturated(std::int64_t rtt) {
  return rtt == kSaturatedRtt || rtt == kSaturatedNegativeRtt;
}

// Min, max, mean and deviation in one pass (Welford), so that no sum can overflow.
RttStats moments(const std::vector<std::int64_t>& rtts) {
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

std::vector<Bucket> chart(const std::vector<Reply>& replies, std::size_t buckets) {
  std::vector<Bucket> out;
  if (replies.empty() || buckets == 0) return out;
  std::int64_t first = replies.front().time.unix_seconds, last = first;
  for (const Reply& reply : replies) {
    first = std::min<std::int64_t>(first, reply.time.unix_seconds);
    last = std::max<std::int64_t>(last, reply.time.unix_seconds);
  }
  const auto span = static_cast<std::uint64_t>(last - first) + 1;
  const std::uint64_t width = (span + buckets - 1) / buckets;
  std::vector<Bucket> all((span + width - 1) / width, Bucket{0, 0, 0, 0, 0, 0});
  for (const Reply& reply : replies) {
    if (saturated(reply.rtt_ms)) continue;
    Bucket& bucket = all[static_cast<std::uint64_t>(reply.time.unix_seconds - first) / width];
    if (bucket.count == 0) {
      bucket.min = reply.rtt_ms;
      bucket.max = reply.rtt_ms;
    }
    bucket.min = std::min(bucket.min, reply.rtt_ms);
    bucket.max = std::max(bucket.max, reply.rtt_ms);
    ++bucket.count;
    bucket.mean +=
        (static_cast<double>(reply.rtt_ms) - bucket.mean) / static_cast<double>(bucket.count);
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].count == 0) continue;
    all[i].first_second = first + static_cast<std::int64_t>(i * width);
    all[i].last_second = all[i].first_second + static_cast<std::int64_t>(width) - 1;
    out.push_back(all[i]);
  }
  return out;
}

}  // namespace

std::int64_t percentile(std::vector<std::int64_t>& values, unsigned percent) {
  const std::uint64_t n = values.size();
  const std::uint64_t rank = (n * percent + 99) / 100;  // ceil(n * percent / 100), at least 1
  auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

ReplyStats summarise(std::vector<Reply> replies, std::size_t chart_buckets) {
  ReplyStats stats;
  stats.replies = replies.size();
  if (replies.empty()) return stats;

  // Arrival order: the RTTs, and which replies raised the highest id seen so far. An id whose
  // first copy did not raise it came after a higher one.
  std::vector<std::int64_t> rtts;
  rtts.reserve(replies.size());
  std::uint64_t new_highest = 0;
  std::int64_t highest = replies.front().id;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Reply& reply = replies[i];
    if (i == 0 || reply.id > highest) {
      ++new_highest;
      highest = reply.id;
    }
    if (reply.rtt_ms == kSaturatedRtt) {
      ++stats.saturated_high;
    } else if (reply.rtt_ms == kSaturatedNegativeRtt) {
      ++stats.saturated_low;
    } else {
      rtts.push_back(reply.rtt_ms);
      stats.negative_rtts += reply.rtt_ms < 0;
    }
  }
  if (!rtts.empty()) {
    RttStats rtt = moments(rtts);
    rtt.p50 = percentile(rtts, 50);
    rtt.p90 = percentile(rtts, 90);
    rtt.p99 = percentile(rtts, 99);
    stats.rtt = rtt;
  }
  rtts = {};
  stats.chart = chart(replies, chart_buckets);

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
  stats.out_of_order = stats.unique_ids - new_highest;
  stats.loss_percent = 100.0 * static_cast<double>(stats.missing) /
                       (static_cast<double>(stats.missing) + static_cast<double>(stats.unique_ids));
  return stats;
}

}  // namespace udprtt::report
