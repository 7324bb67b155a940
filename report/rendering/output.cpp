/*
 * Turns values of a report into the short texts and figures that its outputs share, such as
 * places, durations, run titles and outage times. Log text goes through printable() before it is
 * joined with fixed words, so callers must not escape the results again. Silences are measured in
 * seconds first and then worded by duration_text(). The report and its runs are only read.
 */
#include "output.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "escape.h"

namespace udprtt::report {

std::string printable(std::string_view text) {
  return escape_controls(text);
}

std::string where(const Report& report, Location location) {
  const std::string& file = location.file < report.files.size() ? report.files[location.file] : "";
  return printable(file) + ":" + std::to_string(location.line);
}

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string duration_text(std::int64_t seconds) {
  std::string out;
  if (seconds < 0) {
    out = "-";
    seconds = -seconds;
  }
  const std::int64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60,
                                seconds % 60};
  static constexpr const char* kUnits[] = {"d", "h", "m", "s"};
  bool started = false;
  for (int i = 0; i < 4; ++i) {
    // Leading zero units are skipped, but not the seconds, so 0 gives "0s". Once a unit is
    // written, the later ones are kept and padded to two digits: 3605 becomes "1h00m05s".
    if (!started && parts[i] == 0 && i < 3) continue;
    if (started && parts[i] < 10) out += '0';
    out += std::to_string(parts[i]) + kUnits[i];
    started = true;
  }
  return out;
}

std::optional<std::int64_t> silent_run_seconds(const SilentRun& silent) {
  if (!silent.last_reply) return std::nullopt;
  const ReportTime end = silent.first_reply.value_or(silent.next_line);
  // The second of the last reply is not counted: a reply at 100 and an end at 110 leave 9 seconds.
  // Equal times or a clock set back would give a negative number, hence the floor of 0.
  return std::max<std::int64_t>(0, end.unix_seconds - silent.last_reply->unix_seconds - 1);
}

std::string silent_run_text(const Report& report, const SilentRun& silent) {
  std::string out = (silent.target ? printable(*silent.target) : "(no start line)") + " (from " +
                    where(report, silent.begins) + "): silent throughout the window";
  out += silent.last_reply ? ", no reply since " + format_report_time(*silent.last_reply) +
                                 " (its last before the window)"
                           : ", no reply before the window either";
  out += silent.first_reply
             ? " until " + format_report_time(*silent.first_reply) + " (its first after it)"
             : ", nor after it up to its line at " + format_report_time(silent.next_line);
  // Without a first reply the length would reach only to the run's next line, so the text leaves
  // it out.
  if (const auto seconds = silent_run_seconds(silent); seconds && silent.first_reply) {
    out += ": " + duration_text(*seconds) + " without a reply";
  }
  return out;
}

std::string silence_text(const Run& run) {
  const std::int64_t seconds = silent_at_end(run).value_or(0);
  return seconds >= 2 ? "no reply for the last " + duration_text(seconds) : "";
}

std::string runs_not_kept_text(const Report& report, std::size_t index) {
  // A gap shows as a jump in run numbers between neighbours: 5 then 9 gives the line, 5 then 6
  // gives none. Index 0 has no neighbour before it.
  if (index == 0 || index >= report.runs.size() || report.runs_not_kept == 0 ||
      report.runs[index].number == report.runs[index - 1].number + 1) {
    return "";
  }
  return "... " + plural(report.runs_not_kept, "run", "runs") + " between these, counted but " +
         "not kept (the first " + std::to_string(RunSplitter::kRunsKeptAtStart) + " and the last " +
         std::to_string(RunSplitter::kRunsKeptAtEnd) + " are kept)";
}

bool never_started(const Run& run) {
  return !run.target && run.stats.replies == 0 && !run.errors.empty() &&
         run.errors.front().where.file == run.begins.file &&
         run.errors.front().where.line == run.begins.line;
}

std::string run_title(const Run& run) {
  const std::string name = run.name ? printable(*run.name) : "";
  if (run.target)
    return name.empty() ? printable(*run.target) : name + ", " + printable(*run.target);
  if (never_started(run)) {
    // never_started() has already checked that errors is not empty, which front() needs.
    return (name.empty() ? "" : name + ", ") + "not started: " + printable(run.errors.front().text);
  }
  return name.empty() ? "(no start line)" : name + " (no start line)";
}

std::int64_t outage_seconds(const LossPeriod& outage) {
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The count is unsigned; capping it before the cast keeps a huge one from turning negative.
  return static_cast<std::int64_t>(std::min(outage.count, kLongest));
}

std::int64_t outage_downtime(const ReplyStats& stats) {
  // Saturating: the ids of a crafted log can stand for more seconds than a number holds.
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();
  std::int64_t downtime = 0;
  for (std::size_t k : stats.outages) {
    const std::int64_t seconds = outage_seconds(stats.loss_periods[k]);
    // The room left is compared before adding, since the sum itself could overflow.
    downtime = seconds > kLongest - downtime ? kLongest : downtime + seconds;
  }
  return downtime;
}

ReportTime outage_start(const LossPeriod& outage) {
  // If the clock went back across the outage, the reply that ended it has the earlier time, and
  // the start is taken from that one with its own offset: times of 500 and then 200 give 201.
  const ReportTime& before =
      outage.after.unix_seconds <= outage.before.unix_seconds ? outage.after : outage.before;
  return {.unix_seconds = before.unix_seconds + 1, .offset_minutes = before.offset_minutes};
}

}  // namespace udprtt::report
