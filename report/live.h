/// Live: the figures of the last run of a log that is still being written, kept current line by
/// line in fixed memory, for `udprtt-report -follow`: as metrics for Prometheus and as a short
/// summary line. Where the whole-log report keeps every reply, this keeps counts, a window of
/// the latest ids and a histogram of the round-trip times.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line.h"
#include "metrics.h"
#include "records.h"

namespace udprtt::report {

/// The round-trip-time histogram's upper bounds, in seconds: from loopback (under a millisecond)
/// to a satellite hop and beyond (seconds).
inline constexpr std::array<double, 16> kRttBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                      0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                      1,      2.5,     5,      10};

/// The figures of one run of the client.
struct LiveRun {
  std::optional<std::string> target;  // from the start line, escaped, at most kLongestTarget bytes
  std::uint64_t replies = 0;          // every reply line, duplicates included
  std::uint64_t unique_ids = 0;
  std::uint64_t duplicates = 0;    // copies beyond the first of an id
  std::uint64_t out_of_order = 0;  // ids whose first copy came after a higher id
  std::optional<std::int64_t> lowest_id, highest_id;
  std::array<std::uint64_t, log_line::kErrorNames.size()> errors{};  // by log_line::error_index
  std::optional<ReportTime> first_time;   // of the first timed line
  std::optional<ReportTime> last_reply;
  std::array<std::uint64_t, kRttBounds.size() + 1> rtt_buckets{};  // not cumulative; last: +Inf
  std::uint64_t rtt_count = 0;                                     // without the saturated ones
  double rtt_sum_seconds = 0;

  /// Ids from the lowest to the highest that never came back (so far: a late one may still come).
  std::uint64_t missing() const;
};

class LiveLog {
 public:
  /// Ids this far below the highest are still told apart (new or seen); a reply for an id
  /// further below, yet above the lowest, counts as a duplicate.
  static constexpr std::int64_t kIdWindow = 1 << 16;
  static constexpr std::size_t kLongestTarget = 1024;

  LiveLog() = default;
  LiveLog(const LiveLog&) = delete;  // its records hand their lines to this log
  LiveLog& operator=(const LiveLog&) = delete;

  /// One line, without its line end. `too_long` marks a line cut short by the reader. The lines
  /// after a decoding error count once it is known which of them its datagram held (an old
  /// client wrote it raw): when the next reach past it, or at settle().
  void add(std::string_view text, bool too_long = false);

  /// Nothing more has been written for now: a decoding error read so far is whole.
  void settle() { records_.settle(); }

  const LiveRun& run() const { return run_; }
  std::uint64_t runs() const { return runs_; }
  std::uint64_t lines() const { return lines_; }
  std::uint64_t unrecognised() const { return unrecognised_; }

  /// The figures in Prometheus's terms; the run's series carry its target as a label.
  std::vector<metrics::Family> families() const;

  /// One short line: the target, replies, missing ids, duplicates, out of order, mean RTT.
  std::string summary() const;

 private:
  void count(const Line& line);
  void new_run();
  void reply(std::int64_t id, std::int64_t rtt_ms, ReportTime time);
  bool seen(std::int64_t id) const;
  void mark(std::int64_t id);

  LiveRun run_;
  bool open_ = false;
  std::uint64_t runs_ = 0, lines_ = 0, unrecognised_ = 0;
  Records records_{[this](const Line& line, std::string_view, Location) { count(line); }};
  std::bitset<kIdWindow> window_;  // bit id % kIdWindow: whether id, within the window, came back
};

}  // namespace udprtt::report
