/// Window: a stretch of report time told on its own, by -since and -until and by each day of
/// -days, with one rule for both: a window holds the lines whose report time falls in it, its
/// loss is the ids missing between its first and its last reply, and the silence at its edges
/// (an outage that crosses them) is told apart, measured as an outage is, and not counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar.h"
#include "error.h"
#include "line.h"
#include "stats.h"

namespace udprtt::report {

/// One end of a window: a moment, or a plain date's midnight on the clock of each line (the
/// zone offset that line carries), so that a date means the same day as the log shows it.
struct TimeBound {
  std::int64_t seconds = 0;  // unix seconds; for a date, its midnight as if in UTC
  bool date = false;
  std::string text;  // as given

  /// `time` on this bound's scale: unix seconds, or the line's own clock for a date.
  std::int64_t scale(ReportTime time) const {
    return calendar::clock_seconds(time.unix_seconds,
                                   date ? std::int64_t{time.offset_minutes} * 60 : 0);
  }
  /// The bound in unix seconds, for a line shown at this offset.
  std::int64_t unix_at(std::int64_t offset_minutes) const {
    return seconds - (date ? offset_minutes * 60 : 0);
  }
};

/// "2026-12-01", or an RFC 3339 time: "2026-12-01T00:00:00+01:00", "...Z", fractions of a second
/// allowed. Report times are whole seconds, so a fraction stands for the next whole second.
Expected<TimeBound> parse_time_bound(std::string_view text);

/// -since (inclusive) and -until (exclusive); neither: the whole log.
struct Window {
  std::optional<TimeBound> since, until;

  enum class Place { before, inside, after };
  bool bounded() const { return since || until; }
  Place place(ReportTime time) const {
    if (since && since->scale(time) < since->seconds) return Place::before;
    if (until && until->scale(time) >= until->seconds) return Place::after;
    return Place::inside;
  }
};

/// Fails when the window holds no time at all: -until not after -since. A date against a moment
/// fails only when no zone offset of a day or less puts them in order.
Expected<void> check_window(const Window& window);

/// "from A to before B", "from A on", "before B".
std::string window_text(const Window& window);

/// The silence at a window's edges, measured as an outage is: from the window's start to its
/// first reply, and from a second after its last reply to the window's end.
inline std::int64_t silence_after_start(std::int64_t start, std::int64_t first_reply) {
  return first_reply > start ? first_reply - start : 0;
}
inline std::int64_t silence_before_end(std::int64_t last_reply, std::int64_t end) {
  return end > last_reply + 1 ? end - last_reply - 1 : 0;
}

/// One calendar day of a run (midnight to midnight on the clock of its lines; a day whose
/// offset changes is still one day) as a window of its own.
struct DayFigures {
  std::int64_t day = 0;  // days since 1970-01-01 on the lines' clock
  std::uint64_t replies = 0, missing = 0;
  double loss_percent = 0;
  std::uint64_t outages = 0;
  std::int64_t outage_seconds = 0;
  // Seconds without a reply at the day's edges while the run went on (the parts of an outage
  // across midnight, the silence at the run's end, a whole day without a line): not counted.
  std::int64_t silent = 0;
  std::optional<std::int64_t> p50, p99;  // ms, of the true measurements
  std::optional<JitterStats> jitter;     // from J = 0 at the day's start
};

/// "YYYY-MM-DD" of a day number.
std::string day_text(std::int64_t day);

/// What is known of a run around its replies, for cutting it into days.
struct RunSpan {
  ReportTime first, last;                // its first and last timed lines
  std::optional<std::int64_t> cut_from;  // the window's start, when the run had lines before it
  std::optional<std::int64_t> cut_to;    // the window's end, when the run has lines after it
  std::optional<std::int64_t> ended;     // its last timed error line (unix seconds)
};

/// The run's days, from the day of its first timed line (or of the window's start) to that of
/// its last (or of the window's end), the first `most`; `not_kept` counts the others. Each day's
/// replies are copied apart in turn, so that memory grows by one day's replies.
std::vector<DayFigures> day_figures(const Replies& replies, const RunSpan& span, std::size_t most,
                                    std::uint64_t& not_kept);

}  // namespace udprtt::report
