#include "flags.h"

#include <charconv>
#include <limits>
#include <optional>

#include "console.h"
#include "text.h"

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

namespace {

// A text in double quotes, with the escapes a reader of the usage screen or of an error expects.
std::string escaped_in_quotes(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          hex::append(out, "\\x", c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The words a switch accepts after "=".
Expected<bool> switch_value(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == word) return false;
  }
  return fail("parse error");
}

}  // namespace

void FlagSet::declare(std::string name, std::string default_value, std::string help,
                      std::string kind, bool is_switch, std::unique_ptr<SlotBase> slot) {
  flags_[std::move(name)] = Flag{default_value,   default_value, std::move(help),
                                 std::move(kind), is_switch,     std::move(slot)};
}

const std::string& FlagSet::text(std::string name, std::string default_value, std::string help,
                                 std::string kind) {
  return value<std::string>(
      std::move(name), std::move(default_value), std::move(help), std::move(kind),
      [](std::string_view text) -> Expected<std::string> { return std::string(text); });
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

const bool& FlagSet::toggle(std::string name, std::string help) {
  auto slot = std::make_unique<Slot<bool>>(switch_value);
  const bool& held = slot->value;
  declare(std::move(name), "false", std::move(help), "", true, std::move(slot));
  return held;
}

const std::string& FlagSet::written(std::string_view name) const {
  return flags_.find(name)->second.written;
}

FlagSet::Outcome FlagSet::bad(std::string line) {
  message_ = std::move(line) + "\n" + usage();
  return Outcome::bad;
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> args) {
  message_.clear();
  rest_.clear();
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') {
      if (options_ == Options::first) break;
      rest_.push_back(arg);
      ++next;
      continue;
    }
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + arg);
    ++next;

    std::optional<std::string_view> value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto found = flags_.find(name);
    if (found == flags_.end()) {
      if (name == "h" || name == "help") {
        message_ = usage();
        return Outcome::help;
      }
      return bad("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = found->second;
    if (flag.is_switch) {
      if (!flag.slot->set(value.value_or("true"))) {
        return bad("invalid boolean value " + escaped_in_quotes(*value) + " for -" +
                   std::string(name) + ": parse error");
      }
      flag.written = std::string(value.value_or("true"));
      continue;
    }
    if (!value) {
      if (next == args.size()) return bad("flag needs an argument: -" + std::string(name));
      value = args[next++];
    }
    if (auto set = flag.slot->set(*value); !set) {
      return bad("invalid value " + escaped_in_quotes(*value) + " for flag -" + std::string(name) +
                 ": " + set.error().text);
    }
    flag.written = std::string(*value);
  }
  rest_.insert(rest_.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return Outcome::ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.is_switch) out += " " + flag.kind;
    out += "\n    \t" + flag.help;
    if (!flag.default_value.empty() && !flag.is_switch) {
      out += " (default ";
      out += flag.kind == "string" ? escaped_in_quotes(flag.default_value) : flag.default_value;
      out += ")";
    }
    out += "\n";
  }
  if (!arguments_.empty()) out += arguments_ + "\n";
  return out;
}

std::optional<int> parse_command_line(FlagSet& flags, std::span<const std::string> command_line) {
  switch (flags.parse(command_line.empty() ? command_line : command_line.subspan(1))) {
    case FlagSet::Outcome::help:
      console::write(console::Stream::err, flags.message());
      return kExitSuccess;
    case FlagSet::Outcome::bad:
      console::write(console::Stream::err, flags.message());
      return kExitUsage;
    case FlagSet::Outcome::ok:
      break;
  }
  return std::nullopt;
}

}  // namespace udprtt
