/*
 * Builds the plain text report as one string. text_report writes the window, then for each run its
 * block and its table of days, then the totals of logs with several runs, and last the lines it
 * could not recognise. The helpers append whole lines to the `out` they are given and keep no
 * state between calls, so the order of calls is the order on the page. They count and sort nothing
 * themselves: lists are printed in the order the statistics hold them. Figures that are absent or
 * zero mostly drop their line, and `every_loss` adds the full list of loss periods.
 */
#include <string>

#include "output.h"

namespace udprtt::report {

namespace {

constexpr std::size_t kOutagesShown = 5;
// Caps the level changes and the episodes separately, so a run can show up to five of each.
constexpr std::size_t kShiftsShown = 5;

// A label padded so that the values line up.
std::string field(std::string_view label) {
  std::string out = "  ";
  out += label;
  // The width covers the two spaces of indent, so a label has 15 characters at most: resize would
  // cut a longer one, and one of exactly 15 would touch its value. "Negative RTTs:" has 14 and
  // leaves a single space.
  out.resize(17, ' ');
  return out;
}
// As wide as what field() returns, so that continuation lines stand under the first value. Change
// both widths together.
const std::string kMore(17, ' ');

// Both ends are included: 5 and 5 give "id 5", 5 and 7 give "ids 5 to 7".
std::string id_range(std::int64_t first, std::int64_t last) {
  return first == last ? "id " + std::to_string(first)
                       : "ids " + std::to_string(first) + " to " + std::to_string(last);
}

std::string loss_period(const LossPeriod& period) {
  return id_range(period.first_missing, period.last_missing) + " (" + std::to_string(period.count) +
         "): between " + format_report_time(period.after) + " and " +
         format_report_time(period.before);
}

// The outages: one alone as it is; several with their count and downtime first, then the
// longest few. Then what the shorter losses add up to.
void losses(std::string& out, const ReplyStats& stats, bool every_loss) {
  // Ends its line itself, so the callers add only the label or the indent before it.
  auto outage_line = [&](const LossPeriod& outage) {
    return duration_text(outage_seconds(outage)) + " from " +
           format_report_time(outage_start(outage)) + ", " +
           id_range(outage.first_missing, outage.last_missing) + " (" +
           std::to_string(outage.count) + ")\n";
  };
  if (stats.outages.size() == 1) {
    // `outages` holds indexes into `loss_periods`, not the periods themselves.
    out += field("Outages:") + outage_line(stats.loss_periods[stats.outages.front()]);
  } else if (stats.outages.size() > 1) {
    out += field("Outages:") + std::to_string(stats.outages.size()) + ", " +
           duration_text(outage_downtime(stats)) + " in all; the longest:\n";
    // Nothing is sorted here: "the longest" holds only while `stats.outages` comes longest first.
    for (std::size_t i = 0; i < stats.outages.size() && i < kOutagesShown; ++i) {
      out += kMore + outage_line(stats.loss_periods[stats.outages[i]]);
    }
  }
  // With 8 outages, five are listed and this line tells of "3 shorter outages". The cap holds with
  // `every_loss` too, but the hint at the option is then dropped, because the full list follows
  // below.
  if (stats.outages.size() > kOutagesShown) {
    out += kMore + "... and " +
           plural(stats.outages.size() - kOutagesShown, "shorter outage", "shorter outages") +
           (every_loss ? "\n" : " (-losses lists them all)\n");
  }
  const auto& brief = stats.short_losses;
  if (brief.periods > 0) {
    out += field("Short losses:") + plural(brief.ids, "id", "ids") + " in " +
           plural(brief.periods, "period", "periods") + " of under " + std::to_string(kOutageIds) +
           " ids (" + std::to_string(brief.single) + " single" +
           (every_loss ? "" : "; -losses lists them") + ")\n";
  }
  // Goes through all of `loss_periods`, so the outages told above appear here again among the
  // short losses, without a cap.
  if (every_loss) {
    for (std::size_t i = 0; i < stats.loss_periods.size(); ++i) {
      out += (i == 0 ? field("Loss periods:") : kMore) + loss_period(stats.loss_periods[i]) + "\n";
    }
  }
}

// The changes of the RTT's level in time order, each as a step in time, then the episodes far
// above it, longest first.
void level_shift(std::string& out, const ReplyStats& stats) {
  // Without RTT figures neither the level changes nor the episodes are told.
  if (!stats.rtt) return;
  const std::vector<LevelShift>& shifts = stats.level_shifts;
  for (std::size_t i = 0; i < shifts.size() && i < kShiftsShown; ++i) {
    const LevelShift& shift = shifts[i];
    std::string line = "from " + format_report_time(shift.from);
    // An empty `after` means that no later level followed, so the line says "to the end" in place
    // of a duration.
    if (!shift.after) {
      line += ": " + std::to_string(shift.median) + " ms (was " + std::to_string(shift.before) +
              " ms), to the end";
    } else {
      // A level that returns to where it was is told once: median 80 with 20 on both sides gives
      // "80 ms (before and after 20 ms)", while 20 and then 25 gives "80 ms (before 20 ms, after
      // 25 ms)".
      line += " for " + duration_text(shift.seconds) + ": " + std::to_string(shift.median) +
              " ms (" +
              (*shift.after == shift.before
                   ? "before and after " + std::to_string(shift.before) + " ms)"
                   : "before " + std::to_string(shift.before) + " ms, after " +
                         std::to_string(*shift.after) + " ms)");
    }
    out += (i == 0 ? field("RTT level:") : kMore) + line + "\n";
  }
  if (shifts.size() > kShiftsShown) {
    out += kMore + "... and " +
           plural(shifts.size() - kShiftsShown, "later change", "later changes") +
           " (-json lists them all)\n";
  }
  const std::vector<Episode>& episodes = stats.episodes;
  for (std::size_t i = 0; i < episodes.size() && i < kShiftsShown; ++i) {
    const Episode& episode = episodes[i];
    out += (i == 0 ? field("RTT episodes:") : kMore) + duration_text(episode.seconds) + " from " +
           format_report_time(episode.from) + ", peak " + std::to_string(episode.peak) + " ms\n";
  }
  // The rest are called "shorter" here but "later" for the level changes, because episodes come by
  // length and changes by time.
  if (episodes.size() > kShiftsShown) {
    out += kMore + "... and " +
           plural(episodes.size() - kShiftsShown, "shorter episode", "shorter episodes") +
           " (-json lists them all)\n";
  }
}

void rtt_lines(std::string& out, const RttStats& rtt) {
  out += field("RTT:") + "min " + std::to_string(rtt.min) + ", avg " + fixed(rtt.mean, 2) +
         ", max " + std::to_string(rtt.max) + ", stddev " + fixed(rtt.stddev, 2) + " ms (" +
         plural(rtt.count, "reply", "replies") + ")\n";
  // The maximum is repeated from the line above so that its time can stand beside it.
  out += kMore + "p50 " + std::to_string(rtt.p50) + ", p90 " + std::to_string(rtt.p90) + ", p99 " +
         std::to_string(rtt.p99) + " ms; max " + std::to_string(rtt.max) + " ms at " +
         format_report_time(rtt.max_at) + "\n";
}

void run_block(std::string& out, const Report& report, const Run& run, std::size_t number,
               bool every_loss) {
  const ReplyStats& stats = run.stats;
  out += "Run " + std::to_string(number) + ": " + run_title(run) + " (from " +
         where(report, run.begins) + ")\n";
  if (!run.continued_in.empty()) {
    std::string files;
    for (const Location& at : run.continued_in)
      files += (files.empty() ? "" : ", ") + where(report, at);
    out += field("Goes on in:") + files + " (the same log, rotated: its ids and times go on)\n";
  }
  // A run that never started and has just one error ends here, without the lines on replies and on
  // how it ended. With a second error, or some not kept, it goes on so that the loop at the end
  // lists them.
  if (never_started(run) && run.errors.size() == 1 && run.errors_not_kept == 0) return;

  // `last_time` is read on the strength of `first_time` alone: the two must be set together.
  if (run.first_time) {
    out += field("Time:") + format_report_time(*run.first_time) + " to " +
           format_report_time(*run.last_time) + " (" +
           duration_text(run.last_time->unix_seconds - run.first_time->unix_seconds) + ")\n";
  }
  // The lowest and highest id are read only in the other branch, so they must be set whenever
  // there are replies.
  if (stats.replies == 0) {
    if (!never_started(run)) out += field("Replies:") + "0 (" + std::string(kNoReplies) + ")\n";
  } else {
    out += field("Replies:") + std::to_string(stats.replies) + ", " +
           id_range(*stats.lowest_id, *stats.highest_id) + " (" +
           plural(stats.unique_ids, "id", "different ids") + ")\n";
    out += field("Lost:") + std::to_string(stats.missing) + " (" + fixed(stats.loss_percent, 2) +
           "% of the ids in that range)";
    if (!stats.loss_periods.empty()) {
      out += " in " + plural(stats.loss_periods.size(), "period", "periods");
    }
    // A run that died is never told as 0.00% alone; nor one cut by a window in an outage.
    const std::int64_t before = silent_at_start(run).value_or(0);
    const std::string silence = silence_text(run);
    // A single second without a reply at the window's start is not told. When both silences are,
    // they share one "(not counted)" at the end.
    if (before >= 2) {
      out += "; no reply for the first " + duration_text(before) + " of the window";
      if (!silence.empty()) out += ", then " + silence;
      out += " (not counted)";
    } else if (!silence.empty()) {
      out += "; then " + silence + " (not counted)";
    }
    out += "\n";
    losses(out, stats, every_loss);
    out += field("Duplicates:") + std::to_string(stats.duplicates) + "\n";
    out += field("Out of order:") + std::to_string(stats.out_of_order) + "\n";
  }
  if (stats.rtt) rtt_lines(out, *stats.rtt);
  if (stats.jitter) {
    const JitterStats& jitter = *stats.jitter;
    out += field("Jitter:") + fixed(jitter.smoothed_ms, 2) + " ms (RFC 3550), IPDV p50 " +
           std::to_string(jitter.ipdv_p50) + ", p95 " + std::to_string(jitter.ipdv_p95) + ", max " +
           std::to_string(jitter.ipdv_max) + " ms (" + plural(jitter.pairs, "pair", "pairs") +
           ")\n";
  }
  level_shift(out, stats);
  if (stats.negative_rtts > 0) {
    out += field("Negative RTTs:") + std::to_string(stats.negative_rtts) +
           " (the clock was changed, or a reply carried a future timestamp)\n";
  }
  // One line tells both counts, so either may be 0 in it.
  if (stats.saturated_high + stats.saturated_low > 0) {
    out += field("Not measured:") + std::to_string(stats.saturated_high) + " with no timestamp (" +
           std::to_string(kSaturatedRtt) + " ms), " + std::to_string(stats.saturated_low) +
           " from the far future (" + std::to_string(kSaturatedNegativeRtt) + " ms)\n";
  }
  // Errors come before the window: a run cut by the window that still has error lines shows those
  // instead.
  if (run.errors.empty() && run.cut_to) {
    out += field("Ended:") + "after the window (the run goes on)\n";
  } else if (run.errors.empty()) {
    out += field("Ended:") + "with no error line (interrupted, or still running)\n";
  } else {
    for (std::size_t i = 0; i < run.errors.size(); ++i) {
      out += (i == 0 ? field("Ended:") : kMore) + where(report, run.errors[i].where) + ": " +
             printable(run.errors[i].text) + "\n";
    }
    if (run.errors_not_kept > 0) {
      out += kMore + "... and " +
             plural(run.errors_not_kept, "more error line", "more error lines") + "\n";
    }
  }
}

// A column's text, right-aligned in `width`; one wider still stands a space apart.
std::string right(std::string text, std::size_t width) {
  // The size is compared before the subtraction, which is unsigned and would wrap for a wider
  // text. In a width of 5, "12" gets three spaces, and "123456" gets one and pushes the columns
  // after it to the right.
  return std::string(text.size() < width ? width - text.size() : 1, ' ') + text;
}

// One line a day: what the run's block tells, for each calendar day of it.
void day_table(std::string& out, const Run& run) {
  if (run.days.empty()) return;
  // The heading is spaced by hand to fit the widths below: 11, 16, 16, 10, 7, 7 and 8 after the
  // day. A change to one needs the same change to the other.
  out +=
      "  Day           Replies            Lost         Outages    Silent    p50    p99  Jitter "
      "(ms)\n";
  for (const DayFigures& day : run.days) {
    out += "  " + day_text(day.day) + right(std::to_string(day.replies), 11);
    // A day without replies shows "-" even if ids are missing on it, rather than a percentage.
    out += right(day.replies == 0
                     ? "-"
                     : std::to_string(day.missing) + " (" + fixed(day.loss_percent, 2) + "%)",
                 16);
    out += right(day.outages == 0
                     ? "-"
                     : std::to_string(day.outages) + ", " + duration_text(day.outage_seconds),
                 16);
    out += right(day.silent == 0 ? "-" : duration_text(day.silent), 10);
    // Tests whether there is a value, not its size, so a median of 0 ms prints as "0" and only an
    // absent one as "-".
    out += right(day.p50 ? std::to_string(*day.p50) : "-", 7);
    out += right(day.p99 ? std::to_string(*day.p99) : "-", 7);
    // The day's own: the mean of its pairs' IPDV, which one late reply near midnight moves
    // little, where the smoothed jitter at the day's end would be mostly that reply's.
    out += right(day.jitter ? fixed(day.jitter->ipdv_mean_ms, 2) : "-", 8);
    out += "\n";
  }
  if (run.days_not_kept > 0) {
    out += "  ... and " + plural(run.days_not_kept, "later day", "later days") + " (the first " +
           std::to_string(RunSplitter::kDaysKept) + " are told)\n";
  }
}

// What a log restarted or rotated adds up to, told after its runs when it held several.
void log_block(std::string& out, const Report& report, const LogTotals& log) {
  out += "Log " + (log.name ? printable(*log.name) : std::string("(standard input)"));
  // Exactly one of three: the target by name, a count when there were several, or nothing when
  // none is known.
  if (log.target) {
    out += ", " + printable(*log.target);
  } else if (log.targets > 1) {
    out += ", " + plural(log.targets, "target", "targets");
  }
  out += ": " + plural(log.runs, "run", "runs") + " in " + plural(log.files, "file", "files");
  // The log's files must lie side by side in `report.files`: with `first_file` 3 and 4 files, the
  // names are those at 3 and 6.
  if (log.files > 1) {
    out += " (" + printable(report.files[log.first_file]) + " to " +
           printable(report.files[log.first_file + log.files - 1]) + ")";
  }
  out += "\n";
  if (log.first_time) {
    out += field("Time:") + format_report_time(*log.first_time) + " to " +
           format_report_time(*log.last_time) + " (" +
           duration_text(log.last_time->unix_seconds - log.first_time->unix_seconds) + ")";
    if (log.between_runs > 0) out += ", " + duration_text(log.between_runs) + " between runs";
    out += "\n";
  }
  // With no replies the block stops here, so no loss or RTT lines follow.
  if (log.replies == 0) {
    out += field("Replies:") + "0\n";
    return;
  }
  out += field("Replies:") + std::to_string(log.replies) + " (" +
         plural(log.unique_ids, "id", "different ids") + ")\n";
  out += field("Lost:") + std::to_string(log.missing) + " (" + fixed(log.loss_percent(), 2) +
         "% of the ids its runs sent)\n";
  if (log.outages > 0) {
    out += field("Outages:") + std::to_string(log.outages) + ", " +
           duration_text(log.outage_seconds) + " in all\n";
  }
  if (log.short_loss_periods > 0) {
    out += field("Short losses:") + plural(log.short_loss_ids, "id", "ids") + " in " +
           plural(log.short_loss_periods, "period", "periods") + "\n";
  }
  out += field("Duplicates:") + std::to_string(log.duplicates) + "\n";
  out += field("Out of order:") + std::to_string(log.out_of_order) + "\n";
  if (log.rtt) rtt_lines(out, *log.rtt);
}

}  // namespace

std::string text_report(const Report& report, bool every_loss) {
  std::string out;
  if (report.window.bounded()) {
    // A window that met neither a run nor a silent one gets this single sentence as the whole
    // report.
    if (report.runs.empty() && report.silent.empty()) {
      return "No lines " + window_text(report.window) + " (" +
             plural(report.lines, "line", "lines") + " read).\n";
    }
    out += "Window: " + window_text(report.window) + "\n\n";
    // A window inside an outage holds no line: the runs it fell in say so.
    for (const SilentRun& silent : report.silent) out += silent_run_text(report, silent) + "\n";
    // The silent runs have already answered for the window, so "No run of the client" below is
    // reached only without one.
    if (report.runs.empty()) return out;
    if (!report.silent.empty()) out += "\n";
  }
  if (report.runs.empty())
    out += "No run of the client in " + plural(report.lines, "line", "lines") + ".\n";
  for (std::size_t i = 0; i < report.runs.size(); ++i) {
    if (i > 0) out += "\n";
    // Asked before each run by its index, so that the note on runs left out stands where they
    // would have been.
    if (const std::string skipped = runs_not_kept_text(report, i); !skipped.empty()) {
      out += skipped + "\n\n";
    }
    // Takes the run's own number, not its place in the list, since the two differ once runs are
    // left out.
    run_block(out, report, report.runs[i], report.runs[i].number, every_loss);
    day_table(out, report.runs[i]);
  }
  for (const LogTotals& log : report.logs) {
    // A log with one run would only repeat that run's block.
    if (log.runs < 2) continue;
    out += "\n";
    log_block(out, report, log);
  }
  if (report.unrecognised > 0) {
    out += "\nUnrecognised lines: " + std::to_string(report.unrecognised) + ", at ";
    for (std::size_t i = 0; i < report.unrecognised_shown.size(); ++i) {
      out += (i > 0 ? ", " : "") + where(report, report.unrecognised_shown[i]);
    }
    // The count can exceed the places kept: with 12 lines and 5 places, the list ends in ", ...".
    if (report.unrecognised > report.unrecognised_shown.size()) out += ", ...";
    out += "\n";
  }
  return out;
}

}  // namespace udprtt::report
