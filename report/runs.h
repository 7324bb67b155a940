/// Runs: the client's output, line by line, split into the runs of the client it holds. A start
/// line begins a run, and so does a resolving or dialing error (the client writes those before
/// its start line); every other line belongs to the run before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line.h"
#include "stats.h"

namespace udprtt::report {

/// Where a line was read: an index into Report::files and a line number from 1.
struct Location {
  std::size_t file = 0;
  std::uint64_t line = 0;
};

/// An error line of the client, whole (with the lines of received bytes that followed a decoding
/// error), as read.
struct ErrorLine {
  Location where;
  std::string text;
};

struct Run {
  std::optional<std::string> target;  // from the start line; none when the log has none
  Location begins;
  std::optional<ReportTime> first_time, last_time;  // of the first and last timed lines
  std::vector<ErrorLine> errors;                    // how the run ended; the first is the cause
  std::uint64_t errors_not_kept = 0;
  ReplyStats stats;
};

struct Report {
  std::vector<std::string> files;
  std::uint64_t lines = 0;
  std::vector<Run> runs;
  std::uint64_t unrecognised = 0;
  std::vector<Location> unrecognised_shown;  // the first few
};

class RunSplitter {
 public:
  static constexpr std::size_t kUnrecognisedShown = 10;
  static constexpr std::size_t kErrorsKept = 10;
  static constexpr std::size_t kChartBuckets = 600;

  /// Makes room for about this many replies at once, so that a long log is not copied each time
  /// its record grows. Only a hint: nothing fails when it is wrong or cannot be had.
  void expect_replies(std::uint64_t count);

  /// Names the file whose lines come next; the report refers to it by this name.
  void begin_file(std::string name);

  /// One line, without its line end. `too_long` marks a line cut short by the reader, which is
  /// never one of the client's.
  void add(std::string_view text, bool too_long = false);

  /// The report; the splitter is spent.
  Report finish();

 private:
  Run& current();
  void close_run();

  Report report_;
  std::uint64_t line_ = 0;
  bool open_ = false;
  Replies replies_;                    // of the open run
  std::size_t continuation_room_ = 0;  // bytes of a decoding error's datagram that may still follow
};

}  // namespace udprtt::report
