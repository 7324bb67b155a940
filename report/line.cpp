#include "line.h"

#include <charconv>

namespace udprtt::report {

namespace {

using Kind = Line::Kind;

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

bool leap(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// The value of `count` decimal digits at `text[at]`, or -1 when one of them is no digit.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    if (digit > 9) return -1;
    value = value * 10 + static_cast<int>(digit);
  }
  return value;
}

void append_digits(std::string& out, std::int64_t value, int width) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  for (auto length = end - buffer; length < width; ++length) out += '0';
  out.append(buffer, end);
}

// A whole decimal int64, sign allowed, nothing else around it.
std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The lines that follow a report time and " | ".
Line timed(std::string_view rest, ReportTime time) {
  Line line;
  line.time = time;
  if (consume(rest, "Received: ")) {
    const std::size_t bar = rest.find(" | RTT: ");
    if (bar == std::string_view::npos || !rest.ends_with(" ms")) return {};
    auto id = integer(rest.substr(0, bar));
    auto rtt = integer(rest.substr(bar + 8, rest.size() - bar - 8 - 3));
    if (!id || !rtt) return {};
    line.kind = Kind::reply;
    line.id = *id;
    line.rtt_ms = *rtt;
  } else if (rest.starts_with("Error receiving response ")) {
    line.kind = Kind::receive_error;
  } else if (rest.starts_with("Error decoding response ")) {
    line.kind = Kind::decode_error;
  } else {
    return {};
  }
  return line;
}

}  // namespace

std::optional<ReportTime> parse_report_time(std::string_view text) {
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  int offset = 0;
  if (text.size() == 20) {
    if (text[19] != 'Z') return std::nullopt;
  } else {
    const int offset_hours = digits(text, 20, 2), offset_minutes = digits(text, 23, 2);
    if ((text[19] != '+' && text[19] != '-') || text[22] != ':' || offset_hours < 0 ||
        offset_hours > 23 || offset_minutes < 0 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset = (offset_hours * 60 + offset_minutes) * (text[19] == '-' ? -1 : 1);
  }
  const std::int64_t local =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  return ReportTime{local - offset * 60, offset};
}

std::string format_report_time(ReportTime time) {
  const std::int64_t offset = time.offset_minutes;
  const std::int64_t local = time.unix_seconds + offset * 60;
  std::int64_t days = local / 86400, seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  const Civil date = civil_from_days(days);
  std::string out;
  out.reserve(25);
  append_digits(out, date.year, 4);
  out += '-';
  append_digits(out, date.month, 2);
  out += '-';
  append_digits(out, date.day, 2);
  out += 'T';
  append_digits(out, seconds / 3600, 2);
  out += ':';
  append_digits(out, seconds / 60 % 60, 2);
  out += ':';
  append_digits(out, seconds % 60, 2);
  if (offset == 0) {
    out += 'Z';
  } else {
    out += offset < 0 ? '-' : '+';
    append_digits(out, (offset < 0 ? -offset : offset) / 60, 2);
    out += ':';
    append_digits(out, (offset < 0 ? -offset : offset) % 60, 2);
  }
  return out;
}

Line parse_line(std::string_view text) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  Line line;
  // Report lines come first: they are nearly all of a log.
  if (text.size() > 23 && text[0] >= '0' && text[0] <= '9') {
    const std::size_t bar = text.find(" | ", 20);
    if (bar == 20 || bar == 25) {
      if (auto time = parse_report_time(text.substr(0, bar)))
        return timed(text.substr(bar + 3), *time);
    }
    return line;
  }
  if (consume(text, "Starting UDP ping to ")) {
    line.kind = Kind::start;
    line.target = text;
  } else if (text.starts_with("Error resolving address: ")) {
    line.kind = Kind::resolve_error;
  } else if (text.starts_with("Error dialing UDP: ")) {
    line.kind = Kind::dial_error;
  } else if (text.starts_with("Error creating packet: ")) {
    line.kind = Kind::create_error;
  } else if (text.starts_with("Error sending packet: ")) {
    line.kind = Kind::send_error;
  }
  return line;
}

}  // namespace udprtt::report
