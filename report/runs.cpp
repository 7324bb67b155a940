#include "runs.h"

#include <algorithm>
#include <new>
#include <utility>

namespace udprtt::report {

std::optional<std::int64_t> silent_at_end(const Run& run) {
  if (!run.last_reply || !run.ended_unix_seconds) return std::nullopt;
  return std::max<std::int64_t>(0, *run.ended_unix_seconds - run.last_reply->unix_seconds);
}

void RunSplitter::expect_replies(std::uint64_t count) {
  constexpr std::uint64_t kMostReserved = 64 << 20;  // 1.5 GB of address space, touched as it fills
  try {
    replies_.reserve(std::min(count, kMostReserved));
  } catch (const std::bad_alloc&) {
    // The record then grows as it goes.
  }
}

void RunSplitter::begin_file(std::string name) {
  report_.files.push_back(std::move(name));
  line_ = 0;
}

void RunSplitter::end_file() {
  settle(true);  // a record never runs on into the next file
}

Run& RunSplitter::current() {
  if (!open_) {
    Run run;
    run.number = ++runs_;
    run.begins = {report_.files.empty() ? 0 : report_.files.size() - 1, line_};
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
  current().stats = summarise(std::exchange(replies_, {}), kChartBuckets);
  open_ = false;
}

void RunSplitter::add(std::string_view text, bool too_long) {
  ++line_;
  ++report_.lines;
  const Location where{report_.files.empty() ? 0 : report_.files.size() - 1, line_};
  if (held_bytes_ > kDecodingErrorReach) settle(false);
  if (held_.empty()) {
    count(text, too_long, where);
    return;
  }
  held_.push_back({std::string(text), too_long, where});
  held_bytes_ += text.size() + 1;
  if (too_long) settle(true);  // no record holds a line that long
}

void RunSplitter::count(std::string_view text, bool too_long, Location where) {
  const Line line = too_long ? Line{} : parse_line(text);
  using Kind = Line::Kind;
  if (line.kind == Kind::decode_error) {
    // Counted once the lines that its datagram may hold are known (settle()).
    held_.push_back({std::string(text), false, where});
    held_bytes_ = text.size() + 1;
    return;
  }
  tally(line, text, where);
}

void RunSplitter::settle(bool to_the_end) {
  std::vector<std::string_view> lines;
  while (!held_.empty() && (to_the_end || held_bytes_ > kDecodingErrorReach)) {
    lines.clear();
    for (const Held& held : held_) lines.push_back(held.text);
    const std::size_t taken = decoding_error_lines(lines);
    std::string record = std::move(held_.front().text);
    const Location where = held_.front().where;
    held_.pop_front();
    for (std::size_t i = 1; i < taken; ++i) {
      record += '\n';
      record += held_.front().text;
      held_.pop_front();
    }
    tally(parse_line(record.substr(0, record.find('\n'))), record, where);
    // The lines after the record, up to the next decoding error, are read as usual.
    while (!held_.empty()) {
      const Held& next = held_.front();
      const Line line = next.too_long ? Line{} : parse_line(next.text);
      if (line.kind == Line::Kind::decode_error) break;
      tally(line, next.text, next.where);
      held_.pop_front();
    }
    held_bytes_ = 0;
    for (const Held& held : held_) held_bytes_ += held.text.size() + 1;
  }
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

  if (line.kind == Kind::start || line.kind == Kind::resolve_error ||
      line.kind == Kind::dial_error) {
    close_run();
  }
  Run& run = current();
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
  settle(true);
  close_run();
  for (Run& run : last_runs_) report_.runs.push_back(std::move(run));
  last_runs_.clear();
  return std::move(report_);
}

}  // namespace udprtt::report
