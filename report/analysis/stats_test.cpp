#include "stats.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <set>

namespace udprtt::report {
namespace {

// Replies one second apart from t = 1000, with the given ids and RTTs.
Replies replies(std::vector<std::pair<std::int64_t, std::int64_t>> id_rtt) {
  Replies out;
  std::int64_t second = 1000;
  for (auto [id, rtt] : id_rtt) out.add(id, rtt, {.unix_seconds = second++, .offset_minutes = 0});
  return out;
}

struct Case {
  std::string name;
  std::vector<std::pair<std::int64_t, std::int64_t>> id_rtt;
  std::uint64_t unique, missing, periods, duplicates, out_of_order;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class SummariseTest : public testing::TestWithParam<Case> {};

TEST_P(SummariseTest, CountsLossDuplicatesAndOrder) {
  const Case& c = GetParam();
  const ReplyStats stats = summarise(replies(c.id_rtt));
  EXPECT_EQ(stats.replies, c.id_rtt.size());
  EXPECT_EQ(stats.unique_ids, c.unique);
  EXPECT_EQ(stats.missing, c.missing);
  EXPECT_EQ(stats.loss_periods.size(), c.periods);
  EXPECT_EQ(stats.duplicates, c.duplicates);
  EXPECT_EQ(stats.out_of_order, c.out_of_order);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SummariseTest,
    testing::Values(
        Case{"clean", {{0, 1}, {1, 1}, {2, 1}}, 3, 0, 0, 0, 0},
        Case{"two_gaps", {{0, 1}, {3, 1}, {4, 1}, {6, 1}}, 4, 3, 2, 0, 0},
        Case{"duplicate_at_once", {{0, 1}, {1, 1}, {1, 1}, {2, 1}}, 3, 0, 0, 1, 0},
        Case{"duplicate_late", {{0, 1}, {1, 1}, {2, 1}, {1, 1}}, 3, 0, 0, 1, 0},
        Case{"swapped", {{0, 1}, {2, 1}, {1, 1}, {3, 1}}, 4, 0, 0, 0, 1},
        Case{"late_and_copied", {{0, 1}, {2, 1}, {1, 1}, {1, 1}}, 3, 0, 0, 1, 1},
        Case{"starts_late", {{5, 1}, {6, 1}}, 2, 0, 0, 0, 0},
        Case{"negative_ids", {{-2, 1}, {0, 1}}, 2, 1, 1, 0, 0},
        // A crafted log: the gap is counted, never walked or allocated.
        Case{"extreme_ids", {{INT64_MIN, 1}, {INT64_MAX, 1}}, 2, UINT64_MAX - 1, 1, 0, 0},
        Case{"huge_gap", {{0, 1}, {9000000000000000000, 1}}, 2, 8999999999999999999, 1, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(Summarise, LossPeriodTellsTheIdsAndTheTimesAround) {
  const ReplyStats stats = summarise(replies({{0, 1}, {1, 1}, {5, 1}, {1, 1}}));
  ASSERT_EQ(stats.loss_periods.size(), 1u);
  const LossPeriod& period = stats.loss_periods[0];
  EXPECT_EQ(period.first_missing, 2);
  EXPECT_EQ(period.last_missing, 4);
  EXPECT_EQ(period.count, 3u);
  EXPECT_EQ(period.after.unix_seconds, 1001);  // the first copy of id 1, not its later one
  EXPECT_EQ(period.before.unix_seconds, 1002);
  EXPECT_DOUBLE_EQ(stats.loss_percent, 50.0);
}

TEST(Summarise, KeepsSaturatedRttsOutOfTheStatistics) {
  const ReplyStats stats = summarise(replies({{0, kSaturatedRtt},
                                              {1, 10},
                                              {2, 20},
                                              {3, kSaturatedNegativeRtt},
                                              {4, -5},
                                              {5, kSaturatedRtt}}));
  EXPECT_EQ(stats.saturated_high, 2u);
  EXPECT_EQ(stats.saturated_low, 1u);
  EXPECT_EQ(stats.negative_rtts, 1u);
  ASSERT_TRUE(stats.rtt);
  EXPECT_EQ(stats.rtt->count, 3u);
  EXPECT_EQ(stats.rtt->min, -5);
  EXPECT_EQ(stats.rtt->max, 20);
  EXPECT_DOUBLE_EQ(stats.rtt->mean, 25.0 / 3);
}

TEST(Summarise, OnlySaturatedRttsGiveNoStatistics) {
  const ReplyStats stats = summarise(replies({{0, kSaturatedRtt}}));
  EXPECT_FALSE(stats.rtt);
  ASSERT_EQ(stats.chart.buckets.size(), 1u);
  EXPECT_EQ(stats.chart.buckets[0].replies, 1u);
  EXPECT_EQ(stats.chart.buckets[0].measured, 0u);
}

TEST(Summarise, MomentsOfHugeRttsDoNotOverflow) {
  const ReplyStats stats =
      summarise(replies({{0, 9000000000000}, {1, 9000000000000}, {2, 9000000000000}}));
  ASSERT_TRUE(stats.rtt);
  EXPECT_DOUBLE_EQ(stats.rtt->mean, 9e12);
  EXPECT_DOUBLE_EQ(stats.rtt->stddev, 0);
}

TEST(Percentile, NearestRank) {
  struct Case {
    std::vector<std::int64_t> values;
    unsigned percent;
    std::int64_t expected;
  };
  std::vector<std::int64_t> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  const Case cases[] = {
      {{7}, 50, 7},      {{7}, 99, 7},        {{1, 2}, 50, 1},
      {{1, 2}, 51, 2},   {hundred, 50, 50},   {hundred, 90, 90},
      {hundred, 99, 99}, {hundred, 100, 100}, {{5, -3, 9, 1}, 50, 1},
  };
  for (Case c : cases) EXPECT_EQ(percentile(c.values, c.percent), c.expected);
}

TEST(Chart, BucketsAreAlignedInTheZoneAndKeepEmptyOnes) {
  Replies many;
  for (std::int64_t i = 0; i < 1000; ++i) {
    if (i >= 400 && i < 600) continue;  // a silence
    many.add(i, i % 10, {.unix_seconds = 5003 + i, .offset_minutes = 60});
  }
  const ReplyStats stats = summarise(many, 100);
  // 1000 s in at most 100 buckets: 15 s each, from a quarter minute in the zone.
  EXPECT_EQ(stats.chart.width, 15);
  EXPECT_EQ((stats.chart.first_second + 3600) % 15, 0);
  EXPECT_EQ(stats.chart.first_second, 4995);
  ASSERT_EQ(stats.chart.buckets.size(), 68u);
  const Bucket& first = stats.chart.buckets.front();
  EXPECT_EQ(first.replies, 7u);  // 5003 to 5009
  EXPECT_EQ(first.p1, 0);
  EXPECT_EQ(first.p50, 3);
  EXPECT_EQ(first.p99, 6);
  const Bucket& full = stats.chart.buckets[1];  // ids 7 to 21
  EXPECT_EQ(full.measured, 15u);
  EXPECT_EQ((std::array{full.p1, full.p10, full.p50, full.p90, full.p99}),
            (std::array<std::int64_t, 5>{0, 0, 5, 9, 9}));
  EXPECT_EQ(stats.chart.buckets[30].replies, 0u);  // in the silence
}

TEST(Chart, ReportTimesOutOfOrderStillLandInTheirBuckets) {
  // The clock stepped back by a minute halfway: the later replies interleave with the earlier
  // ones, and each bucket must still hold exactly its own RTTs, whether they lie close together
  // (counted) or far apart (ordered).
  for (const std::int64_t scale : {1, 1000003}) {
    SCOPED_TRACE(scale);
    Replies replies;
    std::map<std::int64_t, std::vector<std::int64_t>> by_minute;
    for (std::int64_t i = 0; i < 600; ++i) {
      const std::int64_t second = 10000 * 60 + (i < 300 ? i : i - 60);
      const std::int64_t rtt = ((i * 37) % 101 - 3) * scale;
      replies.add(i, i == 9 ? kSaturatedRtt : rtt, {.unix_seconds = second, .offset_minutes = 0});
      if (i != 9) by_minute[second / 60].push_back(rtt);
    }
    const ReplyStats stats = summarise(replies, 10);
    ASSERT_EQ(stats.chart.width, 60);
    ASSERT_EQ(stats.chart.buckets.size(), by_minute.size());
    EXPECT_EQ(stats.out_of_order, 0u);  // ids still came in order
    for (auto& [minute, rtts] : by_minute) {
      const Bucket& bucket =
          stats.chart
              .buckets[static_cast<std::size_t>(minute * 60 - stats.chart.first_second) / 60];
      EXPECT_EQ(bucket.measured, rtts.size()) << minute;
      EXPECT_EQ((std::array{bucket.p1, bucket.p10, bucket.p50, bucket.p90, bucket.p99}),
                (std::array{percentile(rtts, 1), percentile(rtts, 10), percentile(rtts, 50),
                            percentile(rtts, 90), percentile(rtts, 99)}))
          << minute;
    }
    EXPECT_EQ(stats.chart.buckets[0].replies, 60u);  // the saturated one counts as a reply
  }
}

TEST(Losses, OutagesLongestFirstAndShortLossesSpreadWhereTheyHappened) {
  // One reply a second from t = 0, ids = seconds, with losses of 1, 2, 12 and 30 ids.
  Replies replies;
  for (std::int64_t second = 0; second < 600; ++second) {
    const bool lost = second == 70 || second == 130 || second == 131 ||
                      (second >= 200 && second < 212) || (second >= 400 && second < 430);
    if (!lost) replies.add(second, 5, {.unix_seconds = second, .offset_minutes = 0});
  }
  const ReplyStats stats = summarise(replies, 10);
  ASSERT_EQ(stats.loss_periods.size(), 4u);
  EXPECT_EQ(stats.outages, (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(stats.short_losses.periods, 2u);
  EXPECT_EQ(stats.short_losses.ids, 3u);
  EXPECT_EQ(stats.short_losses.single, 1u);
  ASSERT_EQ(stats.chart.width, 60);
  std::vector<double> lost;
  for (const Bucket& bucket : stats.chart.buckets) lost.push_back(bucket.lost);
  // Outages are drawn as bands of their own, not in the loss per bucket.
  EXPECT_EQ(lost, (std::vector<double>{0, 1, 2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_NEAR(stats.chart.buckets[1].loss_ratio(), 1.0 / 60, 1e-12);
}

TEST(Losses, AGapOverManyBucketsIsSpreadEvenlyAndNeverWalked) {
  Replies replies;
  replies.add(0, 1, {.unix_seconds = 0, .offset_minutes = 0});
  replies.add(8, 1, {.unix_seconds = 1000, .offset_minutes = 0});  // 7 ids over 999 s
  replies.add(INT64_MAX, 1, {.unix_seconds = 1001, .offset_minutes = 0});
  const ReplyStats stats = summarise(replies, 100);
  double total = 0;
  for (const Bucket& bucket : stats.chart.buckets) total += bucket.lost;
  EXPECT_NEAR(total, 7, 1e-9);
  ASSERT_EQ(stats.chart.width, 15);
  EXPECT_NEAR(stats.chart.buckets[50].lost, 7.0 * 15 / 999, 1e-9);
  EXPECT_EQ(stats.outages.size(), 1u);
}

TEST(LevelShifts, StepsAgainstTheLevelBeforeThemTimedToTheMinute) {
  // A run of one reply a second, as stretches of minutes at one RTT (0: no reply); each RTT
  // wobbles by up to 2 ms from second to second.
  using Stretches = std::vector<std::pair<std::int64_t, std::int64_t>>;  // minutes, RTT
  constexpr std::int64_t kDayMinutes = 24 * 60;
  struct Case {
    const char* name;
    Stretches stretches;
    // first minute, minutes, median, before, after (0: to the end)
    std::vector<std::array<std::int64_t, 5>> shifts;
    std::int64_t step_second = 0;  // a step inside a minute, at this second of it
  };
  const Case cases[] = {
      // A quarter of an hour.
      {"quarter_hour_step_to_the_end", {{8, 30}, {7, 150}}, {{8, 7, 151, 31, 0}}},
      {"quarter_hour_five_minutes_up", {{5, 30}, {5, 45}, {5, 30}}, {{5, 5, 46, 31, 31}}},
      {"quarter_hour_four_minutes_are_no_change", {{5, 30}, {4, 45}, {6, 30}}, {}},
      // The step at 8m30s: the minute it falls in is mostly the old level's.
      {"a_step_inside_a_minute", {{8, 30}, {7, 150}}, {{9, 6, 151, 31, 0}}, 30},
      {"a_third_is_not_more_than_a_third", {{5, 30}, {10, 40}}, {}},
      {"small_rtts_need_two_ms", {{5, 1}, {10, 2}}, {}},
      // Far above and back within hours: an episode, not a change of level.
      {"a_burst_far_above_is_an_episode", {{20, 25}, {20, 400}, {20, 25}}, {}},
      // A day.
      {"a_day_with_an_hour_up", {{780, 20}, {60, 30}, {600, 20}}, {{780, 60, 31, 21, 21}}},
      {"stray_minutes_back_do_not_end_a_change",
       {{60, 20}, {20, 40}, {2, 20}, {20, 40}, {60, 20}},
       {{60, 42, 41, 21, 21}}},
      {"minutes_without_replies_are_passed_over",
       {{60, 20}, {30, 30}, {30, 0}, {30, 30}, {60, 20}},
       {{60, 90, 31, 21, 21}}},
      // A week.
      {"a_week_with_three_days_up",
       {{kDayMinutes, 23}, {3 * kDayMinutes, 48}, {2 * kDayMinutes, 23}},
       {{kDayMinutes, 3 * kDayMinutes, 49, 24, 24}}},
      {"a_week_to_the_end",
       {{3 * kDayMinutes, 15}, {4 * kDayMinutes, 85}},
       {{3 * kDayMinutes, 4 * kDayMinutes, 86, 16, 0}}},
  };
  // Two days of a cycle of 10 ms from trough to crest over 25 ms: no change.
  Stretches cycle;
  for (int minute = 0; minute < 2 * kDayMinutes; ++minute) {
    cycle.emplace_back(
        1, std::llround(25 + 5 * std::cos((minute % kDayMinutes - 20 * 60) / double(kDayMinutes) *
                                          2 * std::numbers::pi)));
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"a_daily_cycle_is_not_a_change", cycle, {}});
  constexpr std::int64_t kStart = 7200;  // 04:00 in the zone
  // Columns shorter than a minute or an hour, and columns of days.
  for (const std::size_t buckets : {600u, 3u}) {
    for (const Case& c : all) {
      SCOPED_TRACE(std::string(c.name) + " in at most " + std::to_string(buckets) + " buckets");
      Replies replies;
      std::int64_t second = 0;
      for (std::size_t i = 0; i < c.stretches.size(); ++i) {
        const auto [minutes, rtt] = c.stretches[i];
        for (std::int64_t s = 0; s < minutes * 60; ++s, ++second) {
          // The step inside a minute: the last stretch's RTT begins that late.
          const bool early = c.step_second > 0 && i + 1 == c.stretches.size() && s < c.step_second;
          const std::int64_t value = early ? c.stretches[i - 1].second : rtt;
          if (value > 0)
            replies.add(second, value + second % 3,
                        {.unix_seconds = kStart + second, .offset_minutes = 120});
        }
      }
      const ReplyStats stats = summarise(replies, buckets);
      std::vector<std::array<std::int64_t, 5>> got;
      for (const LevelShift& shift : stats.level_shifts) {
        EXPECT_EQ(shift.from.offset_minutes, 120);
        got.push_back({(shift.from.unix_seconds - kStart) / 60, shift.seconds / 60, shift.median,
                       shift.before, shift.after.value_or(0)});
      }
      EXPECT_EQ(got, c.shifts);
      // Columns of half an hour are too coarse to hold the burst.
      EXPECT_EQ(stats.episodes.empty(),
                std::string_view(c.name).find("burst") == std::string::npos || buckets == 3);
    }
  }
}

TEST(Episodes, FarAboveTheLevelLongestFirst) {
  // Two hours at 20 ms, with 400 ms for 20 minutes from 00:10 and for 30 minutes from 01:10;
  // a single late reply is no episode.
  Replies replies;
  for (std::int64_t second = 0; second < 7200; ++second) {
    const bool high = (second >= 600 && second < 1800) || (second >= 4200 && second < 6000);
    const std::int64_t rtt = second == 3000 ? 3000 : high ? 400 + second % 7 : 20;
    replies.add(second, rtt, {.unix_seconds = 1714514400 + second, .offset_minutes = 120});
  }
  const ReplyStats stats = summarise(replies);
  ASSERT_EQ(stats.episodes.size(), 2u);
  EXPECT_EQ(stats.episodes[0].from.unix_seconds, 1714514400 + 4200);
  EXPECT_EQ(stats.episodes[0].seconds, 1800);
  EXPECT_EQ(stats.episodes[0].peak, 406);
  EXPECT_EQ(stats.episodes[1].from.unix_seconds, 1714514400 + 600);
  EXPECT_EQ(stats.episodes[1].seconds, 1200);
  EXPECT_TRUE(stats.level_shifts.empty());
}

// One probe a second for `seconds`, each lost with the chance given by `loss(second)`.
template <typename Loss>
Replies probes(std::int64_t seconds, Loss loss, std::uint32_t seed = 7) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> chance(0, 1);
  Replies out;
  out.reserve(static_cast<std::size_t>(seconds));
  for (std::int64_t second = 0; second < seconds; ++second) {
    if (chance(random) < loss(second)) continue;
    out.add(second, 20, {.unix_seconds = 1714514400 + second, .offset_minutes = 120});
  }
  return out;
}

// How many tint columns fall in each class, "none" last.
std::array<std::size_t, kLossClassCount + 1> class_histogram(const Chart& chart) {
  std::array<std::size_t, kLossClassCount + 1> out{};
  for (const TintColumn& column : tint_columns(chart)) ++out[loss_class(column.ratio)];
  return out;
}

TEST(LossTint, UniformLossReadsAsOneClassAtEveryScale) {
  struct Case {
    double loss;
    std::size_t loss_class;
  };
  for (const Case c : {Case{0.005, 1}, Case{0.01, 1}, Case{0.08, 2}}) {
    for (const std::int64_t seconds : {600, 2 * 3600, 86400, 7 * 86400}) {
      SCOPED_TRACE(std::to_string(c.loss) + " over " + std::to_string(seconds) + " s");
      const ReplyStats stats = summarise(probes(seconds, [&](std::int64_t) { return c.loss; }));
      const auto histogram = class_histogram(stats.chart);
      std::size_t columns = 0;
      for (std::size_t count : histogram) columns += count;
      ASSERT_GT(columns, 0u);
      EXPECT_GE(histogram[c.loss_class] * 10, columns * 9)
          << "classes " << testing::PrintToString(histogram);
    }
  }
}

TEST(LossTint, ASteadyRateOnAClassBoundKeepsOneClassBesideOtherRates) {
  // Five days of steady loss with a day at another rate in the middle, each rate near a class
  // bound: away from the changes (their neighbourhoods blur them), each keeps one class.
  struct Case {
    double quiet, day;
  };
  constexpr std::int64_t kDay = 86400, kBlur = 4 * 3600;
  for (const Case c : {Case{0.0027, 0.03}, Case{0.001, 0.003}, Case{0.0029, 0.0301}}) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::to_string(c.quiet) + " then " + std::to_string(c.day) + ", seed " +
                   std::to_string(seed));
      const ReplyStats stats = summarise(probes(
          5 * kDay, [&](std::int64_t second) { return second / kDay == 2 ? c.day : c.quiet; },
          seed));
      const Chart& chart = stats.chart;
      std::set<std::size_t> quiet, day;
      for (const TintColumn& column : tint_columns(chart)) {
        const std::int64_t begins =
            chart.first_second - 1714514400 + static_cast<std::int64_t>(column.first) * chart.width;
        const std::int64_t ends =
            chart.first_second - 1714514400 + static_cast<std::int64_t>(column.end) * chart.width;
        if (begins >= 2 * kDay + kBlur && ends <= 3 * kDay - kBlur) {
          day.insert(loss_class(column.ratio));
        } else if (ends <= 2 * kDay - kBlur || begins >= 3 * kDay + kBlur) {
          quiet.insert(loss_class(column.ratio));
        }
      }
      EXPECT_EQ(day.size(), 1u) << testing::PrintToString(day);
      EXPECT_EQ(quiet.size(), 1u) << testing::PrintToString(quiet);
    }
  }
}

TEST(LossTint, ColumnsHoldEnoughIdsToEstimateARate) {
  // A single lost id in ten minutes is a low rate, never a column of its own.
  const ReplyStats one =
      summarise(probes(600, [](std::int64_t second) { return second == 300 ? 1.0 : 0.0; }));
  for (const TintColumn& column : tint_columns(one.chart)) {
    EXPECT_EQ(loss_class(column.ratio), 0u);
    double ids = 0;
    for (std::size_t i = column.first; i < column.end; ++i) {
      ids += one.chart.buckets[i].lost + static_cast<double>(one.chart.buckets[i].replies);
    }
    EXPECT_GE(ids, kTintIds);
  }
  EXPECT_EQ(tint_columns(one.chart).size(), 1u);
  // Too short a run to tell a rate: no tint at all.
  const ReplyStats short_run =
      summarise(probes(200, [](std::int64_t second) { return second == 100 ? 1.0 : 0.0; }));
  EXPECT_TRUE(tint_columns(short_run.chart).empty());
}

TEST(LossTint, AnEpisodeStandsOutOfSteadyLoss) {
  // A day of 0.1% loss, with 10% for twenty minutes from 10:00: the episode shows, and does not
  // raise the hours around it.
  const std::int64_t from = 10 * 3600, to = from + 1200;
  const ReplyStats stats = summarise(probes(
      86400, [&](std::int64_t second) { return second >= from && second < to ? 0.1 : 0.001; }));
  const Chart& chart = stats.chart;
  std::size_t episode = 0, around = 0;
  for (const TintColumn& column : tint_columns(chart)) {
    const std::int64_t start = chart.first_second - 1714514400;
    const std::int64_t begins = start + static_cast<std::int64_t>(column.first) * chart.width;
    const std::int64_t ends = start + static_cast<std::int64_t>(column.end) * chart.width;
    const std::size_t shade = loss_class(column.ratio);
    if (begins >= from && ends <= to) episode += shade == 2;
    const bool near = ends > from - 3 * 3600 && begins < to + 3 * 3600;
    if (near && (ends <= from || begins >= to)) around += shade >= 1 && shade < kLossClassCount;
  }
  EXPECT_GE(episode, 1u);
  EXPECT_EQ(around, 0u);
}

}  // namespace
}  // namespace udprtt::report
