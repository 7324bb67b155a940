#include "runs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

namespace udprtt::report {

std::optional<std::int64_t> silent_at_end(const Run& run) {
  if (run.last_reply && run.cut_to) {
    return silence_before_end(run.last_reply->unix_seconds, *run.cut_to);
  }
  if (!run.last_reply || !run.ended_unix_seconds) return std::nullopt;
  return std::max<std::int64_t>(0, *run.ended_unix_seconds - run.last_reply->unix_seconds);
}

std::optional<std::int64_t> silent_at_start(const Run& run) {
  if (!run.first_reply || !run.cut_from) return std::nullopt;
  return silence_after_start(*run.cut_from, run.first_reply->unix_seconds);
}

std::optional<std::int64_t> silent_run_seconds(const SilentRun& silent) {
  if (!silent.last_reply) return std::nullopt;
  const ReportTime end = silent.first_reply.value_or(silent.next_line);
  return std::max<std::int64_t>(0, end.unix_seconds - silent.last_reply->unix_seconds - 1);
}

double LogTotals::loss_percent() const {
  const double ids = static_cast<double>(missing) + static_cast<double>(unique_ids);
  return ids > 0 ? 100.0 * static_cast<double>(missing) / ids : 0;
}

void RunSplitter::RttCounts::add(std::span<const std::int64_t> rtts) {
  for (std::int64_t rtt : rtts) {
    if (saturated(rtt)) continue;
    if (rtt >= 0 && rtt < kDense) {
      const auto at = static_cast<std::size_t>(rtt);
      if (at >= dense.size()) dense.resize(at + 1, 0);
      ++dense[at];
    } else {
      ++other[rtt];
    }
  }
}

void RunSplitter::RttCounts::percentiles(RttStats& rtt) const {
  const std::uint64_t n = rtt.count;
  std::pair<unsigned, std::int64_t*> wanted[] = {{50, &rtt.p50}, {90, &rtt.p90}, {99, &rtt.p99}};
  std::size_t k = 0;
  std::uint64_t seen = 0;
  // Nearest rank, as a run's: the value at ceil(n * percent / 100).
  auto count = [&](std::int64_t value, std::uint64_t times) {
    seen += times;
    while (k < std::size(wanted) && seen >= (n * wanted[k].first + 99) / 100) {
      *wanted[k++].second = value;
    }
  };
  auto above = other.lower_bound(0);
  for (auto it = other.begin(); it != above; ++it) count(it->first, it->second);
  for (std::size_t i = 0; i < dense.size(); ++i) count(static_cast<std::int64_t>(i), dense[i]);
  for (auto it = above; it != other.end(); ++it) count(it->first, it->second);
}

RunSplitter::RunSplitter(Window window, bool days) {
  report_.window = std::move(window);
  report_.days = days;
}

void RunSplitter::expect_replies(std::uint64_t count) {
  constexpr std::uint64_t kMostReserved = 64 << 20;  // 1.5 GB of address space, touched as it fills
  try {
    replies_.reserve(std::min(count, kMostReserved));
  } catch (const std::bad_alloc&) {
    // The record then grows as it goes.
  }
}

void RunSplitter::begin_file(std::string name, std::optional<LogName> log) {
  // The files of one log come one after the other: a file of another begins its totals.
  if (report_.logs.empty() || !log || !log_ || !log->same_log(*log_)) {
    LogTotals totals;
    if (log) totals.name = log->name;
    totals.first_file = report_.files.size();
    report_.logs.push_back(std::move(totals));
  }
  ++report_.logs.back().files;
  report_.files.push_back(std::move(name));
  line_ = 0;
  file_records_ = 0;
  previous_log_ = std::exchange(log_, std::move(log));
}

std::uint64_t RunSplitter::end_file() {
  records_.settle();  // a record never runs on into the next file
  return file_records_;
}

bool RunSplitter::goes_on(const Line& line) const {
  // Only what proves it: the same log, rotated, and its first line timed after the run's last
  // line (a reply: with a higher id than the run's last).
  if (!log_ || !previous_log_ || !log_->same_log(*previous_log_)) return false;
  if (!has_time(line.kind) || !last_seconds_ || line.time.unix_seconds < *last_seconds_) {
    return false;
  }
  return line.kind != Line::Kind::reply || !last_id_ || line.id > *last_id_;
}

Run& RunSplitter::current() {
  if (!open_) {
    Run run;
    run.number = log_runs_;
    if (log_) run.name = log_->name;
    run.begins = {report_.files.empty() ? 0 : report_.files.size() - 1, line_};
    if (report_.logs.empty()) report_.logs.emplace_back();
    run_log_ = report_.logs.size() - 1;
    // The first and the last runs are kept; those between are only counted, so that a log of
    // nothing but start lines costs no more memory than a log of replies.
    if (report_.runs.size() < kRunsKeptAtStart) {
      report_.runs.push_back(std::move(run));
    } else {
      last_runs_.push_back(std::move(run));
      if (last_runs_.size() > kRunsKeptAtEnd) {
        last_runs_.pop_front();
        ++report_.runs_not_kept;
      }
    }
    open_ = true;
  }
  return last_runs_.empty() ? report_.runs.back() : last_runs_.back();
}

void RunSplitter::close_run() {
  if (!open_) return;
  Run& run = current();
  std::optional<std::pair<std::int64_t, std::int64_t>> span;
  if (run.first_time) {
    span.emplace(std::int64_t{run.first_time->unix_seconds},
                 std::int64_t{run.last_time->unix_seconds});
    // A run cut by the window is drawn to the cuts, its silence there included.
    if (run.cut_from) span->first = std::min(span->first, *run.cut_from);
    if (run.cut_to) span->second = std::max(span->second, *run.cut_to - 1);
  }
  if (report_.days && run.first_time) {
    const RunSpan around{*run.first_time, *run.last_time, run.cut_from, run.cut_to,
                         run.ended_unix_seconds};
    run.days = day_figures(replies_, around, kDaysKept, run.days_not_kept);
  }
  if (counted_log_ != run_log_) {
    finish_log();
    counted_log_ = run_log_;
  }
  log_rtts_.add(replies_.rtts);
  run.stats = summarise(std::exchange(replies_, {}), kChartBuckets, span);
  add_to_log(run);
  open_ = false;
}

void RunSplitter::add_to_log(const Run& run) {
  LogTotals& log = report_.logs[run_log_];
  ++log.runs;
  if (run.target) log_targets_.insert(*run.target);
  log.targets = log_targets_.size();
  log.target.reset();
  if (log.targets == 1) log.target = *log_targets_.begin();
  if (run.first_time) {
    // From a second after the last line, when the next probe was due, as a silence is counted.
    if (log.last_time && run.first_time->unix_seconds > log.last_time->unix_seconds + 1) {
      log.between_runs += run.first_time->unix_seconds - log.last_time->unix_seconds - 1;
    }
    if (!log.first_time || run.first_time->unix_seconds < log.first_time->unix_seconds) {
      log.first_time = run.first_time;
    }
    if (!log.last_time || run.last_time->unix_seconds >= log.last_time->unix_seconds) {
      log.last_time = run.last_time;
    }
  }
  const ReplyStats& stats = run.stats;
  log.replies += stats.replies;
  log.unique_ids += stats.unique_ids;
  log.missing += stats.missing;
  log.outages += stats.outages.size();
  for (std::size_t k : stats.outages) {
    // Saturating: the ids of a crafted log can stand for more seconds than a number holds.
    constexpr auto kLongest = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t ids = stats.loss_periods[k].count;
    const std::int64_t seconds =
        ids > static_cast<std::uint64_t>(kLongest) ? kLongest : static_cast<std::int64_t>(ids);
    log.outage_seconds =
        seconds > kLongest - log.outage_seconds ? kLongest : log.outage_seconds + seconds;
  }
  log.short_loss_ids += stats.short_losses.ids;
  log.short_loss_periods += stats.short_losses.periods;
  log.duplicates += stats.duplicates;
  log.out_of_order += stats.out_of_order;
  if (!stats.rtt) return;
  const RttStats& rtt = *stats.rtt;
  const auto count = static_cast<double>(rtt.count);
  log_rtts_.squares += count * (rtt.stddev * rtt.stddev + rtt.mean * rtt.mean);
  if (!log.rtt) {
    log.rtt = rtt;
    return;
  }
  RttStats& all = *log.rtt;
  const auto before = static_cast<double>(all.count);
  all.mean = (all.mean * before + rtt.mean * count) / (before + count);
  all.count += rtt.count;
  all.min = std::min(all.min, rtt.min);
  if (rtt.max > all.max) {
    all.max = rtt.max;
    all.max_at = rtt.max_at;
  }
}

// The percentiles and deviation of the log whose RTTs were counted, once its runs are closed.
void RunSplitter::finish_log() {
  if (counted_log_ < report_.logs.size() && report_.logs[counted_log_].rtt) {
    RttStats& rtt = *report_.logs[counted_log_].rtt;
    log_rtts_.percentiles(rtt);
    const double variance =
        log_rtts_.squares / static_cast<double>(rtt.count) - rtt.mean * rtt.mean;
    rtt.stddev = std::sqrt(std::max(0.0, variance));
  }
  log_rtts_ = {};
  log_targets_.clear();
}

void RunSplitter::add(std::string_view text, bool too_long) {
  ++line_;
  ++report_.lines;
  records_.add(text, too_long, {report_.files.empty() ? 0 : report_.files.size() - 1, line_});
}

void RunSplitter::tally(const Line& line, std::string_view text, Location where) {
  using Kind = Line::Kind;
  if (line.kind == Kind::unrecognised) {
    ++report_.unrecognised;
    if (report_.unrecognised_shown.size() < kUnrecognisedShown) {
      report_.unrecognised_shown.push_back(where);
    }
    return;
  }
  bool begins = log_line::begins_run(line.kind) || log_runs_ == 0;
  if (++file_records_ == 1 && !begins) {
    // A file that begins without a start line is a run of its own, unless it goes on with the
    // run before it.
    if (goes_on(line)) {
      goes_on_at_ = where;  // told once a line of it is taken into the run
    } else {
      close_run();
      begins = true;
    }
  }
  if (begins) {
    goes_on_at_.reset();
    ++log_runs_;
    last_id_.reset();
    last_seconds_.reset();
    place_.reset();
    had_lines_before_ = false;
    run_begins_ = where;
    last_reply_before_.reset();
    awaits_reply_ = false;
    held_.clear();
    held_not_kept_ = 0;
  }
  if (has_time(line.kind)) last_seconds_ = line.time.unix_seconds;
  if (line.kind == Line::Kind::reply) last_id_ = line.id;
  if (report_.window.bounded()) {
    cut(line, text, where);
  } else {
    take(line, text, where);
  }
}

void RunSplitter::cut(const Line& line, std::string_view text, Location where) {
  using Place = Window::Place;
  if (!has_time(line.kind)) {
    // Such a line goes with its run: kept while the run's last timed line is in the window,
    // held until one is when the run has had none yet, and its start line always until then.
    if (place_ == Place::inside) {
      take(line, text, where);
    } else if (!place_ || log_line::begins_run(line.kind)) {
      // Error lines beyond those a run keeps are only counted: so are those held.
      if (held_.size() <= kErrorsKept) {
        held_.push_back({std::string(text), where});
      } else {
        ++held_not_kept_;
      }
    }
    return;
  }
  const Place place = report_.window.place(line.time);
  if (place == Place::before) {
    had_lines_before_ = true;
    if (line.kind == Line::Kind::reply) last_reply_before_ = line.time;
    // The run's first line still names it; the others held came before the window.
    const bool named = !held_.empty() && log_line::begins_run(parse_line(held_.front().text).kind);
    held_.resize(named ? 1 : 0);
    held_not_kept_ = 0;
  } else if (place == Place::after) {
    if (place_ == Place::inside)
      current().cut_to = report_.window.until->unix_at(line.time.offset_minutes);
    // From before the window to after it with no reply between (error lines go on while the
    // target is silent): silent throughout.
    if (place_ == Place::before ||
        (place_ == Place::inside && had_lines_before_ && !replied_inside_)) {
      SilentRun silent;
      silent.begins = run_begins_;
      silent.last_reply = last_reply_before_;
      silent.next_line = line.time;
      if (!held_.empty()) {
        const Line first = parse_line(held_.front().text);
        if (log_line::begins_run(first.kind)) silent.target = std::string(first.target);
      }
      if (place_ == Place::inside) silent.target = current().target;
      if (line.kind == Line::Kind::reply) silent.first_reply = line.time;
      awaits_reply_ = !silent.first_reply;
      report_.silent.push_back(std::move(silent));
    } else if (awaits_reply_ && line.kind == Line::Kind::reply) {
      report_.silent.back().first_reply = line.time;
      awaits_reply_ = false;
    }
    held_.clear();
    held_not_kept_ = 0;
  } else if (place_ != Place::inside) {
    replied_inside_ = line.kind == Line::Kind::reply;
    const bool opens = !open_ || !held_.empty();
    const Location begins = held_.empty() ? where : held_.front().where;
    for (const Held& held : held_) take(parse_line(held.text), held.text, held.where);
    held_.clear();
    take(line, text, where);
    Run& run = current();
    run.errors_not_kept += std::exchange(held_not_kept_, 0);
    if (opens) {
      run.begins = begins;
      if (had_lines_before_) run.cut_from = report_.window.since->unix_at(line.time.offset_minutes);
      went_on(run);  // from where it began, before the window
    }
  } else {
    replied_inside_ = replied_inside_ || line.kind == Line::Kind::reply;
    take(line, text, where);
  }
  place_ = place;
}

// A run goes on in a file only where it has lines there: a window may end before the file.
void RunSplitter::went_on(Run& run) {
  if (goes_on_at_ && run.begins.file < goes_on_at_->file) {
    run.continued_in.push_back(*goes_on_at_);
    goes_on_at_.reset();
  }
}

void RunSplitter::take(const Line& line, std::string_view text, Location where) {
  using Kind = Line::Kind;
  if (log_line::begins_run(line.kind)) close_run();
  Run& run = current();
  went_on(run);
  if (has_time(line.kind)) {
    if (!run.first_time) run.first_time = line.time;
    run.last_time = line.time;
    if (line.kind != Kind::reply) run.ended_unix_seconds = line.time.unix_seconds;
  }
  switch (line.kind) {
    case Kind::start:
      run.target = std::string(line.target);
      break;
    case Kind::reply:
      replies_.add(line.id, line.rtt_ms, line.time);
      if (!run.first_reply) run.first_reply = line.time;
      run.last_reply = line.time;
      break;
    default:  // the error lines
      if (run.errors.size() < kErrorsKept) {
        if (text.ends_with('\r')) text.remove_suffix(1);
        run.errors.push_back({where, std::string(text)});
      } else {
        ++run.errors_not_kept;
      }
      break;
  }
}

Report RunSplitter::finish() {
  records_.settle();
  close_run();
  finish_log();
  for (Run& run : last_runs_) report_.runs.push_back(std::move(run));
  last_runs_.clear();
  return std::move(report_);
}

}  // namespace udprtt::report
