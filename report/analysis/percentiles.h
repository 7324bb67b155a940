/// Percentiles: the nearest-rank percentiles of RTTs, found by reordering them in place rather
/// than sorting a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace udprtt::report {

/// The nearest-rank percentile (0 < percent <= 100) of the values, which it reorders; there must
/// be at least one.
std::int64_t percentile(std::vector<std::int64_t>& values, unsigned percent);

/// Puts the nearest-rank percentile of `values` in its place and gives its index. Everything
/// before `from` must already be no greater than everything after it.
std::size_t nth(std::span<std::int64_t> values, std::size_t from, unsigned percent);

/// The nearest-rank percentiles (ascending) of `values`, which it may reorder, into `into`;
/// `counts` is scratch room kept between calls.
void percentiles_of(std::span<std::int64_t> values, std::span<const unsigned> percents,
                    std::span<std::int64_t* const> into, std::vector<std::uint32_t>& counts);

/// The nearest-rank median of values it takes; there must be at least one.
std::int64_t median_of(std::vector<std::int64_t> values);

}  // namespace udprtt::report
