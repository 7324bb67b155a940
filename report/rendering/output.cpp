#include "output.h"

#include <algorithm>
#include <limits>

namespace udprtt::report {

std::string where(const Report& report, Location location) {
  const std::string& file = location.file < report.files.size() ? report.files[location.file] : "";
  return printable(file) + ":" + std::to_string(location.line);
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
    return (name.empty() ? "" : name + ", ") + "not started: " + printable(run.errors.front().text);
  }
  return name.empty() ? "(no start line)" : name + " (no start line)";
}

std::int64_t outage_seconds(const LossPeriod& outage) {
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(outage.count, kLongest));
}

std::int64_t outage_downtime(const ReplyStats& stats) {
  // Saturating: the ids of a crafted log can stand for more seconds than a number holds.
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();
  std::int64_t downtime = 0;
  for (std::size_t k : stats.outages) {
    const std::int64_t seconds = outage_seconds(stats.loss_periods[k]);
    downtime = seconds > kLongest - downtime ? kLongest : downtime + seconds;
  }
  return downtime;
}

ReportTime outage_start(const LossPeriod& outage) {
  const ReportTime& before =
      outage.after.unix_seconds <= outage.before.unix_seconds ? outage.after : outage.before;
  return {.unix_seconds = before.unix_seconds + 1, .offset_minutes = before.offset_minutes};
}

}  // namespace udprtt::report
