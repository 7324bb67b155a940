/*
 * Writes a whole report as one JSON object on a single line, ending in a newline. json_report()
 * walks the report from the top, and the helpers append their parts to the one JsonWriter passed
 * by reference, so the order of calls is the order of keys. A helper either writes members into an
 * object its caller has opened, or opens and closes a container of its own; a missing or extra
 * end() would put what follows into the wrong container. Keys that depend on a time window or on
 * daily figures are left out when the report has none, while other missing values become null.
 */
#include <string>

#include "json_writer.h"
#include "output.h"

namespace udprtt::report {

namespace {

// Leaves the braces to the caller, so that errors and silent runs can hold the file and line
// beside their other members; location() adds the braces. A file index past the list gives an
// empty name.
void location_members(JsonWriter& out, const Report& report, Location at) {
  const std::string& file = at.file < report.files.size() ? report.files[at.file] : "";
  out.key("file").text(file).key("line").number(at.line);
}

void location(JsonWriter& out, const Report& report, Location at) {
  out.object();
  location_members(out, report, at);
  out.end();
}

// string() takes the formatted time as it is, without the printable() step that text() adds.
// Returning the writer gives both branches of time_or_null() the same type.
JsonWriter& time(JsonWriter& out, const ReportTime& at) {
  return out.string(format_report_time(at));
}

JsonWriter& time_or_null(JsonWriter& out, const std::optional<ReportTime>& at) {
  return at ? time(out, *at) : out.null();
}

// Which run, where it is in the logs, and the time it spans.
void run_place(JsonWriter& out, const Report& report, const Run& run) {
  out.key("number").number(run.number);
  out.key("target").text_or_null(run.target);
  out.key("name").text_or_null(run.name);
  // key() returns the writer itself and is evaluated before location() is entered, so the object
  // becomes the value of "begins". The calls with time() and time_or_null() rely on the same
  // order.
  location(out.key("begins"), report, run.begins);
  out.key("continued_in").array();
  // With no continuation the array stays empty rather than becoming null.
  for (Location at : run.continued_in) location(out, report, at);
  out.end();
  time_or_null(out.key("first_time"), run.first_time);
  time_or_null(out.key("last_time"), run.last_time);
  out.key("span_seconds");
  if (run.first_time) {
    // last_time is read without a test of its own, so a run with a first time must have a last one
    // too. Equal times give 0, not null.
    out.number(run.last_time->unix_seconds - run.first_time->unix_seconds);
  } else {
    out.null();
  }
}

// The ids answered and lost: every loss period, then the outages in time order, as the text and
// the chart tell them.
void run_losses(JsonWriter& out, const Run& run) {
  const ReplyStats& stats = run.stats;
  out.key("replies").number(stats.replies);
  out.key("unique_ids").number(stats.unique_ids);
  out.key("lowest_id").number_or_null(stats.lowest_id);
  out.key("highest_id").number_or_null(stats.highest_id);
  out.key("missing").number(stats.missing);
  // The count of decimals is fixed, so 2.5 is written as 2.5000.
  out.key("loss_percent").fixed(stats.loss_percent, 4);
  out.key("loss_periods").array();
  for (const LossPeriod& period : stats.loss_periods) {
    out.object();
    out.key("first_id").number(period.first_missing);
    out.key("last_id").number(period.last_missing);
    out.key("count").number(period.count);
    time(out.key("after"), period.after);
    time(out.key("before"), period.before);
    out.end();
  }
  out.end().key("outages").array();
  for (const LossPeriod& period : stats.loss_periods) {
    // A second pass over the same periods picks out the outages by their count of ids, so an
    // outage appears in both arrays with the same first and last id. The pass keeps the order of
    // loss_periods.
    if (period.count < kOutageIds) continue;
    out.object();
    time(out.key("from"), outage_start(period));
    out.key("seconds").number(outage_seconds(period));
    out.key("first_id").number(period.first_missing);
    out.key("last_id").number(period.last_missing);
    out.end();
  }
  out.end().key("no_reply_at_end_seconds").number_or_null(silent_at_end(run));
  out.key("duplicates").number(stats.duplicates);
  out.key("out_of_order").number(stats.out_of_order);
}

// Shared by a run's figures and a log's totals, so a key changed here changes in both. The mean
// and the deviation get three decimals; the other figures are whole numbers.
void rtt_members(JsonWriter& out, const RttStats& rtt) {
  out.key("count").number(rtt.count);
  out.key("min").number(rtt.min);
  out.key("avg").fixed(rtt.mean, 3);
  out.key("max").number(rtt.max);
  time(out.key("max_at"), rtt.max_at);
  out.key("stddev").fixed(rtt.stddev, 3);
  out.key("p50").number(rtt.p50);
  out.key("p90").number(rtt.p90);
  out.key("p99").number(rtt.p99);
}

void jitter_members(JsonWriter& out, const JitterStats& jitter) {
  out.key("pairs").number(jitter.pairs);
  out.key("rfc3550").fixed(jitter.smoothed_ms, 3);
  out.key("ipdv_mean").fixed(jitter.ipdv_mean_ms, 3);
  out.key("ipdv_p50").number(jitter.ipdv_p50);
  out.key("ipdv_p95").number(jitter.ipdv_p95);
  out.key("ipdv_max").number(jitter.ipdv_max);
}

// The changes of the RTT's level and the episodes above it.
void rtt_changes(JsonWriter& out, const ReplyStats& stats) {
  out.key("rtt_level_shifts").array();
  for (const LevelShift& shift : stats.level_shifts) {
    out.object();
    time(out.key("from"), shift.from);
    // Whole hours, as readers of the hourly rule had them; the seconds tell it to the minute.
    out.key("hours").number(shift.seconds / 3600);
    // The hours above drop the remainder: a shift of 5400 seconds has hours 1 and seconds 5400.
    out.key("seconds").number(shift.seconds);
    out.key("median_ms").number(shift.median);
    out.key("before_ms").number(shift.before);
    // A shift with no level after it keeps the key, with null as its value.
    out.key("after_ms").number_or_null(shift.after);
    out.end();
  }
  out.end().key("rtt_episodes").array();
  for (const Episode& episode : stats.episodes) {
    out.object();
    time(out.key("from"), episode.from);
    out.key("seconds").number(episode.seconds);
    out.key("peak_ms").number(episode.peak);
    out.end();
  }
  out.end();
}

void run_errors(JsonWriter& out, const Report& report, const Run& run) {
  out.key("errors").array();
  for (const ErrorLine& error : run.errors) {
    out.object();
    location_members(out, report, error.where);
    out.key("text").text(error.text);
    out.end();
  }
  out.end().key("errors_not_kept").number(run.errors_not_kept);
}

void run_days(JsonWriter& out, const Run& run) {
  out.key("days").array();
  for (const DayFigures& day : run.days) {
    out.object();
    out.key("date").string(day_text(day.day));
    out.key("replies").number(day.replies);
    out.key("missing").number(day.missing);
    out.key("loss_percent").fixed(day.loss_percent, 4);
    out.key("outages").number(day.outages);
    out.key("outage_seconds").number(day.outage_seconds);
    out.key("no_reply_seconds").number(day.silent);
    // The day's p50 decides for both percentiles: without it the value is null, and with it p99 is
    // read unchecked, so the two must be set together.
    out.key("rtt_ms").object_or_null(
        day.p50, [&](std::int64_t p50) { out.key("p50").number(p50).key("p99").number(*day.p99); });
    // A smaller set than jitter_members() writes: ipdv_max is not among a day's keys. A new jitter
    // key has to be added in both places to appear for runs and for days.
    out.key("jitter_ms").object_or_null(day.jitter, [&](const JitterStats& jitter) {
      out.key("pairs").number(jitter.pairs).key("rfc3550").fixed(jitter.smoothed_ms, 3);
      out.key("ipdv_mean").fixed(jitter.ipdv_mean_ms, 3);
      out.key("ipdv_p50").number(jitter.ipdv_p50).key("ipdv_p95").number(jitter.ipdv_p95);
    });
    out.end();
  }
  out.end().key("days_not_kept").number(run.days_not_kept);
}

void run_object(JsonWriter& out, const Report& report, const Run& run) {
  const ReplyStats& stats = run.stats;
  out.object();
  run_place(out, report, run);
  run_losses(out, run);
  // The lambda runs only when the run has RTT figures; otherwise the key stays and its value is
  // null.
  out.key("rtt_ms").object_or_null(stats.rtt, [&](const RttStats& rtt) { rtt_members(out, rtt); });
  out.key("jitter_ms").object_or_null(stats.jitter, [&](const JitterStats& j) {
    jitter_members(out, j);
  });
  rtt_changes(out, stats);
  out.key("negative_rtts").number(stats.negative_rtts);
  out.key("saturated").object();
  out.key("no_timestamp").number(stats.saturated_high);
  out.key("far_future").number(stats.saturated_low);
  out.end();
  run_errors(out, report, run);
  // Without a bounded window these two keys are absent. With one, a null for the silence at the
  // start means that silent_at_start() gave no value, so a reader must tell absent from null.
  if (report.window.bounded()) {
    out.key("no_reply_at_start_seconds").number_or_null(silent_at_start(run));
    out.key("goes_on_after_window").boolean(run.cut_to.has_value());
  }
  if (report.days) run_days(out, run);
  out.end();
}

JsonWriter& bound_or_null(JsonWriter& out, const std::optional<TimeBound>& bound) {
  return bound ? out.string(bound->text) : out.null();
}

// The runs a window fell wholly within a silence of.
void silent_runs(JsonWriter& out, const Report& report) {
  out.key("silent_throughout").array();
  for (const SilentRun& silent : report.silent) {
    out.object();
    out.key("target").text_or_null(silent.target);
    location_members(out, report, silent.begins);
    time_or_null(out.key("last_reply_before"), silent.last_reply);
    time_or_null(out.key("first_reply_after"), silent.first_reply);
    // silent_run_seconds() would measure up to the run's next line when no reply followed; null is
    // written then, just as silent_run_text() leaves the length out. A run with no reply before
    // the window gives null too.
    out.key("seconds").number_or_null(silent.first_reply ? silent_run_seconds(silent)
                                                         : std::nullopt);
    out.end();
  }
  out.end();
}

// A log's totals across its runs and files.
void log_object(JsonWriter& out, const Report& report, const LogTotals& log) {
  out.object();
  out.key("name").text_or_null(log.name);
  out.key("target").text_or_null(log.target);
  out.key("targets").number(log.targets);
  out.key("files").array();
  // The log's files are neighbours in report.files: first_file 2 with files 3 writes entries 2, 3
  // and 4. They are indexed directly, so the range must lie within the list.
  for (std::size_t f = log.first_file; f < log.first_file + log.files; ++f) {
    out.text(report.files[f]);
  }
  out.end().key("runs").number(log.runs);
  time_or_null(out.key("first_time"), log.first_time);
  time_or_null(out.key("last_time"), log.last_time);
  out.key("between_runs_seconds").number(log.between_runs);
  out.key("replies").number(log.replies);
  out.key("unique_ids").number(log.unique_ids);
  out.key("missing").number(log.missing);
  out.key("loss_percent").fixed(log.loss_percent(), 4);
  out.key("outages").number(log.outages);
  out.key("outage_seconds").number(log.outage_seconds);
  out.key("short_losses").object();
  out.key("ids").number(log.short_loss_ids).key("periods").number(log.short_loss_periods);
  out.end();
  out.key("duplicates").number(log.duplicates);
  out.key("out_of_order").number(log.out_of_order);
  out.key("rtt_ms").object_or_null(log.rtt, [&](const RttStats& rtt) { rtt_members(out, rtt); });
  out.end();
}

}  // namespace

std::string json_report(const Report& report) {
  JsonWriter out;
  out.object().key("files").array();
  for (const std::string& file : report.files) out.text(file);
  out.end().key("lines").number(report.lines);
  if (report.window.bounded()) {
    out.key("window").object();
    bound_or_null(out.key("since"), report.window.since);
    bound_or_null(out.key("until"), report.window.until);
    out.end();
  }
  out.key("runs").array();
  for (const Run& run : report.runs) run_object(out, report, run);
  out.end().key("runs_not_kept").number(report.runs_not_kept);
  out.key("logs").array();
  for (const LogTotals& log : report.logs) log_object(out, report, log);
  out.end();
  // This key comes after the logs and, like "window" above, exists only for a bounded window; an
  // empty list of silent runs still gives an empty array.
  if (report.window.bounded()) silent_runs(out, report);
  out.key("unrecognised").object();
  out.key("count").number(report.unrecognised);
  out.key("first").array();
  // The places come from a list kept apart from the count, so the length of this array need not
  // equal "count".
  for (Location at : report.unrecognised_shown) location(out, report, at);
  // The three closes are for the "first" array, the "unrecognised" object and the report itself,
  // in that order.
  out.end().end().end();
  return out.take() + "\n";
}

}  // namespace udprtt::report
