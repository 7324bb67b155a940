/*
 * Checks the quantile reading against a table of small histograms, and the merging of two
 * histograms against a third one fed the values of both. Bounds are in microseconds and expected
 * quantiles in seconds, so a bound of 2000 reads as 0.002.
 */
#include "histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace udprtt::report {
namespace {

TEST(HistogramQuantile, ReadsTheRankInItsBucket) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> bounds_us;
    std::vector<std::uint64_t> buckets;  // +Inf last
    double q;
    std::optional<double> seconds;
  };
  // A row has one bucket more than it has bounds, for +Inf. In the last row the rank is 1.0 * 2 =
  // 2: the first bucket leaves 1 below, the empty one is passed, and the third is read at its end,
  // 0.002.
  const Case cases[] = {
      {"no count", {0, 1000, 2000}, {0, 0, 0, 0}, 0.5, std::nullopt},
      {"all past the last bound", {0, 1000, 2000}, {0, 0, 0, 4}, 0.5, 0.002},
      {"all in a first bucket bounded at 0", {0, 1000, 2000}, {3, 0, 0, 0}, 0.5, 0.0},
      {"a first bucket above 0 starts at 0", {1000, 2000}, {2, 0, 0}, 0.5, 0.0005},
      {"linear inside a middle bucket", {0, 1000, 2000}, {0, 0, 4, 0}, 0.25, 0.00125},
      {"the last rank at its bucket's bound", {0, 1000, 2000}, {0, 2, 0, 0}, 1.0, 0.001},
      {"empty buckets below are skipped", {0, 1000, 2000}, {1, 0, 1, 0}, 1.0, 0.002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> got = histogram_quantile(c.q, c.buckets, c.bounds_us);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds);
    }
  }
}

// Adding one histogram to another gives what one histogram of every value would: the native
// buckets of both merged by index, those of the same index summed.
TEST(Histogram, AddingOneToAnotherEqualsOneOfEveryValue) {
  // The lists share 1, 2, -3 and 0 and differ in the rest, so the merge meets equal indices as
  // well as values found on one side; 50000 lies past the 10 s bound.
  const std::vector<std::int64_t> a_values = {1, 2, 2, -3, 0, 400};
  const std::vector<std::int64_t> b_values = {2, 3, 50000, -3, -1, 0, 0, 1};
  IpdvHistogram a, b, all;
  for (std::int64_t ms : a_values) {
    a.add(ms, kIpdvBoundsUs);
    all.add(ms, kIpdvBoundsUs);
  }
  for (std::int64_t ms : b_values) {
    b.add(ms, kIpdvBoundsUs);
    all.add(ms, kIpdvBoundsUs);
  }
  a.add(b);
  EXPECT_EQ(a.buckets, all.buckets);
  EXPECT_EQ(a.count, all.count);
  // The sums are built in a different order, so their last bits may differ.
  EXPECT_DOUBLE_EQ(a.sum_seconds, all.sum_seconds);
  EXPECT_EQ(a.zero, all.zero);
  const auto same = [](const std::vector<metrics::NativeBucket>& x,
                       const std::vector<metrics::NativeBucket>& y) {
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].index, y[i].index) << i;
      EXPECT_EQ(x[i].count, y[i].count) << i;
    }
  };
  same(a.positive, all.positive);
  same(a.negative, all.negative);
}

}  // namespace
}  // namespace udprtt::report
