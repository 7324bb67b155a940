/*
 * Sorts each whole-millisecond value into a fixed bucket and, in the same call, into a sparse
 * exponential one, merges two such sets of counts, and reads quantiles back from the fixed
 * buckets. Both ways of adding keep the native lists ascending with one entry per index; the
 * binary search and merged() depend on that order.
 */
#include "histogram.h"

#include <algorithm>

namespace udprtt::report {

namespace {

// The buckets of both, by index.
std::vector<metrics::NativeBucket> merged(const std::vector<metrics::NativeBucket>& a,
                                          const std::vector<metrics::NativeBucket>& b) {
  std::vector<metrics::NativeBucket> out;
  out.reserve(a.size() + b.size());
  auto i = a.begin(), j = b.begin();
  while (i != a.end() || j != b.end()) {
    if (j == b.end() || (i != a.end() && i->index < j->index)) {
      out.push_back(*i++);
    } else if (i == a.end() || j->index < i->index) {
      out.push_back(*j++);
    } else {
      out.push_back({i->index, i++->count + j++->count});
    }
  }
  return out;
}

}  // namespace

// With the IPDV bounds, 400 ms becomes 400000 and lands in the bucket ending at 500000, while
// 10001 ms is above 10000000 / 1000 and goes to +Inf.
template <std::size_t N>
void Histogram<N>::add(std::int64_t ms, const std::array<std::int64_t, N>& bounds_us) {
  // Past the last bound (and far past, where ms * 1000 would overflow): +Inf.
  const std::size_t bucket =
      ms > bounds_us.back() / 1000
          ? N
          : static_cast<std::size_t>(
                std::lower_bound(bounds_us.begin(), bounds_us.end(), ms * 1000) -
                bounds_us.begin());
  ++buckets[bucket];
  ++count;
  sum_seconds += seconds_of_ms(ms);
  // Exponential buckets have no place for 0, so it is counted apart.
  if (ms == 0) {
    ++zero;
    return;
  }
  auto& side = ms > 0 ? positive : negative;
  const std::int32_t index = metrics::native_index(seconds_of_ms(ms));
  const auto at = std::ranges::lower_bound(side, index, {}, &metrics::NativeBucket::index);
  if (at != side.end() && at->index == index) {
    ++at->count;
  } else {
    // Inserting where the search stopped keeps the list sorted.
    side.insert(at, {index, 1});
  }
}

template <std::size_t N>
void Histogram<N>::add(const Histogram& other) {
  for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += other.buckets[i];
  count += other.count;
  sum_seconds += other.sum_seconds;
  zero += other.zero;
  if (!other.positive.empty()) positive = merged(positive, other.positive);
  if (!other.negative.empty()) negative = merged(negative, other.negative);
}

template struct Histogram<kRttBoundsUs.size()>;
template struct Histogram<kIpdvBoundsUs.size()>;

std::optional<double> histogram_quantile(double q, std::span<const std::uint64_t> buckets,
                                         std::span<const std::int64_t> bounds_us) {
  std::uint64_t total = 0;
  for (std::uint64_t count : buckets) total += count;
  if (total == 0) return std::nullopt;
  const double rank = q * static_cast<double>(total);
  std::uint64_t below = 0;
  std::size_t b = 0;
  // The strict comparison leaves a rank equal to the running count in that bucket, at its upper
  // bound.
  while (b < bounds_us.size() && static_cast<double>(below + buckets[b]) < rank)
    below += buckets[b++];
  if (b == bounds_us.size()) return static_cast<double>(bounds_us.back()) / 1e6;
  const double end = static_cast<double>(bounds_us[b]) / 1e6;
  if (b == 0 && end <= 0) return end;
  const double start = b == 0 ? 0 : static_cast<double>(bounds_us[b - 1]) / 1e6;
  // For q above 0, below < rank <= below + buckets[b], so the divisor is not 0. Four values in (1,
  // 2] ms and q = 0.25 give rank 1: 0.001 + 0.001 * 1/4 = 0.00125.
  return start +
         (end - start) * ((rank - static_cast<double>(below)) / static_cast<double>(buckets[b]));
}

std::vector<double> bounds_in_seconds(std::span<const std::int64_t> bounds_us) {
  std::vector<double> out(bounds_us.size());
  for (std::size_t i = 0; i < bounds_us.size(); ++i) {
    out[i] = static_cast<double>(bounds_us[i]) / 1e6;
  }
  return out;
}

}  // namespace udprtt::report
