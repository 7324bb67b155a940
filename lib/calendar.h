/// Calendar: days, dates and times of day on a zone's own clock, in the proleptic Gregorian
/// calendar, on plain integer arithmetic that holds before 1970 and far beyond time_t's years.
#pragma once

#include <cstdint>

namespace udprtt::calendar {

inline constexpr std::int64_t kMinute = 60, kHour = 3600, kDay = 86'400;

/// a / b rounded toward minus infinity (b != 0): times before 1970 are negative, and their day
/// or column is the one that begins before them.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

/// Unix seconds as the clock of a zone `offset_seconds` east of UTC reads them, counted from
/// that clock's midnight of 1970-01-01.
constexpr std::int64_t clock_seconds(std::int64_t unix_seconds, std::int64_t offset_seconds) {
  return unix_seconds + offset_seconds;
}

/// The day, since 1970-01-01, that a zone's clock shows at `unix_seconds`.
constexpr std::int64_t day_of(std::int64_t unix_seconds, std::int64_t offset_seconds) {
  return floor_div(clock_seconds(unix_seconds, offset_seconds), kDay);
}

/// Unix seconds of the midnight that begins `day` on the clock of a zone `offset_seconds` east.
constexpr std::int64_t midnight(std::int64_t day, std::int64_t offset_seconds) {
  return day * kDay - offset_seconds;
}

/// The first moment at or after `unix_seconds` at which a zone's clock shows a whole multiple of
/// `step` seconds (a whole hour, a midnight...).
constexpr std::int64_t next_multiple(std::int64_t unix_seconds, std::int64_t step,
                                     std::int64_t offset_seconds) {
  return (floor_div(clock_seconds(unix_seconds, offset_seconds) - 1, step) + 1) * step -
         offset_seconds;
}

constexpr bool is_leap(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

/// Days in a month (1..12) of a year.
constexpr int days_in_month(std::int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

/// Days since 1970-01-01 of a date. Arithmetic on 400-year eras, so it holds for every year.
constexpr std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

struct Civil {
  std::int64_t year;
  int month, day;

  friend constexpr bool operator==(const Civil&, const Civil&) = default;
};

/// The date of a day since 1970-01-01; the inverse of days_from_civil.
constexpr Civil civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = floor_div(days, 146'097);
  const std::int64_t day_of_era = days - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // March is 0
  const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {year_of_era + era * 400 + (month <= 2), month, day};
}

static_assert(days_from_civil(1970, 1, 1) == 0);

}  // namespace udprtt::calendar
