#include "percentiles.h"

#include <algorithm>
#include <cstdint>

namespace udprtt::report {

std::size_t nth(std::span<std::int64_t> values, std::size_t from, unsigned percent) {
  const std::uint64_t n = values.size();
  const std::uint64_t rank = (n * percent + 99) / 100;  // ceil(n * percent / 100), at least 1
  const std::size_t at = rank - 1;
  std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(std::min(from, at)),
                   values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return at;
}

// The RTTs of one column mostly lie within a few hundred ms: then one counting pass finds all the
// percentiles, in `counts` (at most 256 KiB); otherwise nth_element puts each in its place.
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

std::int64_t percentile(std::vector<std::int64_t>& values, unsigned percent) {
  return values[nth(values, 0, percent)];
}

std::int64_t median_of(std::vector<std::int64_t> values) {
  return values[nth(values, 0, 50)];
}

}  // namespace udprtt::report
