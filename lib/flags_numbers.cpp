// The options that hold numbers (whole numbers, durations, percentages) and their readers. Apart
// from flags.cpp so that a program with text options alone (the client) links none of them: the
// percentage's reader brings in the C++ runtime's floating-point parsing, with its static
// initialisers and the maths library, which cost every start resident memory.
#include <charconv>
#include <limits>

#include "flags.h"

namespace udprtt {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The digits at the front of `text`, taken off it.
std::string_view take_digits(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  std::string_view digits = text.substr(0, n);
  text.remove_prefix(n);
  return digits;
}

struct Unit {
  std::string_view name;
  std::int64_t nanoseconds;
};

// Longest names first, so that "ms" is not read as "m".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

}  // namespace

Expected<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return fail("empty duration");
  if (text.starts_with('-')) return fail("must not be negative (a duration like 150ms or 1.5s)");
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view whole = take_digits(rest);
    std::string_view fraction;
    if (!rest.empty() && rest[0] == '.') {
      rest.remove_prefix(1);
      fraction = take_digits(rest);
    }
    if (whole.empty() && fraction.empty()) return fail("not a duration (like 150ms or 1.5s)");
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (rest.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return fail("missing unit in duration (ns, us, ms, s, m, h)");
    rest.remove_prefix(unit->name.size());

    std::uint64_t number = 0;
    if (!whole.empty()) {
      auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), number);
      if (ec != std::errc() || end != whole.data() + whole.size()) return fail("duration too long");
    }
    if (number > static_cast<std::uint64_t>(kMax / unit->nanoseconds)) {
      return fail("duration too long");
    }
    std::int64_t part = static_cast<std::int64_t>(number) * unit->nanoseconds;
    // Nanoseconds are the finest unit, so the first 18 digits of a fraction are all that count.
    long double scale = 1;
    long double digits = 0;
    for (char c : fraction.substr(0, 18)) {
      digits = digits * 10 + (c - '0');
      scale *= 10;
    }
    // The fraction can carry a whole number just below the limit past it ("2562047.9h").
    const auto fraction_part =
        static_cast<std::int64_t>(digits / scale * static_cast<long double>(unit->nanoseconds));
    if (fraction_part > kMax - part) return fail("duration too long");
    part += fraction_part;
    if (part > kMax - total) return fail("duration too long");
    total += part;
  }
  return std::chrono::nanoseconds(total);
}

Expected<double> parse_percentage(std::string_view text) {
  std::string_view rest = text;
  std::string_view whole = take_digits(rest);
  std::string_view fraction;
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    fraction = take_digits(rest);
  }
  if (!rest.empty() || (whole.empty() && fraction.empty())) {
    return fail("not a percentage (a number from 0 to 100)");
  }
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || value > 100) {
    return fail("not a percentage (a number from 0 to 100)");
  }
  return value;
}

Expected<std::int64_t> parse_count(std::string_view text, std::int64_t min, std::int64_t max) {
  std::string_view rest = text;
  std::string_view digits = take_digits(rest);
  std::int64_t value = 0;
  const std::string range = min == 0 && max == std::numeric_limits<std::int64_t>::max()
                                ? "0 or more"
                                : "from " + std::to_string(min) + " to " + std::to_string(max);
  // A minus sign before digits is a number out of range, not something else.
  if (digits.empty() && text.starts_with('-')) {
    rest = text.substr(1);
    if (!take_digits(rest).empty() && rest.empty()) return fail("must be " + range);
  }
  if (digits.empty() || !rest.empty()) return fail("not a whole number");
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value < min || value > max) {
    return fail("must be " + range);
  }
  return value;
}

const std::int64_t& FlagSet::integer(std::string name, std::int64_t default_value, std::string help,
                                     std::int64_t min, std::int64_t max) {
  return value<std::int64_t>(
      std::move(name), std::to_string(default_value), std::move(help), "int",
      [min, max](std::string_view text) { return parse_count(text, min, max); });
}

const std::chrono::nanoseconds& FlagSet::duration(std::string name, std::string default_value,
                                                  std::string help, std::chrono::nanoseconds max,
                                                  std::string max_text) {
  return value<std::chrono::nanoseconds>(
      std::move(name), std::move(default_value), std::move(help), "duration",
      [max, max_text](std::string_view text) -> Expected<std::chrono::nanoseconds> {
        auto read = parse_duration(text);
        if (read && *read > max) return fail("longer than " + max_text);
        return read;
      });
}

const double& FlagSet::percentage(std::string name, std::string default_value, std::string help) {
  return value<double>(std::move(name), std::move(default_value), std::move(help), "percent",
                       parse_percentage);
}

}  // namespace udprtt
