/// Runs: the client's output, line by line, split into the runs of the client it holds, where
/// log_line::begins_run says.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "line.h"
#include "log_name.h"
#include "records.h"
#include "stats.h"
#include "window.h"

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
  std::optional<std::string> name;    // of its log (log_name.h); none on standard input
  Location begins;
  // Where it went on into a later file: the same log, rotated, its ids and times going on.
  std::vector<Location> continued_in;
  std::optional<ReportTime> first_time, last_time;  // of the first and last timed lines
  std::vector<ErrorLine> errors;                    // how the run ended; the first is the cause
  std::uint64_t errors_not_kept = 0;
  ReplyStats stats;
  // The time of the last reply, and of the run's end: its last timed error line. A run with no
  // error line has no known end: while no reply comes the client writes nothing, so neither its
  // log nor the log's modification time tells how long the silence has lasted.
  std::optional<ReportTime> last_reply;
  std::optional<std::int64_t> ended_unix_seconds;
  // Cut by a window: its start, when the run had lines before it, and its end, when the run has
  // lines after it (unix seconds). The silence at a cut is measured up to it.
  std::optional<std::int64_t> cut_from, cut_to;
  std::optional<ReportTime> first_reply;
  std::vector<DayFigures> days;  // with -days
  std::uint64_t days_not_kept = 0;
};

/// Seconds from the last reply to the end of the run: the replies still missing at its end (the
/// client asks once a second), which no loss between two replies counts. None when unknown. A
/// run cut by a window's end is silent from a second after its last reply to that end.
std::optional<std::int64_t> silent_at_end(const Run& run);

/// Seconds from a window's start to the first reply of a run it cut; none when it cut none.
std::optional<std::int64_t> silent_at_start(const Run& run);

/// A run with lines on both sides of a window and none in it: its target was silent throughout
/// (the client writes nothing while no reply comes).
struct SilentRun {
  std::optional<std::string> target;  // from its start line, as read
  Location begins;
  std::optional<ReportTime> last_reply;   // the last before the window; none: none before it
  ReportTime next_line;                   // its first line after the window
  std::optional<ReportTime> first_reply;  // the first after it; none: none before the run ended
};

/// The seconds of that silence, from a second after the last reply before the window to the
/// first after it (or to the run's next line); none without a reply before it.
std::optional<std::int64_t> silent_run_seconds(const SilentRun& silent);

/// A log's figures across its runs and files (with a window, of their parts in it): what a
/// log restarted or rotated many times adds up to.
struct LogTotals {
  std::optional<std::string> name;        // of the log (log_name.h); none on standard input
  std::optional<std::string> target;      // that of its runs, when they all name the same one
  std::size_t targets = 0;                // different targets its runs named
  std::size_t first_file = 0, files = 0;  // its files in Report::files, one after the other
  std::uint64_t runs = 0;
  std::optional<ReportTime> first_time, last_time;  // its runs' first and last timed lines
  // Seconds from a second after one run's last timed line to the next one's first: no run.
  std::int64_t between_runs = 0;
  std::uint64_t replies = 0, unique_ids = 0, missing = 0;
  std::uint64_t outages = 0;
  std::int64_t outage_seconds = 0;
  std::uint64_t short_loss_ids = 0, short_loss_periods = 0;
  std::uint64_t duplicates = 0, out_of_order = 0;
  // Of every true measurement of its runs: the moments pooled, the percentiles of them all.
  std::optional<RttStats> rtt;

  /// Of the ids its runs sent, between each one's lowest and highest.
  double loss_percent() const;
};

struct Report {
  std::vector<std::string> files;
  std::uint64_t lines = 0;
  std::vector<Run> runs;            // the first and last few in full; Run::number tells which
  std::uint64_t runs_not_kept = 0;  // between them: counted only, so that memory stays bounded
  std::uint64_t unrecognised = 0;
  std::vector<Location> unrecognised_shown;  // the first few
  Window window;                             // the runs are cut to it
  std::vector<SilentRun> silent;             // runs the window fell wholly within a silence of
  bool days = false;                         // each run's days are told
  std::vector<LogTotals> logs;               // in the order read
};

class RunSplitter {
 public:
  static constexpr std::size_t kUnrecognisedShown = 10;
  static constexpr std::size_t kErrorsKept = 10;
  static constexpr std::size_t kRunsKeptAtStart = 100;
  static constexpr std::size_t kRunsKeptAtEnd = 100;

  static constexpr std::size_t kDaysKept = 1000;

  /// `window`: only the lines whose report time falls in it count (lines without one go with
  /// their run); `days`: each run's days are told too.
  explicit RunSplitter(Window window = {}, bool days = false);
  RunSplitter(const RunSplitter&) = delete;  // its records hand their lines to this splitter
  RunSplitter& operator=(const RunSplitter&) = delete;

  /// Makes room for about this many replies at once, so that a long log is not copied each time
  /// its record grows. Only a hint: nothing fails when it is wrong or cannot be had.
  void expect_replies(std::uint64_t count);

  /// Names the file whose lines come next; the report refers to it by this name. `log`: the
  /// log it is (none for standard input), which names its runs. A run never goes on into the
  /// next file, unless that file is the same log rotated and goes on with its ids and times.
  void begin_file(std::string name, std::optional<LogName> log = std::nullopt);

  /// Ends the file begun last: a record never runs on into the next file. Gives how many lines
  /// of the client the file held.
  std::uint64_t end_file();

  /// One line, without its line end. `too_long` marks a line cut short by the reader, which is
  /// never one of the client's.
  void add(std::string_view text, bool too_long = false);

  /// The report; the splitter is spent.
  Report finish();

 private:
  // Every true RTT of a log's runs by value, for its percentiles: most lie below kDense ms.
  struct RttCounts {
    static constexpr std::int64_t kDense = 1 << 16;
    std::vector<std::uint64_t> dense;
    std::map<std::int64_t, std::uint64_t> other;
    double squares = 0;  // the sum of each run's count * (stddev^2 + mean^2)

    void add(std::span<const std::int64_t> rtts);
    void percentiles(RttStats& rtt) const;
  };

  Run& current();
  void add_to_log(const Run& run);
  void finish_log();
  void close_run();
  bool goes_on(const Line& line) const;
  void tally(const Line& line, std::string_view text, Location where);
  void take(const Line& line, std::string_view text, Location where);
  void went_on(Run& run);
  void cut(const Line& line, std::string_view text, Location where);

  Report report_;
  std::deque<Run> last_runs_;  // the runs after the first few; the open one is the last
  std::uint64_t line_ = 0;
  bool open_ = false;
  std::uint64_t log_runs_ = 0;  // runs of the log, in the window or not: they number the runs
  // The file being read, and the log the file before it was: whether a run goes on into it.
  std::optional<LogName> log_, previous_log_;
  // The first line of the file the log's current run goes on in, until a line of it is taken.
  std::optional<Location> goes_on_at_;
  // The log being read, its totals in report_.logs; the log of the open run, and that whose
  // RTTs `log_rtts_` counts.
  std::size_t run_log_ = 0, counted_log_ = 0;
  RttCounts log_rtts_;
  std::set<std::string> log_targets_;  // of the runs closed of that log
  std::uint64_t file_records_ = 0;     // the client's lines in the file
  // The last reply's id and the last time of the log's current run, in the window or not.
  std::optional<std::int64_t> last_id_, last_seconds_;
  // The window's view of the log's current run: where its last timed line fell (none before
  // the first), and its lines without a time of their own held until one falls inside.
  std::optional<Window::Place> place_;
  bool had_lines_before_ = false;
  struct Held {
    std::string text;
    Location where;
  };
  std::vector<Held> held_;
  std::uint64_t held_not_kept_ = 0;
  // Of the log's current run, for a window that falls in its silence: where it began, its last
  // reply before the window, and whether its first reply after the window is still awaited.
  Location run_begins_;
  std::optional<ReportTime> last_reply_before_;
  bool awaits_reply_ = false;
  bool replied_inside_ = false;
  Replies replies_;  // of the open run
  Records records_{[this](const Line& line, std::string_view text, Location where) {
    tally(line, text, where);
  }};
};

}  // namespace udprtt::report
