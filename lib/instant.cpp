#include "instant.h"

#include <charconv>
#include <limits>

namespace udprtt {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int32_t kNanosPerSecond = 1'000'000'000;
// 0001-01-01T00:00:00Z, the zero instant, in seconds before the Unix epoch.
constexpr std::int64_t kUnixEpoch = 719'162 * kSecondsPerDay;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar. Plain arithmetic on 400-year
// eras, so it holds for every year an Instant can reach, where time_t routines stop short.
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
};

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
static_assert(days_from_civil(1, 1, 1) * kSecondsPerDay == -kUnixEpoch);

constexpr bool is_leap(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr int days_in_month(std::int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// RFC 3339 writes offsets in whole minutes, so an offset with seconds in it (old local mean times,
// or a TZ such as "X-0:00:30") is shown as the offset cut to whole minutes, toward zero. The clock
// fields are shown in that same offset, so the text still names the instant exactly.
constexpr std::int32_t shown_offset(std::int32_t offset) {
  return offset - offset % 60;
}

// The date and time of day an instant shows in its zone.
struct Fields {
  Civil date;
  int hour, minute, second;
  std::int32_t offset_minutes;
};

Fields fields_of(const Instant& instant) {
  const std::int64_t seconds = instant.unix_seconds();
  const std::int32_t offset = shown_offset(instant.offset_seconds());
  // Split before adding the offset: the seconds may lie anywhere in the int64 range.
  std::int64_t days = floor_div(seconds, kSecondsPerDay);
  std::int64_t second_of_day = seconds % kSecondsPerDay;
  if (second_of_day < 0) second_of_day += kSecondsPerDay;
  second_of_day += offset;
  const std::int64_t carry = floor_div(second_of_day, kSecondsPerDay);
  days += carry;
  second_of_day -= carry * kSecondsPerDay;
  const int sod = static_cast<int>(second_of_day);
  return {civil_from_days(days), sod / 3600, sod / 60 % 60, sod % 60, offset / 60};
}

void append_number(std::string& out, std::int64_t value, int width) {
  if (value < 0) {
    out += '-';
    // The year of an Instant stays far from INT64_MIN, so the negation cannot overflow.
    value = -value;
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (auto length = end - digits; length < width; ++length) out += '0';
  out.append(digits, end);
}

// YYYY-MM-DDTHH:MM:SS
void append_date_time(std::string& out, const Fields& f) {
  append_number(out, f.date.year, 4);
  out += '-';
  append_number(out, f.date.month, 2);
  out += '-';
  append_number(out, f.date.day, 2);
  out += 'T';
  append_number(out, f.hour, 2);
  out += ':';
  append_number(out, f.minute, 2);
  out += ':';
  append_number(out, f.second, 2);
}

// Z, or +HH:MM / -HH:MM.
void append_offset(std::string& out, std::int32_t offset_minutes) {
  if (offset_minutes == 0) {
    out += 'Z';
    return;
  }
  out += offset_minutes < 0 ? '-' : '+';
  const std::int32_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  append_number(out, magnitude / 60, 2);
  out += ':';
  append_number(out, magnitude % 60, 2);
}

// Reads `count` decimal digits at `pos`, or gives -1.
int read_digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string out_of_range(const char* what, int value, int low, int high) {
  return std::string(what) + " " + std::to_string(value) + " out of range [" + std::to_string(low) +
         "," + std::to_string(high) + "]";
}

constexpr const char* kShape =
    "expected YYYY-MM-DDTHH:MM:SS[.fraction] followed by Z, +HH:MM or -HH:MM";

}  // namespace

Instant Instant::from_unix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_seconds) {
  // Carry nanoseconds outside 0..999'999'999 into the seconds.
  const std::int64_t carry = floor_div(nanos, kNanosPerSecond);
  nanos = static_cast<std::int32_t>(nanos - carry * kNanosPerSecond);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  Instant instant;
  // Moments beyond the int64 range of seconds are held at its ends.
  if (seconds > kMax - kUnixEpoch - carry) {
    instant.seconds_ = kMax;
  } else if (carry < 0 && seconds < kMin - carry) {
    instant.seconds_ = kMin + kUnixEpoch;
  } else {
    instant.seconds_ = seconds + carry + kUnixEpoch;
  }
  instant.nanos_ = nanos;
  instant.offset_ = offset_seconds;
  return instant;
}

std::int64_t Instant::unix_seconds() const {
  return seconds_ - kUnixEpoch;
}

Expected<std::string> Instant::rfc3339_nano() const {
  const Fields f = fields_of(*this);
  if (f.date.year < 0 || f.date.year > 9999) return fail("year outside of range [0,9999]");
  if (f.offset_minutes / 60 >= 24 || f.offset_minutes / 60 <= -24) {
    return fail("timezone hour outside of range [0,23]");
  }
  std::string out;
  out.reserve(35);
  append_date_time(out, f);
  if (nanos_ != 0) {
    char digits[10];
    std::int32_t rest = nanos_;
    for (int i = 8; i >= 0; --i, rest /= 10) digits[i] = static_cast<char>('0' + rest % 10);
    int length = 9;
    while (digits[length - 1] == '0') --length;
    out += '.';
    out.append(digits, length);
  }
  append_offset(out, f.offset_minutes);
  return out;
}

std::string Instant::rfc3339_seconds() const {
  const Fields f = fields_of(*this);
  std::string out;
  out.reserve(25);
  append_date_time(out, f);
  append_offset(out, f.offset_minutes);
  return out;
}

Expected<Instant> Instant::parse_rfc3339(std::string_view text) {
  // Fixed positions of YYYY-MM-DDTHH:MM:SS.
  const int year = read_digits(text, 0, 4);
  const int month = read_digits(text, 5, 2);
  const int day = read_digits(text, 8, 2);
  const int hour = read_digits(text, 11, 2);
  const int minute = read_digits(text, 14, 2);
  const int second = read_digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return fail(kShape);
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t first = ++pos;
    // Digits past the ninth are below a nanosecond: read and dropped.
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      if (pos - first < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    if (pos == first) return fail(kShape);
    for (std::size_t n = pos - first; n < 9; ++n) nanos *= 10;
  }
  std::int32_t offset = 0;
  int offset_hour = 0, offset_minute = 0;
  if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    // UTC
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
             text[pos + 3] == ':' && (offset_hour = read_digits(text, pos + 1, 2)) >= 0 &&
             (offset_minute = read_digits(text, pos + 4, 2)) >= 0) {
    offset = (offset_hour * 60 + offset_minute) * 60 * (text[pos] == '-' ? -1 : 1);
  } else {
    return fail(kShape);
  }

  if (month < 1 || month > 12) return fail(out_of_range("month", month, 1, 12));
  if (day < 1 || day > days_in_month(year, month)) {
    std::string text = out_of_range("day", day, 1, days_in_month(year, month)) + " for ";
    append_number(text, year, 4);
    text += '-';
    append_number(text, month, 2);
    return fail(std::move(text));
  }
  if (hour > 23) return fail(out_of_range("hour", hour, 0, 23));
  if (minute > 59) return fail(out_of_range("minute", minute, 0, 59));
  // A leap second (:60) has no place on a clock that counts 86'400 seconds a day.
  if (second > 59) return fail(out_of_range("second", second, 0, 59));
  if (offset_hour > 23) return fail(out_of_range("zone offset hour", offset_hour, 0, 23));
  if (offset_minute > 59) return fail(out_of_range("zone offset minute", offset_minute, 0, 59));

  const std::int64_t local =
      days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return from_unix(local - offset, nanos, offset);
}

std::int64_t nanoseconds_between(const Instant& from, const Instant& to) {
  // Seconds since year 1 span the whole int64 range, so the exact difference needs 128 bits.
  __extension__ using Wide = __int128;
  const Wide difference = (Wide{to.unix_seconds()} - Wide{from.unix_seconds()}) * kNanosPerSecond +
                          (to.nanos() - from.nanos());
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (difference > kMax) return kMax;
  if (difference < kMin) return kMin;
  return static_cast<std::int64_t>(difference);
}

}  // namespace udprtt
