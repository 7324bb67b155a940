/*
 * Splits a log's path into folder, name and rotation, and sorts logs into reading order.
 * log_name() and is_log_file() both strip ".gz" and then look for ".log" with a rotation suffix
 * beside it, sharing take_rotation() so that they agree on what a suffix is. reading_order()
 * groups files by the folder and name found that way and uses rotation and age only to break ties
 * between equal times.
 */
#include "log_name.h"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "file.h"

namespace udprtt::report {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of up to 18 digits, which fits.
std::int64_t number(std::string_view digits) {
  // Eighteen digits stay below 10^18, well within 64 bits. Later digits are ignored, so longer
  // numbers that begin alike compare equal.
  std::int64_t value = 0;
  for (char c : digits.substr(0, 18)) value = value * 10 + (c - '0');
  return value;
}

// Takes a rotation suffix off `last`: ".N" or "-DATE" (eight digits or more).
bool take_rotation(std::string_view& last, LogName& out) {
  // Leaves `last` and `out` untouched when it returns false. A separator at the very start does
  // not count, so a name never becomes empty.
  const std::size_t at = last.find_last_of(".-");
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view digits = last.substr(at + 1);
  if (!all_digits(digits)) return false;
  if (last[at] == '.') {
    out.rotation = LogName::Rotation::numbered;
    // Negated so that ascending order puts older files first: .2 gives -2, before .1 with -1.
    out.age = -number(digits);
  } else {
    if (digits.size() < 8) return false;
    out.rotation = LogName::Rotation::dated;
    out.age = number(digits);
  }
  last.remove_suffix(last.size() - at);
  return true;
}

}  // namespace

LogName log_name(std::string_view path) {
  LogName out;
  const std::size_t slash = path.find_last_of(kPathSeparators);
  std::string_view last = path;
  if (slash != std::string_view::npos) {
    out.folder = std::string(path.substr(0, slash + 1));
    last.remove_prefix(slash + 1);
  }
  // Takes a suffix only if something remains before it, so ".log" keeps its whole name.
  const auto take = [&](std::string_view suffix) {
    if (last.size() <= suffix.size() || !last.ends_with(suffix)) return false;
    last.remove_suffix(suffix.size());
    return true;
  };
  take(".gz");
  // "b.log.1" as logrotate names it, and "b-20261218.log" as its dateext with an extension does.
  // A suffix counts only beside ".log": "10.0.0.1.log" is the log "10.0.0.1".
  if (take(".log")) {
    LogName dated;
    std::string_view rest = last;
    if (take_rotation(rest, dated) && dated.rotation == LogName::Rotation::dated) {
      last = rest;
      out.rotation = dated.rotation;
      out.age = dated.age;
    }
  } else {
    std::string_view rest = last;
    LogName rotated;
    if (take_rotation(rest, rotated) && rest.size() > 4 && rest.ends_with(".log")) {
      last = rest.substr(0, rest.size() - 4);
      out.rotation = rotated.rotation;
      out.age = rotated.age;
    }
  }
  out.name = std::string(last);
  return out;
}

bool is_log_file(std::string_view path) {
  const std::size_t slash = path.find_last_of(kPathSeparators);
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.size() > 3 && last.ends_with(".gz")) last.remove_suffix(3);
  const auto named_log = [](std::string_view name) {
    return name.size() > 4 && name.ends_with(".log");
  };
  if (named_log(last)) return true;
  LogName rotated;
  // The order matters: take_rotation() shortens `last`, and the shortened name is then tested.
  return take_rotation(last, rotated) && named_log(last);
}

std::vector<std::size_t> reading_order(const std::vector<LogToOrder>& logs) {
  // Each file's log: the first file of it named, and its earliest first time.
  std::vector<std::size_t> log_of(logs.size());
  // Only the slot of a log's first file is used; the other files reach it through log_of.
  std::vector<std::optional<std::int64_t>> earliest(logs.size());
  for (std::size_t i = 0; i < logs.size(); ++i) {
    log_of[i] = i;
    for (std::size_t j = 0; j < i; ++j) {
      if (logs[j].name.same_log(logs[i].name)) {
        log_of[i] = log_of[j];
        break;
      }
    }
    std::optional<std::int64_t>& first = earliest[log_of[i]];
    if (logs[i].first_time && (!first || *logs[i].first_time < *first)) first = logs[i].first_time;
  }
  const auto key = [&](std::size_t i) {
    const LogToOrder& log = logs[i];
    const std::optional<std::int64_t>& first = earliest[log_of[i]];
    return std::tuple(!first, first.value_or(0), log_of[i], !log.first_time,
                      log.first_time.value_or(0), log.name.rotation, log.name.age);
  };
  std::vector<std::size_t> order(logs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so files with equal keys stay in the order given.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  return order;
}

}  // namespace udprtt::report
