#include "jitter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "live.h"
#include "runs.h"

namespace udprtt::report {
namespace {

struct Step {
  std::int64_t id, rtt_ms;
  std::optional<std::int64_t> ipdv;  // the pair this reply closes, worked out by hand
  double smoothed_ms;                // J after it
};

// Duplicates and saturated RTTs are skipped; a gap in the ids and a late first copy keep the
// chain in log order.
const std::vector<Step> kFixture = {
    {0, 10, {}, 0},
    {1, 12, 2, 0.125},                      // J = 0 + (2 - 0) / 16
    {1, 30, {}, 0.125},                     // a copy of 1
    {3, 9, 3, 0.3046875},                   // past the missing 2: |9 - 12|
    {2, 15, 6, 0.66064453125},              // 2 comes late, a first copy: |15 - 9|
    {4, kSaturatedRtt, {}, 0.66064453125},  // not a measurement
    {5, 15, 0, 0.619354248046875},          // paired with 2's 15 over the saturated one
    {3, 100, {}, 0.619354248046875},        // a late copy of 3
    {6, -2, 17, 1.6431446075439453},        // a negative RTT is a measurement (a clock step)
};

TEST(Jitter, PairsConsecutiveFirstCopiesInLogOrder) {
  Jitter jitter;
  FirstCopies copies;
  for (const Step& step : kFixture) {
    SCOPED_TRACE(step.id);
    const bool first = copies.add(step.id) != FirstCopies::Copy::again;
    EXPECT_EQ(jitter.reply(step.rtt_ms, first), step.ipdv);
    EXPECT_DOUBLE_EQ(jitter.smoothed_ms(), step.smoothed_ms);
  }
  EXPECT_EQ(jitter.pairs(), 5u);
}

TEST(Jitter, TheWholeRunsFiguresAndTheLiveOnesAgree) {
  std::vector<std::string> lines = {"Starting UDP ping to h:1"};
  for (const Step& step : kFixture) {
    lines.push_back("2024-05-01T10:00:00Z | Received: " + std::to_string(step.id) +
                    " | RTT: " + std::to_string(step.rtt_ms) + " ms");
  }
  RunSplitter splitter;
  splitter.begin_file("log");
  LiveLog live;
  for (const std::string& line : lines) {
    splitter.add(line);
    live.add(line);
  }
  const std::optional<JitterStats> whole = splitter.finish().runs.back().stats.jitter;
  ASSERT_TRUE(whole);
  // IPDVs 2, 3, 6, 0, 17: nearest ranks 3 of 5 and 5 of 5.
  EXPECT_EQ(whole->pairs, 5u);
  EXPECT_DOUBLE_EQ(whole->smoothed_ms, 1.6431446075439453);
  EXPECT_DOUBLE_EQ(whole->ipdv_mean_ms, 28.0 / 5);
  EXPECT_EQ(whole->ipdv_p50, 3);
  EXPECT_EQ(whole->ipdv_p95, 17);
  EXPECT_EQ(whole->ipdv_max, 17);

  EXPECT_DOUBLE_EQ(live.run().jitter.smoothed_ms(), whole->smoothed_ms);
  EXPECT_EQ(live.run().ipdv.count, whole->pairs);
  EXPECT_DOUBLE_EQ(live.run().ipdv.sum_seconds, 0.028);
}

TEST(Jitter, NoPairWithoutTwoMeasuredFirstCopies) {
  JitterTally tally;
  tally.reply(0, 5);
  tally.reply(0, 7);
  tally.reply(1, kSaturatedNegativeRtt);
  EXPECT_FALSE(tally.stats());
}

TEST(Jitter, RttsAtTheEndsOfTheRangeSaturateTheIpdv) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  Jitter jitter;
  jitter.reply(kMax - 1, true);
  EXPECT_EQ(jitter.reply(-kMax, true), kMax);
  EXPECT_EQ(jitter.reply(-kMax, true), 0);
}

}  // namespace
}  // namespace udprtt::report
