#include "instant.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "calendar.h"

namespace udprtt {

namespace {

constexpr std::int64_t kSecondsPerDay = calendar::kDay;
constexpr std::int32_t kNanosPerSecond = 1'000'000'000;
// 0001-01-01T00:00:00Z, the zero instant, in seconds before the Unix epoch.
constexpr std::int64_t kUnixEpoch = 719'162 * kSecondsPerDay;

using calendar::Civil;
using calendar::civil_from_days;
using calendar::days_from_civil;
using calendar::days_in_month;
using calendar::floor_div;

static_assert(days_from_civil(1, 1, 1) * kSecondsPerDay == -kUnixEpoch);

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

// "00" to "99": two digits with one look-up.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Two decimal digits of 0..99 at `out`; gives the end.
char* put_two_digits(char* out, int value) {
  std::memcpy(out, &kDigitPairs[2 * value], 2);
  return out + 2;
}

// "-MM-DDTHH:MM:SS", all that follows the year in the date and time of day; gives the end.
char* put_after_year(char* out, const Fields& f) {
  *out++ = '-';
  out = put_two_digits(out, f.date.month);
  *out++ = '-';
  out = put_two_digits(out, f.date.day);
  *out++ = 'T';
  out = put_two_digits(out, f.hour);
  *out++ = ':';
  out = put_two_digits(out, f.minute);
  *out++ = ':';
  return put_two_digits(out, f.second);
}

// YYYY-MM-DDTHH:MM:SS
void append_date_time(std::string& out, const Fields& f) {
  append_number(out, f.date.year, 4);
  char rest[15];
  out.append(rest, put_after_year(rest, f));
}

// Z, or +HH:MM / -HH:MM (more digits of hours when an offset has them); gives the end.
constexpr std::size_t kLongestOffset = 10;  // "+596523:14": an int32 of seconds reaches no further
char* put_offset(char* out, std::int32_t offset_minutes) {
  if (offset_minutes == 0) {
    *out++ = 'Z';
    return out;
  }
  *out++ = offset_minutes < 0 ? '-' : '+';
  const std::int32_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  const std::int32_t hours = magnitude / 60;
  out = hours < 100 ? put_two_digits(out, hours) : std::to_chars(out, out + 8, hours).ptr;
  *out++ = ':';
  return put_two_digits(out, magnitude % 60);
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

Expected<std::size_t> Instant::write_rfc3339_nano(std::span<char, kMaxNanoLength> out) const {
  const Fields f = fields_of(*this);
  if (f.date.year < 0 || f.date.year > 9999) return fail("year outside of range [0,9999]");
  if (f.offset_minutes / 60 >= 24 || f.offset_minutes / 60 <= -24) {
    return fail("timezone hour outside of range [0,23]");
  }
  // Every field now has a fixed width, so the text is written by position.
  char* p = out.data();
  const int year = static_cast<int>(f.date.year);
  p = put_after_year(put_two_digits(put_two_digits(p, year / 100), year % 100), f);
  if (nanos_ != 0) {
    *p++ = '.';
    // Two halves, so that the digits do not wait on one long chain of divisions.
    const int high = nanos_ / 100'000;  // the first four digits
    const int low = nanos_ % 100'000;   // the last five
    put_two_digits(p, high / 100);
    put_two_digits(p + 2, high % 100);
    put_two_digits(p + 4, low / 1000);
    put_two_digits(p + 6, low / 10 % 100);
    p[8] = static_cast<char>('0' + low % 10);
    int length = 9;
    while (p[length - 1] == '0') --length;
    p += length;
  }
  p = put_offset(p, f.offset_minutes);
  return static_cast<std::size_t>(p - out.data());
}

std::string Instant::rfc3339_seconds() const {
  const Fields f = fields_of(*this);
  std::string out;
  out.reserve(25);
  append_date_time(out, f);
  char offset[kLongestOffset];
  out.append(offset, put_offset(offset, f.offset_minutes));
  return out;
}

Expected<Instant> Instant::parse_rfc3339(std::string_view text) {
  // Fixed positions of YYYY-MM-DDTHH:MM:SS, and at least one byte of zone after them.
  if (text.size() < 20) return fail(kShape);
  bool bad = false;
  const auto digit = [&](std::size_t pos) {
    const unsigned value = static_cast<unsigned char>(text[pos]) - unsigned{'0'};
    bad |= value > 9;
    return static_cast<int>(value);
  };
  const auto two_digits = [&](std::size_t pos) { return digit(pos) * 10 + digit(pos + 1); };
  const int year = two_digits(0) * 100 + two_digits(2);
  const int month = two_digits(5);
  const int day = two_digits(8);
  const int hour = two_digits(11);
  const int minute = two_digits(14);
  const int second = two_digits(17);
  if (bad || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return fail(kShape);
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t first = ++pos;
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) - unsigned{'0'} <= 9) ++pos;
    if (pos == first) return fail(kShape);
    // Digits past the ninth are below a nanosecond: dropped.
    constexpr std::int32_t kScale[] = {1'000'000'000, 100'000'000, 10'000'000, 1'000'000, 100'000,
                                       10'000,        1'000,       100,        10,        1};
    const std::size_t count = pos - first < 9 ? pos - first : 9;
    for (std::size_t i = first; i < first + count; ++i) nanos = nanos * 10 + (text[i] - '0');
    nanos *= kScale[count];
  }
  std::int32_t offset = 0;
  int offset_hour = 0, offset_minute = 0;
  if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    // UTC
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
             text[pos + 3] == ':') {
    offset_hour = two_digits(pos + 1);
    offset_minute = two_digits(pos + 4);
    if (bad) return fail(kShape);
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
  Instant instant;
  instant.seconds_ = local - offset + kUnixEpoch;
  instant.nanos_ = nanos;
  instant.offset_ = offset;
  return instant;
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
