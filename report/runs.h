/// Runs: the client's output, line by line, split into the runs of the client it holds, where
/// log_line::begins_run says.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line.h"
#include "records.h"
#include "stats.h"

namespace udprtt::report {

/// An error line of the client, whole, as read (a decoding error from an old log with the lines
/// that its raw datagram held).
struct ErrorLine {
  Location where;
  std::string text;
};

struct Run {
  std::uint64_t number = 0;           // from 1, in the order the runs were read
  std::optional<std::string> target;  // from the start line; none when the log has none
  Location begins;
  std::optional<ReportTime> first_time, last_time;  // of the first and last timed lines
  std::vector<ErrorLine> errors;                    // how the run ended; the first is the cause
  std::uint64_t errors_not_kept = 0;
  ReplyStats stats;
  // The time of the last reply, and of the run's end: its last timed error line. A run with no
  // error line has no known end: while no reply comes the client writes nothing, so neither its
  // log nor the log's modification time tells how long the silence has lasted.
  std::optional<ReportTime> last_reply;
  std::optional<std::int64_t> ended_unix_seconds;
};

/// Seconds from the last reply to the end of the run: the replies still missing at its end (the
/// client asks once a second), which no loss between two replies counts. None when unknown.
std::optional<std::int64_t> silent_at_end(const Run& run);

struct Report {
  std::vector<std::string> files;
  std::uint64_t lines = 0;
  std::vector<Run> runs;            // the first and last few in full; Run::number tells which
  std::uint64_t runs_not_kept = 0;  // between them: counted only, so that memory stays bounded
  std::uint64_t unrecognised = 0;
  std::vector<Location> unrecognised_shown;  // the first few
};

class RunSplitter {
 public:
  static constexpr std::size_t kUnrecognisedShown = 10;
  static constexpr std::size_t kErrorsKept = 10;
  static constexpr std::size_t kRunsKeptAtStart = 100;
  static constexpr std::size_t kRunsKeptAtEnd = 100;

  RunSplitter() = default;
  RunSplitter(const RunSplitter&) = delete;  // its records hand their lines to this splitter
  RunSplitter& operator=(const RunSplitter&) = delete;

  /// Makes room for about this many replies at once, so that a long log is not copied each time
  /// its record grows. Only a hint: nothing fails when it is wrong or cannot be had.
  void expect_replies(std::uint64_t count);

  /// Names the file whose lines come next; the report refers to it by this name.
  void begin_file(std::string name);

  /// Ends the file begun last: a record never runs on into the next file.
  void end_file();

  /// One line, without its line end. `too_long` marks a line cut short by the reader, which is
  /// never one of the client's.
  void add(std::string_view text, bool too_long = false);

  /// The report; the splitter is spent.
  Report finish();

 private:
  Run& current();
  void close_run();
  void tally(const Line& line, std::string_view text, Location where);

  Report report_;
  std::deque<Run> last_runs_;  // the runs after the first few; the open one is the last
  std::uint64_t runs_ = 0;
  std::uint64_t line_ = 0;
  bool open_ = false;
  Replies replies_;  // of the open run
  Records records_{[this](const Line& line, std::string_view text, Location where) {
    tally(line, text, where);
  }};
};

}  // namespace udprtt::report
