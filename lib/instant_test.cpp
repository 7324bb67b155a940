/*
 * Pins down how Instant is written, parsed, carried and subtracted, mainly through tables of
 * cases. Each table is a struct of inputs and expected results that one parameterised test runs
 * row by row, with a PrintTo that lets GoogleTest show a failing row as text. Expected moments are
 * built from a few epoch constants plus plain arithmetic, so they do not lean on the calendar code
 * under test. A separate walk through the days of years 0 to 9999 formats dates and parses them
 * back. The tests share only constants, so their order does not matter.
 */
#include "instant.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace udprtt {

// Failures show the instant as text rather than as bytes.
void PrintTo(const Instant& instant, std::ostream* out) {
  *out << instant.rfc3339_seconds() << " +" << instant.nanos() << "ns (offset "
       << instant.offset_seconds() << "s)";
}

namespace {

// The packet form as a string of its own, or why it cannot be written.
Expected<std::string> rfc3339_nano(const Instant& instant) {
  // The span parameter has a fixed extent, so the array must have exactly kMaxNanoLength elements
  // to convert to it.
  char text[Instant::kMaxNanoLength];
  const auto length = instant.write_rfc3339_nano(text);
  if (!length) return std::unexpected(length.error());
  // The writer adds no terminating NUL, so the string has to be built from the returned length.
  return std::string(text, *length);
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t k2024May1 = 1'714'521'600;     // 2024-05-01T00:00:00Z
constexpr std::int64_t kYear10000 = 253'402'300'800;  // 10000-01-01T00:00:00Z
constexpr std::int64_t kYear1 = -62'135'596'800;      // 0001-01-01T00:00:00Z

// One moment with both of its text forms. When `fails` is set, only the packet form is expected to
// fail; `seconds` must still hold the full report text.
struct FormatCase {
  std::int64_t unix_seconds;
  std::int32_t nanos;
  std::int32_t offset;
  std::string nano;     // rfc3339_nano, or the end of its error
  std::string seconds;  // rfc3339_seconds
  bool fails = false;
};

void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << c.nano;
}

class FormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, Writes) {
  const FormatCase& c = GetParam();
  const Instant instant = Instant::from_unix(c.unix_seconds, c.nanos, c.offset);
  const auto nano = rfc3339_nano(instant);
  if (c.fails) {
    ASSERT_FALSE(nano.has_value()) << *nano;
    // Only the end of the message is compared, so a row stays valid whatever text stands before
    // it.
    EXPECT_TRUE(nano.error().text.ends_with(c.nano)) << nano.error().text;
  } else {
    ASSERT_TRUE(nano.has_value()) << nano.error().text;
    EXPECT_EQ(*nano, c.nano);
  }
  // Checked for failing rows too, because the report form has to write years and offsets that the
  // packet form refuses.
  EXPECT_EQ(instant.rfc3339_seconds(), c.seconds);
}

// The lowest int32 offset, -2,147,483,648 s, is cut toward zero to -2,147,483,640 s, which is
// 35,791,394 minutes or 596,523 hours and 14 minutes. In the same way 86,399 s becomes 86,340 s
// and shows as +23:59, the largest offset the packet form accepts, while -30 s becomes 0 and shows
// as Z. The year -1 row shows that the sign comes before the padding to four digits.
INSTANTIATE_TEST_SUITE_P(
    Instants, FormatTest,
    testing::Values(
        FormatCase{k2024May1 + 10 * 3600, 123'456'700, 7200, "2024-05-01T12:00:00.1234567+02:00",
                   "2024-05-01T12:00:00+02:00"},
        // Whole second: no point; zero offset: Z.
        FormatCase{k2024May1, 0, 0, "2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z"},
        FormatCase{k2024May1, 1, 0, "2024-05-01T00:00:00.000000001Z", "2024-05-01T00:00:00Z"},
        FormatCase{k2024May1, 100'000'000, 0, "2024-05-01T00:00:00.1Z", "2024-05-01T00:00:00Z"},
        FormatCase{k2024May1, 999'999'999, 0, "2024-05-01T00:00:00.999999999Z",
                   "2024-05-01T00:00:00Z"},
        // The offset moves the date back across a month end.
        FormatCase{k2024May1, 0, -(5 * 3600 + 30 * 60), "2024-04-30T18:30:00-05:30",
                   "2024-04-30T18:30:00-05:30"},
        // Offsets with seconds are shown cut to whole minutes, clock fields alike.
        FormatCase{k2024May1, 0, 3630, "2024-05-01T01:00:00+01:00", "2024-05-01T01:00:00+01:00"},
        FormatCase{k2024May1, 0, -30, "2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z"},
        FormatCase{k2024May1, 0, 86'399, "2024-05-01T23:59:00+23:59", "2024-05-01T23:59:00+23:59"},
        FormatCase{k2024May1, 0, 86'400, "timezone hour outside of range [0,23]",
                   "2024-05-02T00:00:00+24:00", true},
        FormatCase{k2024May1, 0, -86'400, "timezone hour outside of range [0,23]",
                   "2024-04-30T00:00:00-24:00", true},
        // Offsets of 100 hours and more take the digits they need.
        FormatCase{k2024May1, 0, 360'000, "timezone hour outside of range [0,23]",
                   "2024-05-05T04:00:00+100:00", true},
        FormatCase{k2024May1, 0, std::numeric_limits<std::int32_t>::min(),
                   "timezone hour outside of range [0,23]", "1956-04-12T20:46:00-596523:14", true},
        // Ends of the year range, judged in the instant's own zone.
        FormatCase{kYear1, 0, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        FormatCase{kYear1, 0, -3600, "0000-12-31T23:00:00-01:00", "0000-12-31T23:00:00-01:00"},
        FormatCase{kYear1 - 366 * 86'400 - 1, 0, 0, "year outside of range [0,9999]",
                   "-0001-12-31T23:59:59Z", true},
        FormatCase{kYear10000 - 1, 999'999'999, 0, "9999-12-31T23:59:59.999999999Z",
                   "9999-12-31T23:59:59Z"},
        FormatCase{kYear10000 - 3600, 0, 3600, "year outside of range [0,9999]",
                   "10000-01-01T00:00:00+01:00", true},
        FormatCase{kYear10000, 0, 0, "year outside of range [0,9999]", "10000-01-01T00:00:00Z",
                   true}));

TEST(InstantTest, ZeroInstantIsYearOne) {
  EXPECT_EQ(Instant().unix_seconds(), kYear1);
  EXPECT_EQ(rfc3339_nano(Instant()).value(), "0001-01-01T00:00:00Z");
  // Equality compares the stored seconds, nanoseconds and offset, so this also shows that
  // from_unix adds exactly the epoch shift that unix_seconds takes away.
  EXPECT_EQ(Instant::from_unix(kYear1, 0, 0), Instant());
}

TEST(InstantTest, FromUnixCarriesNanosAndHoldsExtremes) {
  EXPECT_EQ(Instant::from_unix(10, -1, 0), Instant::from_unix(9, 999'999'999, 0));
  EXPECT_EQ(Instant::from_unix(10, 2'000'000'001, 0), Instant::from_unix(12, 1, 0));
  // Far beyond year 9999 the date is still computed, not wrapped.
  EXPECT_FALSE(rfc3339_nano(Instant::from_unix(kMax, 0, 0)).has_value());
  EXPECT_FALSE(rfc3339_nano(Instant::from_unix(kMin, -1, 0)).has_value());
  // The carry of -1 would go below the int64 range, so the seconds are held at the low end instead
  // of wrapping to a large positive value.
  EXPECT_EQ(Instant::from_unix(kMin, -1, 0).unix_seconds(), kMin);
  // Adding the epoch shift to kMax would overflow, so the stored seconds are held at the top, in a
  // year near 292 billion. The leading 2 is enough to tell this from a wrapped value, whose
  // negative year would start with a minus sign.
  EXPECT_EQ(Instant::from_unix(kMax, 999'999'999, 0).rfc3339_seconds().substr(0, 1), "2");
}

// A text and what it must parse to. The numeric fields are read only when `error` is empty, so
// rows for rejected texts leave them at zero.
struct ParseCase {
  std::string text;
  std::string error;  // empty when the text parses
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;
  std::int32_t offset = 0;
};

// PrintToString puts quotes around the text, which makes an empty string or a leading or trailing
// space visible in a failure.
void PrintTo(const ParseCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.text);
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
  const ParseCase& c = GetParam();
  const auto parsed = Instant::parse_rfc3339(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed.has_value()) << parsed->rfc3339_seconds();
    // The whole message must match here, so rewording an error in the parser means changing these
    // rows as well.
    EXPECT_EQ(parsed.error().text, c.error);
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  // The offset takes part in the comparison, so a text that names the right moment in the wrong
  // zone fails.
  EXPECT_EQ(*parsed, Instant::from_unix(c.unix_seconds, c.nanos, c.offset));
}

// The parser's own constant is local to its source file, so the text is repeated here and the two
// must be kept the same.
constexpr const char* kShape =
    "expected YYYY-MM-DDTHH:MM:SS[.fraction] followed by Z, +HH:MM or -HH:MM";

// The parser checks the shape before the ranges, so a malformed text gives kShape and a
// well-formed one with a bad field names that field. For ".5" one digit is read and scaled by
// 100,000,000 to give 500,000,000 ns. The row ending in a backslash escape has the length of a
// text with a numeric zone, so it is the missing sign that rejects it. The first 2024-02-29 row
// goes back 62 days from 1 May: 1 in February, 31 in March and 30 in April.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    testing::Values(
        ParseCase{"2024-05-01T12:00:00.1234567+02:00", "", k2024May1 + 10 * 3600, 123'456'700,
                  7200},
        ParseCase{"2024-05-01T00:00:00Z", "", k2024May1},
        ParseCase{"2024-05-01t00:00:00z", "", k2024May1},
        ParseCase{"2024-05-01T00:00:00-00:00", "", k2024May1},
        ParseCase{"2024-04-30T18:30:00-05:30", "", k2024May1, 0, -(5 * 3600 + 30 * 60)},
        ParseCase{"2024-05-01T00:00:00.5Z", "", k2024May1, 500'000'000},
        // Beyond nine digits the fraction is cut, not rounded.
        ParseCase{"2024-05-01T00:00:00.1234567899999Z", "", k2024May1, 123'456'789},
        ParseCase{"0000-01-01T00:00:00Z", "", kYear1 - 366 * 86'400},
        ParseCase{"9999-12-31T23:59:59.999999999+23:59", "", kYear10000 - 1 - (23 * 60 + 59) * 60,
                  999'999'999, (23 * 60 + 59) * 60},
        ParseCase{"2024-02-29T00:00:00Z", "", k2024May1 - (1 + 31 + 30) * 86'400},
        ParseCase{"2000-02-29T00:00:00Z", "", 951'782'400},
        ParseCase{"2023-02-29T00:00:00Z", "day 29 out of range [1,28] for 2023-02"},
        ParseCase{"1900-02-29T00:00:00Z", "day 29 out of range [1,28] for 1900-02"},
        ParseCase{"2024-04-31T00:00:00Z", "day 31 out of range [1,30] for 2024-04"},
        ParseCase{"2024-05-00T00:00:00Z", "day 0 out of range [1,31] for 2024-05"},
        ParseCase{"2024-00-01T00:00:00Z", "month 0 out of range [1,12]"},
        ParseCase{"2024-13-01T00:00:00Z", "month 13 out of range [1,12]"},
        ParseCase{"2024-05-01T24:00:00Z", "hour 24 out of range [0,23]"},
        ParseCase{"2024-05-01T00:60:00Z", "minute 60 out of range [0,59]"},
        ParseCase{"2016-12-31T23:59:60Z", "second 60 out of range [0,59]"},
        ParseCase{"2024-05-01T00:00:00+24:00", "zone offset hour 24 out of range [0,23]"},
        ParseCase{"2024-05-01T00:00:00+01:60", "zone offset minute 60 out of range [0,59]"},
        ParseCase{"", kShape}, ParseCase{"2024-05-01", kShape},
        ParseCase{"2024-05-01T00:00:00", kShape}, ParseCase{"2024-05-01 00:00:00Z", kShape},
        ParseCase{"2024-05-01T00:00:00.Z", kShape}, ParseCase{"2024-05-01T00:00:00,5Z", kShape},
        ParseCase{"2024-05-01T00:00:00+0200", kShape}, ParseCase{"2024-05-01T00:00:00+02", kShape},
        ParseCase{"2024-05-01T00:00:00Z ", kShape}, ParseCase{" 2024-05-01T00:00:00Z", kShape},
        ParseCase{"+2024-05-01T00:00:00Z", kShape}, ParseCase{"12024-05-01T00:00:00Z", kShape},
        ParseCase{"2024-5-01T00:00:00Z", kShape}, ParseCase{"2024-05-01T00:00:00ZZ", kShape},
        ParseCase{"\\u0032024-05-01T00:00:00Z", kShape},
        ParseCase{"2024-05-01T00:00:00\\u005A", kShape},
        ParseCase{"2024-05-01T00:00:0-Z", kShape}));

// Days from year 0 to 9999 against a plain day counter: catches leap-year and month-length faults
// in both directions. The calendar repeats every 400 years, so two whole cycles, today and the
// last years show every kind of day; the counter still runs through all of them.
TEST(InstantTest, EveryDayRoundTrips) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Year 0 is a leap year in this calendar, so it starts 366 days before year 1.
  std::int64_t day_start = kYear1 - 366 * 86'400;
  char expected[64];
  for (int year = 0; year <= 9999; ++year) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const bool checked = year < 800 || (year >= 1900 && year < 2100) || year >= 9900;
    for (int month = 1; month <= 12; ++month) {
      const int length = month == 2 && leap ? 29 : kDays[month - 1];
      for (int day = 1; day <= length; ++day, day_start += 86'400) {
        // Skips only the checks; the loop header still moves day_start on by a day, which the
        // later years and the final check depend on.
        if (!checked) continue;
        // 45,296 s is 12:34:56, far enough from midnight that the offset of one hour west changes
        // the hour to 11 but leaves the date alone.
        const Instant instant = Instant::from_unix(day_start + 45'296, 7, -3600);  // 12:34:56 UTC
        std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT11:34:56.000000007-01:00", year,
                      month, day);
        const auto text = rfc3339_nano(instant);
        // ASSERT ends the test at the first wrong day; with EXPECT, one calendar fault could
        // report hundreds of thousands of failures.
        ASSERT_EQ(text.value(), expected);
        ASSERT_EQ(Instant::parse_rfc3339(*text).value(), instant) << expected;
      }
    }
  }
  // Confirms the counter itself: 10,000 years must add up to 3,652,425 days, or the expected dates
  // above were paired with the wrong seconds.
  EXPECT_EQ(day_start, kYear10000);
}

// `nanoseconds` is `to` minus `from`, so it is negative when `to` is the earlier moment.
struct BetweenCase {
  Instant from, to;
  std::int64_t nanoseconds;
};

void PrintTo(const BetweenCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.from) << " to " << testing::PrintToString(c.to);
}

class BetweenTest : public testing::TestWithParam<BetweenCase> {};

TEST_P(BetweenTest, Subtracts) {
  const BetweenCase& c = GetParam();
  EXPECT_EQ(nanoseconds_between(c.from, c.to), c.nanoseconds);
}

Instant at(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offset = 0) {
  return Instant::from_unix(seconds, nanos, offset);
}

// 9,223,372,036 s and 854,775,807 ns make exactly kMax, so one nanosecond more must saturate. On
// the low side the nanoseconds still count upward: -9,223,372,037 s plus 145,224,192 ns is exactly
// kMin, and 145,224,191 ns lies one below it. An int64 of nanoseconds spans about 292 years each
// way, so the rows reaching to year 1 or year 9999 saturate too.
INSTANTIATE_TEST_SUITE_P(
    Pairs, BetweenTest,
    testing::Values(BetweenCase{at(k2024May1), at(k2024May1), 0},
                    BetweenCase{at(k2024May1, 999'999'999), at(k2024May1 + 1, 1), 2},
                    BetweenCase{at(k2024May1 + 1, 1), at(k2024May1, 999'999'999), -2},
                    BetweenCase{at(k2024May1, 41'700'000), at(k2024May1), -41'700'000},
                    // The zone a moment is shown in does not change it.
                    BetweenCase{at(k2024May1, 5, 7200), at(k2024May1, 5, -19'800), 0},
                    // Exactly the int64 ends, and one nanosecond past them.
                    BetweenCase{at(0), at(9'223'372'036, 854'775'807), kMax},
                    BetweenCase{at(0), at(9'223'372'036, 854'775'808), kMax},
                    BetweenCase{at(0), at(-9'223'372'037, 145'224'192), kMin},
                    BetweenCase{at(0), at(-9'223'372'037, 145'224'191), kMin},
                    BetweenCase{at(9'223'372'036, 854'775'807), at(0), -kMax},
                    // The zero instant to today, and today to the end of year 9999.
                    BetweenCase{Instant(), at(k2024May1), kMax},
                    BetweenCase{at(kYear10000 - 1, 999'999'999), at(k2024May1), kMin},
                    BetweenCase{at(kMin, 0), at(kMax, 999'999'999), kMax},
                    BetweenCase{at(kMax, 999'999'999), at(kMin, 0), kMin}));

TEST(InstantTest, NowIsNearTheSystemClock) {
  const Instant now = Instant::now();
  const std::int64_t system = std::time(nullptr);
  // The two clocks are read one after the other, so a few seconds are allowed for a slow machine.
  EXPECT_LE(std::abs(now.unix_seconds() - system), 5);
  // Succeeds only if the local year is within 0..9999 and the zone offset is under 24 hours, which
  // a garbled reading would probably break.
  EXPECT_TRUE(rfc3339_nano(now).has_value());
}

}  // namespace
}  // namespace udprtt
