#include "runs.h"

#include <algorithm>
#include <new>
#include <utility>

namespace udprtt::report {

namespace {
// A datagram holds at most 1024 bytes, so the lines that continue a decoding error, when its
// bytes held line ends, add up to no more than that (with room for the error's own text).
constexpr std::size_t kLongestContinuation = 2048;
}  // namespace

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

Run& RunSplitter::current() {
  if (!open_) {
    report_.runs.emplace_back();
    report_.runs.back().begins = {report_.files.empty() ? 0 : report_.files.size() - 1, line_};
    open_ = true;
  }
  return report_.runs.back();
}

void RunSplitter::close_run() {
  if (!open_) return;
  report_.runs.back().stats = summarise(std::exchange(replies_, {}), kChartBuckets);
  open_ = false;
}

void RunSplitter::add(std::string_view text, bool too_long) {
  ++line_;
  ++report_.lines;
  const Location where{report_.files.empty() ? 0 : report_.files.size() - 1, line_};
  const Line line = too_long ? Line{} : parse_line(text);
  using Kind = Line::Kind;

  if (line.kind == Kind::unrecognised) {
    if (open_ && text.size() + 1 <= continuation_room_ && !report_.runs.back().errors.empty()) {
      continuation_room_ -= text.size() + 1;
      std::string& error = report_.runs.back().errors.back().text;
      error += '\n';
      error += text;
      return;
    }
    continuation_room_ = 0;
    ++report_.unrecognised;
    if (report_.unrecognised_shown.size() < kUnrecognisedShown) {
      report_.unrecognised_shown.push_back(where);
    }
    return;
  }
  continuation_room_ = 0;

  if (line.kind == Kind::start || line.kind == Kind::resolve_error ||
      line.kind == Kind::dial_error) {
    close_run();
  }
  Run& run = current();
  if (has_time(line.kind)) {
    if (!run.first_time) run.first_time = line.time;
    run.last_time = line.time;
  }
  switch (line.kind) {
    case Kind::start:
      run.target = std::string(line.target);
      break;
    case Kind::reply:
      replies_.add(line.id, line.rtt_ms, line.time);
      break;
    default:  // the error lines
      if (run.errors.size() < kErrorsKept) {
        if (text.ends_with('\r')) text.remove_suffix(1);
        run.errors.push_back({where, std::string(text)});
        if (line.kind == Kind::decode_error) continuation_room_ = kLongestContinuation;
      } else {
        ++run.errors_not_kept;
      }
      break;
  }
}

Report RunSplitter::finish() {
  close_run();
  return std::move(report_);
}

}  // namespace udprtt::report
