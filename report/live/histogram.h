/// Histogram: counts of round-trip times (and of their variation) by bucket in fixed memory, as
/// the live figures keep them, with the bounds that keep the quantiles read from them close to
/// the exact ones, and Prometheus's reading of a quantile from such counts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "metrics.h"

namespace udprtt::report {

namespace detail {
// 0; k - 0.05 and k ms for k = 1..19; then whole milliseconds from 20 on, each at most 5% above
// the one before, up to the first past 10 s. In microseconds.
consteval auto rtt_bounds_us() {
  std::array<std::int64_t, 179> bounds{};
  std::size_t i = 0;
  bounds[i++] = 0;
  for (std::int64_t k = 1; k < 20; ++k) {
    bounds[i++] = k * 1000 - 50;
    bounds[i++] = k * 1000;
  }
  for (std::int64_t ms = 20; i < bounds.size(); ms += ms / 20) bounds[i++] = ms * 1000;
  return bounds;
}
}  // namespace detail

/// The RTT histogram's upper bounds in microseconds. The client writes whole milliseconds, so a
/// bucket (k - 0.05, k] holds k alone and the quantile read from it by linear interpolation is
/// within 5% of k; above 20 ms a bucket (a, b] with b <= 1.05 a keeps any value in it within 5%.
/// So histogram_quantile() stays within 5% of the exact percentile from 1 ms to 10 s.
inline constexpr auto kRttBoundsUs = detail::rtt_bounds_us();
static_assert(kRttBoundsUs.back() >= 10'000'000 &&
              kRttBoundsUs[kRttBoundsUs.size() - 2] < 10'000'000);

/// The IPDV histogram's upper bounds in microseconds: exact for 0, 1, 2, 3 and 5 ms, then coarse.
inline constexpr std::array<std::int64_t, 19> kIpdvBoundsUs = {
    0,     950,   1000,   1950,   2000,   2950,      3000,      4950,      5000,      10000,
    20000, 50000, 100000, 200000, 500000, 1'000'000, 2'000'000, 5'000'000, 10'000'000};

/// Counts of whole-millisecond values by bucket (not cumulative; the last is +Inf), and the
/// same values in the exponential buckets of a native histogram (only those occupied, so a
/// steady RTT keeps a few).
template <std::size_t N>
struct Histogram {
  using Buckets = std::array<std::uint64_t, N + 1>;
  Buckets buckets{};
  std::uint64_t count = 0;
  double sum_seconds = 0;
  std::uint64_t zero = 0;                                 // values of 0
  std::vector<metrics::NativeBucket> positive, negative;  // ascending by index

  /// One value into the bucket whose bounds hold it: the first bound at or above it (0 and
  /// below into the first), +Inf past the last.
  void add(std::int64_t ms, const std::array<std::int64_t, N>& bounds_us);
  /// Every value of `other` (kept with the same bounds).
  void add(const Histogram& other);
  metrics::NativeHistogram native() const { return {zero, positive, negative}; }
};
using RttHistogram = Histogram<kRttBoundsUs.size()>;
using IpdvHistogram = Histogram<kIpdvBoundsUs.size()>;

/// Prometheus's histogram_quantile() over counts by bucket (not cumulative, +Inf last) with
/// upper bounds in microseconds: the rank q * count found in its bucket and placed by linear
/// interpolation inside it (the first bucket, when its bound is above 0, from 0); the last
/// finite bound when it falls in +Inf. In seconds; nothing without a count.
std::optional<double> histogram_quantile(double q, std::span<const std::uint64_t> buckets,
                                         std::span<const std::int64_t> bounds_us);

/// The bounds in seconds, as the exposition gives them.
std::vector<double> bounds_in_seconds(std::span<const std::int64_t> bounds_us);

/// Whole milliseconds in seconds.
inline double seconds_of_ms(std::int64_t ms) {
  return static_cast<double>(ms) / 1000.0;
}

}  // namespace udprtt::report
