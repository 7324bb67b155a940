#include "stats.h"

#include <algorithm>
#include <cmath>
#include <span>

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

// Puts the nearest-rank percentile of `values` in its place and gives it. Everything before
// `from` must already be no greater than everything after it.
std::vector<std::int64_t>::iterator nth(std::vector<std::int64_t>& values,
                                        std::vector<std::int64_t>::iterator from,
                                        unsigned percent) {
  const std::uint64_t n = values.size();
  const std::uint64_t rank = (n * percent + 99) / 100;  // ceil(n * percent / 100), at least 1
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(std::min(from, at), at, values.end());
  return at;
}

std::vector<Bucket> chart(const Replies& run, std::size_t buckets) {
  const std::vector<Reply>& replies = run.replies;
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
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::int64_t rtt = run.rtts[i];
    if (saturated(rtt)) continue;
    Bucket& bucket = all[static_cast<std::uint64_t>(replies[i].time.unix_seconds - first) / width];
    if (bucket.count == 0) {
      bucket.min = rtt;
      bucket.max = rtt;
    }
    bucket.min = std::min(bucket.min, rtt);
    bucket.max = std::max(bucket.max, rtt);
    ++bucket.count;
    bucket.mean += (static_cast<double>(rtt) - bucket.mean) / static_cast<double>(bucket.count);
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

void Replies::reserve(std::size_t count) {
  replies.reserve(count);
  rtts.reserve(count);
  prefer_huge_pages(replies.data(), replies.capacity() * sizeof(Reply));
  prefer_huge_pages(rtts.data(), rtts.capacity() * sizeof(std::int64_t));
}

std::int64_t percentile(std::vector<std::int64_t>& values, unsigned percent) {
  return *nth(values, values.begin(), percent);
}

ReplyStats summarise(Replies run, std::size_t chart_buckets) {
  ReplyStats stats;
  std::vector<Reply>& replies = run.replies;
  stats.replies = replies.size();
  if (replies.empty()) return stats;
  stats.chart = chart(run, chart_buckets);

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
    // Each percentile's element splits the rest, so the next search covers only what lies above.
    auto at = rtts.begin();
    for (auto [percent, value] : {std::pair{50u, &rtt.p50}, {90u, &rtt.p90}, {99u, &rtt.p99}}) {
      at = nth(rtts, at, percent);
      *value = *at;
    }
    stats.rtt = rtt;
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
  stats.out_of_order = stats.unique_ids - new_highest;
  stats.loss_percent = 100.0 * static_cast<double>(stats.missing) /
                       (static_cast<double>(stats.missing) + static_cast<double>(stats.unique_ids));
  return stats;
}

}  // namespace udprtt::report
