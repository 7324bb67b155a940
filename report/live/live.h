/// Live: the figures of the last run of a log that is still being written, kept current line by
/// line in fixed memory, for `udprtt-report -follow`, which shows them as metrics for Prometheus
/// (live_metrics.h), as a summary line and as JSON lines (output_follow.h). Where the whole-log
/// report keeps every reply, this keeps counts, a window of the latest ids and histograms
/// (histogram.h) of the round-trip times and of their variation.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "histogram.h"
#include "instant.h"
#include "jitter.h"
#include "line.h"
#include "records.h"

namespace udprtt::report {

/// The figures of one run of the client.
struct LiveRun {
  std::optional<std::string> target;  // from the start line, escaped, at most kLongestTarget bytes
  std::uint64_t replies = 0;          // every reply line, duplicates included
  std::uint64_t unique_ids = 0;       // the probes answered
  std::uint64_t duplicates = 0;       // copies beyond the first of an id
  std::uint64_t out_of_order = 0;     // ids whose first copy came after a higher id
  std::optional<std::int64_t> lowest_id, highest_id;
  std::array<std::uint64_t, log_line::kErrorNames.size()> errors{};  // by log_line::error_index
  std::optional<ReportTime> first_time;                              // of the first timed line
  std::optional<ReportTime> last_reply;
  std::optional<std::int64_t> last_rtt_ms;  // the latest true measurement
  RttHistogram rtt;                         // without the saturated ones
  IpdvHistogram ipdv;
  Jitter jitter;

  // The probes due are counted from this anchor: the report time of the highest id's first
  // copy, or before any reply a second before the start line was read.
  std::optional<std::int64_t> started_seconds;  // when the start line was read (Unix time)
  std::int64_t anchor_seconds = 0;              // report time of the highest id's first copy
  std::optional<std::int64_t> ended_seconds;    // when the error line that ended the run came

  /// Ids from the lowest to the highest that never came back (so far: a late one may still come).
  std::uint64_t missing() const;
};

/// The counts of a log over every run read since it was first opened. They never go back while
/// the log is followed, so that the replies read after a run's last scrape still reach
/// Prometheus's increase() once the next run has begun.
struct LiveCounts {
  std::uint64_t replies = 0, duplicates = 0, out_of_order = 0;
  std::uint64_t ids = 0;  // ids from the lowest to the highest of each run
  std::uint64_t due = 0, answered = 0;
  std::array<std::uint64_t, log_line::kErrorNames.size()> errors{};
  RttHistogram rtt;
  IpdvHistogram ipdv;

  void add(const LiveRun& run, std::uint64_t run_due);
};

/// The slowest reply since the metrics were last taken, which the RTT histogram points to.
struct LiveExemplar {
  std::int64_t id = 0;
  std::int64_t rtt_ms = 0;
  std::int64_t unix_seconds = 0;  // its report time
};

/// The open run's gauges, as the metrics give them.
struct LiveRunGauges {
  std::uint64_t missing = 0;
  std::optional<std::int64_t> first_time, last_reply;  // report times (Unix time)
  std::optional<std::int64_t> last_rtt_ms;
  double jitter_ms = 0;
};

/// A log's figures at one moment, copied under its lock, so that a scrape writes them without it.
struct LiveFigures {
  std::string log;  // its path, escaped
  // The name of its log (log_name.h), which is the udprtt@ instance's name, so the same target on
  // every host; escaped; empty for standard input ("-").
  std::string name;
  std::uint64_t lines = 0, unrecognised = 0, runs = 0;
  std::optional<LiveRunGauges> run;  // of the run open, if one is
  // The run's target; before its start line is read (a log cut short and read again, one found
  // within a run, a run that ended before it), the one the log named last.
  std::string target;
  LiveCounts counts;  // of every run, the open one's so far included
  std::uint64_t probes_due = 0;
  bool answering = false;
  std::optional<LiveExemplar> exemplar;
};

/// A copy of the counts that the next summary's interval is counted from.
struct LiveSnapshot {
  std::uint64_t run = 0;  // LiveLog::runs() when taken
  std::int64_t unix_seconds = 0;
  std::uint64_t replies = 0, answered = 0, due = 0, duplicates = 0, out_of_order = 0;
  RttHistogram::Buckets rtt{};
  // None taken yet: the log's first interval, which also holds the lines it held when found.
  bool taken = false;
};

/// A run's boundary: where it began, or where it ended and with what figures.
struct LiveRunEvent {
  bool start;
  std::uint64_t run;  // LiveLog::runs() of the run
  std::optional<std::string> target;
  std::string time;   // RFC 3339, empty when unknown
  std::string error;  // run_end: the kind of error line that ended it, if one did
  std::uint64_t replies = 0, answered = 0, due = 0, duplicates = 0, out_of_order = 0;
};

class LiveLog {
 public:
  /// Ids this far below the highest are still told apart (new or seen); a reply for an id
  /// further below, yet above the lowest, counts as a duplicate.
  static constexpr std::int64_t kIdWindow = FirstCopies::kWindow;
  static constexpr std::size_t kLongestTarget = 1024;
  /// The run boundaries kept for take_run_events() between two calls; older ones are dropped.
  static constexpr std::size_t kEventsKept = 32;
  /// A reply within this many seconds of the time now: the target answers.
  static constexpr std::int64_t kAnsweringSeconds = 5;

  LiveLog() = default;
  LiveLog(const LiveLog&) = delete;  // its records hand their lines to this log
  LiveLog& operator=(const LiveLog&) = delete;

  /// One line, without its line end, read at `read_at` (the time now when not given: it is
  /// taken only for the lines that carry no time of their own and matter to the probes due).
  /// `too_long` marks a line cut short by the reader. The lines after a decoding error count
  /// once it is known which of them its datagram held (an old client wrote it raw): when the
  /// next reach past it, or at settle().
  void add(std::string_view text, bool too_long = false);
  void add(std::string_view text, bool too_long, const Instant& read_at);

  /// Nothing more has been written for now: a decoding error read so far is whole.
  void settle() { records_.settle(); }

  /// The log has ended for good (standard input closed): a run still open ends at its last
  /// reply, so that its probes due stop there rather than grow with the time now.
  void end_input();

  const LiveRun& run() const { return run_; }
  std::uint64_t runs() const { return runs_; }  // 0 until the first run begins
  std::uint64_t lines() const { return lines_; }
  std::uint64_t unrecognised() const { return unrecognised_; }

  /// The probes of the run the client has sent by `now` and that are old enough to have been
  /// answered: ids from the first on, up to the anchor's id, and one more for each whole second
  /// from the anchor to a second before now; frozen at the error line that ends the run. It
  /// never goes back within a run.
  std::uint64_t probes_due(const Instant& now) const;

  /// The figures as they are `now`, for write_metrics(); `log` names the log. Its exemplar is
  /// the slowest reply since the figures were last taken, or the one they gave then when no
  /// reply has come since.
  LiveFigures figures(std::string_view log, const Instant& now) const;

  /// The counts that the next summary's interval is counted from.
  LiveSnapshot snapshot(const Instant& now) const;

  /// Whether a reply came within kAnsweringSeconds of `now`.
  bool answering(const Instant& now) const;

  /// The run boundaries read since the last call, oldest first.
  std::vector<LiveRunEvent> take_run_events();

 private:
  void count(const Line& line);
  void new_run();
  void end_run(std::string_view error, std::int64_t at_seconds, std::string time);
  void reply(std::int64_t id, std::int64_t rtt_ms, ReportTime time);
  Instant read_time() const;
  std::uint64_t sent_by(std::int64_t unix_seconds) const;
  void push(LiveRunEvent event);

  LiveRun run_;
  std::optional<std::string> last_target_;
  LiveCounts ended_;  // of the runs before this one
  bool open_ = false;
  std::uint64_t runs_ = 0, lines_ = 0, unrecognised_ = 0;
  mutable std::uint64_t due_given_ = 0;  // the most probes_due() gave in this run
  std::optional<LiveExemplar> slowest_;
  mutable bool slowest_taken_ = false;  // figures() gave it: the next reply replaces it
  const Instant* read_at_ = nullptr;    // while add() reads a line
  std::deque<LiveRunEvent> events_;
  Records records_{[this](const Line& line, std::string_view, Location) { count(line); }};
  FirstCopies copies_;  // of the run
};

}  // namespace udprtt::report
