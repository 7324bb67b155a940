#include "live.h"

#include <cstdio>

#include "console.h"
#include "stats.h"

namespace udprtt::report {

namespace {

// Cut at a character boundary, so that the escaping does not turn a cut character into bytes.
std::string_view cut(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text;
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

metrics::Series valued(std::vector<metrics::Label> labels, double value) {
  metrics::Series series;
  series.labels = std::move(labels);
  series.value = value;
  return series;
}

double seconds(std::int64_t ms) {
  return static_cast<double>(ms) / 1000.0;
}

}  // namespace

std::uint64_t LiveRun::missing() const {
  if (!lowest_id) return 0;
  // Unsigned arithmetic: the span between INT64_MIN and INT64_MAX still fits.
  const std::uint64_t span =
      static_cast<std::uint64_t>(*highest_id) - static_cast<std::uint64_t>(*lowest_id);
  return span - (unique_ids - 1);
}

void LiveLog::new_run() {
  run_ = LiveRun{};
  window_.reset();
  open_ = true;
  ++runs_;
}

bool LiveLog::seen(std::int64_t id) const {
  return window_.test(static_cast<std::uint64_t>(id) % kIdWindow);
}

void LiveLog::mark(std::int64_t id) {
  window_.set(static_cast<std::uint64_t>(id) % kIdWindow);
}

void LiveLog::reply(std::int64_t id, std::int64_t rtt_ms, ReportTime time) {
  ++run_.replies;
  run_.last_reply = time;
  if (rtt_ms != kSaturatedRtt && rtt_ms != kSaturatedNegativeRtt) {
    std::size_t bucket = 0;
    while (bucket < kRttBounds.size() && seconds(rtt_ms) > kRttBounds[bucket]) ++bucket;
    ++run_.rtt_buckets[bucket];
    ++run_.rtt_count;
    run_.rtt_sum_seconds += seconds(rtt_ms);
  }

  if (!run_.lowest_id) {
    run_.lowest_id = run_.highest_id = id;
    ++run_.unique_ids;
    mark(id);
    return;
  }
  const std::int64_t highest = *run_.highest_id;
  if (id > highest) {
    // The ids between the old highest and this one leave the window's memory unseen.
    const std::uint64_t step = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(highest);
    if (step >= kIdWindow) {
      window_.reset();
    } else {
      for (std::uint64_t i = 1; i < step; ++i)
        window_.reset((static_cast<std::uint64_t>(highest) + i) % kIdWindow);
    }
    run_.highest_id = id;
    ++run_.unique_ids;
    mark(id);
    return;
  }
  const bool below_lowest = id < *run_.lowest_id;
  const bool in_window = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(id) <
                         static_cast<std::uint64_t>(kIdWindow);
  if (below_lowest || (in_window && !seen(id))) {
    // A first copy, after a higher id.
    if (below_lowest) run_.lowest_id = id;
    ++run_.unique_ids;
    ++run_.out_of_order;
    if (in_window) mark(id);
  } else {
    ++run_.duplicates;
  }
}

void LiveLog::add(std::string_view text, bool too_long) {
  ++lines_;
  records_.add(text, too_long, {0, lines_});
}

void LiveLog::count(const Line& line) {
  using Kind = Line::Kind;
  if (line.kind == Kind::unrecognised) {
    ++unrecognised_;
    return;
  }
  if (log_line::begins_run(line.kind) || !open_) new_run();
  if (has_time(line.kind) && !run_.first_time) run_.first_time = line.time;
  switch (line.kind) {
    case Kind::start:
      run_.target = console::escape_controls(cut(line.target, kLongestTarget));
      break;
    case Kind::reply:
      reply(line.id, line.rtt_ms, line.time);
      break;
    default:
      ++run_.errors[log_line::error_index(line.kind)];
      break;
  }
}

std::vector<metrics::Family> LiveLog::families() const {
  using Type = metrics::Family::Type;
  std::vector<metrics::Family> out;
  const std::vector<metrics::Label> target = {{"target", run_.target.value_or("")}};
  auto one = [&](std::string name, std::string help, Type type, double value,
                 std::vector<metrics::Label> labels) {
    out.push_back({std::move(name), std::move(help), type, {}, {valued(std::move(labels), value)}});
  };
  one("udprtt_log_lines_total", "Lines read from the log", Type::counter,
      static_cast<double>(lines_), {});
  one("udprtt_log_unrecognised_lines_total", "Lines of the log that are none of the client's",
      Type::counter, static_cast<double>(unrecognised_), {});
  one("udprtt_runs_total", "Runs of the client seen in the log", Type::counter,
      static_cast<double>(runs_), {});
  if (!open_) return out;

  // The run's own figures: they start again from zero with each run, as a restarted exporter's
  // would, and Prometheus's rate() and increase() take that as a counter reset.
  one("udprtt_replies_total", "Replies received in this run, duplicates included", Type::counter,
      static_cast<double>(run_.replies), target);
  one("udprtt_duplicate_replies_total", "Copies beyond the first of an id, in this run",
      Type::counter, static_cast<double>(run_.duplicates), target);
  one("udprtt_out_of_order_replies_total", "Ids whose first copy came after a higher id",
      Type::counter, static_cast<double>(run_.out_of_order), target);
  one("udprtt_ids_total",
      "Ids from the lowest to the highest that came back, in this run: the pings accounted for",
      Type::counter, static_cast<double>(run_.unique_ids + run_.missing()), target);
  one("udprtt_missing_ids",
      "Ids between the lowest and the highest that came back that never did (so far)", Type::gauge,
      static_cast<double>(run_.missing()), target);

  metrics::Family errors{"udprtt_errors_total",
                         "Error lines of the client in this run, by kind",
                         Type::counter,
                         {},
                         {}};
  for (std::size_t i = 0; i < log_line::kErrorNames.size(); ++i) {
    errors.series.push_back(valued({target[0], {"kind", std::string(log_line::kErrorNames[i])}},
                                   static_cast<double>(run_.errors[i])));
  }
  out.push_back(std::move(errors));

  if (run_.first_time) {
    one("udprtt_run_start_time_seconds", "Report time of the run's first timed line (Unix time)",
        Type::gauge, static_cast<double>(run_.first_time->unix_seconds), target);
  }
  if (run_.last_reply) {
    one("udprtt_last_reply_time_seconds", "Report time of the run's latest reply (Unix time)",
        Type::gauge, static_cast<double>(run_.last_reply->unix_seconds), target);
  }

  metrics::Family rtt{"udprtt_rtt_seconds",
                      "Round-trip time of the replies (the client's whole milliseconds)",
                      Type::histogram,
                      {kRttBounds.begin(), kRttBounds.end()},
                      {}};
  metrics::Series series{target, 0, {}, run_.rtt_count, run_.rtt_sum_seconds};
  std::uint64_t cumulative = 0;
  for (std::uint64_t count : run_.rtt_buckets) series.buckets.push_back(cumulative += count);
  rtt.series.push_back(std::move(series));
  out.push_back(std::move(rtt));
  return out;
}

std::string LiveLog::summary() const {
  if (!open_) return "no run yet (" + std::to_string(lines_) + " lines)\n";
  const std::uint64_t missing = run_.missing();
  const double accounted = static_cast<double>(missing + run_.unique_ids);
  char loss[32];
  std::snprintf(loss, sizeof loss, "%.2f%%",
                accounted > 0 ? 100.0 * static_cast<double>(missing) / accounted : 0.0);
  std::string line = run_.target.value_or("(no start line)") + ": replies " +
                     std::to_string(run_.replies) + ", missing " + std::to_string(missing) + " (" +
                     loss + "), duplicates " + std::to_string(run_.duplicates) + ", out of order " +
                     std::to_string(run_.out_of_order);
  if (run_.rtt_count > 0) {
    char mean[32];
    std::snprintf(mean, sizeof mean, "%.2f",
                  1000 * run_.rtt_sum_seconds / static_cast<double>(run_.rtt_count));
    line += ", rtt avg " + std::string(mean) + " ms";
  }
  if (run_.last_reply) line += ", last reply " + format_report_time(*run_.last_reply);
  std::uint64_t errors = 0;
  for (std::uint64_t count : run_.errors) errors += count;
  if (errors > 0) line += ", errors " + std::to_string(errors);
  return line + "\n";
}

}  // namespace udprtt::report
