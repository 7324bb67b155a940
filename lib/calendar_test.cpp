#include "calendar.h"

#include <gtest/gtest.h>

namespace udprtt::calendar {
namespace {

// Division that truncates toward zero puts every time before 1970 in the day or column after
// its own.
TEST(Calendar, FloorDivRoundsDown) {
  struct Case {
    std::int64_t a, b, quotient;
  };
  for (const Case c : {Case{7, 2, 3},
                       {-7, 2, -4},
                       {7, -2, -4},
                       {-7, -2, 3},
                       {-6, 2, -3},
                       {0, 5, 0},
                       {-1, kDay, -1},
                       {-kDay, kDay, -1}}) {
    EXPECT_EQ(floor_div(c.a, c.b), c.quotient) << c.a << " / " << c.b;
  }
}

// The day a zone's clock shows, where the offset carries a moment across midnight, before 1970
// and onto or past a leap day; and that day's midnight on the same clock.
TEST(Calendar, DayOnAZonesClock) {
  struct Case {
    std::int64_t unix_seconds, offset_seconds, day;
    Civil date;
  };
  const Case cases[] = {
      {0, 0, 0, {1970, 1, 1}},
      {-1, 0, -1, {1969, 12, 31}},
      {-kDay, 0, -1, {1969, 12, 31}},
      {-kDay - 1, 0, -2, {1969, 12, 30}},
      {23 * kHour, kHour, 1, {1970, 1, 2}},     // 23:00Z is midnight at +01:00
      {kHour - 1, -kHour, -1, {1969, 12, 31}},  // 00:59:59Z is the evening before at -01:00
      {kHour, -kHour, 0, {1970, 1, 1}},         // and 01:00Z its midnight
      {19'783 * kDay + 16'200, -5 * kHour, 19'782, {2024, 2, 29}},  // back onto a leap day
      {11'015 * kDay + 12 * kHour, 14 * kHour, 11'016, {2000, 2, 29}},
      {-25'509 * kDay + 23 * kHour, 2 * kHour, -25'508, {1900, 3, 1}},  // 1900 has no 29th
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unix_seconds << " at offset " << c.offset_seconds);
    EXPECT_EQ(day_of(c.unix_seconds, c.offset_seconds), c.day);
    EXPECT_EQ(civil_from_days(c.day), c.date);
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.day);
    const std::int64_t start = midnight(c.day, c.offset_seconds);
    EXPECT_LE(start, c.unix_seconds);
    EXPECT_GT(start + kDay, c.unix_seconds);
    EXPECT_EQ(day_of(start, c.offset_seconds), c.day);
    EXPECT_EQ(day_of(start - 1, c.offset_seconds), c.day - 1);
  }
}

// Ticks of a time axis fall on whole steps of the zone's clock; one already on a step is kept.
TEST(Calendar, NextMultipleOnAZonesClock) {
  struct Case {
    std::int64_t unix_seconds, step, offset_seconds, next;
  };
  for (const Case c : {Case{0, kHour, 0, 0},
                       {1, kHour, 0, kHour},
                       {-1, kHour, 0, 0},
                       {-kHour - 1, kHour, 0, -kHour},
                       {0, kHour, 30 * kMinute, 30 * kMinute},  // +00:30: the hour at 00:30Z
                       {0, kDay, 19'800, kDay - 19'800},        // +05:30: its next midnight
                       {-2 * kHour, kDay, -kHour, kHour}}) {    // -01:00, before 1970
    EXPECT_EQ(next_multiple(c.unix_seconds, c.step, c.offset_seconds), c.next)
        << c.unix_seconds << " step " << c.step << " offset " << c.offset_seconds;
  }
}

}  // namespace
}  // namespace udprtt::calendar
