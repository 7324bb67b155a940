#include "jitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "line.h"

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

// FirstCopies the plain way: every id that came back, and the window measured from the highest.
class CopiesModel {
 public:
  FirstCopies::Copy add(std::int64_t id) {
    if (!highest_ || id > *highest_) {
      if (!lowest_) lowest_ = id;
      highest_ = id;
      seen_.insert(id);
      return FirstCopies::Copy::first_highest;
    }
    const bool in_window = static_cast<std::uint64_t>(*highest_) - static_cast<std::uint64_t>(id) <
                           static_cast<std::uint64_t>(FirstCopies::kWindow);
    if (id >= *lowest_ && !(in_window && !seen_.contains(id))) return FirstCopies::Copy::again;
    seen_.insert(id);
    lowest_ = std::min(*lowest_, id);
    return FirstCopies::Copy::first_late;
  }

 private:
  std::set<std::int64_t> seen_;
  std::optional<std::int64_t> lowest_, highest_;
};

// Runs of replies the way the network gives them: losses, copies, late ones, the client started
// again far below, a jump past the window; near both ends of the ids too.
TEST(FirstCopies, AgreesWithEveryIdKept) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::int64_t start;
    int lose_percent;  // ids skipped, to come late or never
    int late_percent;  // a reply for an id below the highest
    int far_percent;   // below the lowest, or past the window
  };
  const Case cases[] = {
      {"a clean run", 0, 0, 0, 0},
      {"a few losses and late ones", 0, 2, 3, 0},
      {"every other lost: more gaps than ranges hold", 0, 50, 5, 0},
      {"lost and late in bursts, jumps past the window", 1000, 20, 20, 1},
      {"near the lowest id", kMin, 10, 10, 1},
      {"near the highest id", kMax - 3 * FirstCopies::kWindow, 10, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937_64 random(42);
    const auto chance = [&random](int percent) {
      return static_cast<int>(random() % 100) < percent;
    };
    FirstCopies copies;
    CopiesModel model;
    std::int64_t highest = c.start, lowest = c.start;
    ASSERT_EQ(copies.add(c.start), model.add(c.start));
    for (int i = 0; i < 200'000; ++i) {
      std::int64_t id = highest;
      if (chance(c.far_percent) && lowest > kMin + 2 * FirstCopies::kWindow) {
        id = lowest - 1 - static_cast<std::int64_t>(random() % (2 * FirstCopies::kWindow));
      } else if (chance(c.far_percent) && highest < kMax - 2 * FirstCopies::kWindow) {
        id = highest + FirstCopies::kWindow + static_cast<std::int64_t>(random() % 100);
      } else if (chance(c.late_percent) && highest - lowest > 0) {
        const auto span = static_cast<std::uint64_t>(highest - lowest);
        id = highest - static_cast<std::int64_t>(random() % std::min<std::uint64_t>(span, 300));
      } else if (highest < kMax - 10) {
        id = highest + 1 + (chance(c.lose_percent) ? static_cast<std::int64_t>(random() % 3) : 0);
      }
      highest = std::max(highest, id);
      lowest = std::min(lowest, id);
      ASSERT_EQ(copies.add(id), model.add(id)) << "reply " << i << ", id " << id;
    }
    EXPECT_EQ(copies.lowest(), lowest);
    EXPECT_EQ(copies.highest(), highest);
  }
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
