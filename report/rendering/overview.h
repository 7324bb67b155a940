/// Overview: many logs on one page, a row per target over one time axis, so that tens of targets
/// are compared at a glance. Each log is read on its own and only its runs' charts are kept, not
/// their replies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runs.h"
#include "stats.h"

namespace udprtt::report {

/// Seconds with no reply in a target's row: an outage, or the silence at a run's end.
struct OverviewBand {
  std::int64_t from, to;  // unix seconds, [from, to)
  bool silence = false;
};

/// A change of the RTT's level in a row (level_shift.h), from its first minute for its length.
struct OverviewShift {
  ReportTime from;
  std::int64_t seconds;
  std::int64_t median, before;  // ms
};

/// What a row draws of some of its runs: all of them, or those seen from one vantage.
struct OverviewLane {
  std::string vantage;  // the folder its logs came from; printable; empty: no vantage
  // The overview's columns: replies, measured, lost, and as p50 the median of the medians of the
  // runs' chart columns that fall in it, weighted by their measured RTTs.
  Chart chart;
  std::vector<OverviewBand> bands;    // in no order
  std::vector<OverviewShift> shifts;  // in no order
  // The seconds its runs span, [from, to), in time order and apart: outside them no id was
  // sent, and only there is a column "no data" (a second the client's pace skipped is not).
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  // Stretches of runs that a log held too many of to keep in full: counted, not drawn.
  std::vector<std::pair<std::int64_t, std::int64_t>> not_kept;
  std::uint64_t runs_not_kept = 0;
};

/// A log: the runs of one log (log_name.h) in all its files, rotations included; with logs from
/// several vantages, the runs of the logs of one name on every vantage, a lane for each. Runs
/// read from standard input: those of one "host:port", or of no start line.
struct OverviewRow : OverviewLane {
  // The log's name and the target of its first run with one ("b, 192.0.2.1:9000"); on standard
  // input the target, or the input's name. Printable.
  std::string name;
  bool named_by_file = false;  // its target unknown: no start line in any of its runs
  std::size_t runs = 0;
  std::vector<OverviewLane> lanes;  // by vantage, when the logs came from several
  std::uint64_t replies = 0, unique_ids = 0, missing = 0;
  std::size_t outages = 0;
  // Of one run, its RTTs' percentiles; of several, the medians of theirs weighted by their
  // measured RTTs.
  std::optional<std::int64_t> p50, p99;

  double loss_percent() const;
};

/// The page's rows, all on the same columns: from the earliest time of all the logs to the
/// latest, aligned in the zone of the earliest run.
struct Overview {
  std::size_t logs = 0;
  std::vector<std::string> vantages;  // printable, in order of name; fewer than two: none
  std::optional<std::pair<std::int64_t, std::int64_t>> span;  // unix seconds; none: no time
  std::int64_t first_second = 0, width = 0;                   // the columns, as Chart has them
  std::size_t columns = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> zones;  // seconds east of UTC, from when
  std::vector<OverviewRow> rows;  // by name, standard input with no start line last
};

/// Columns of the overview at most: two pixels each across its strip.
inline constexpr std::size_t kOverviewColumns = 450;

/// Reads the logs one at a time, each with a splitter of its own that is dropped when its log
/// ends, and keeps what the rows need of their runs.
class OverviewBuilder {
 public:
  /// Each log's lines cut to `window`, as the report's are.
  explicit OverviewBuilder(Window window = {});
  ~OverviewBuilder();

  /// Names the file whose lines come next and the log it is (none: standard input), which
  /// names its runs' row; a run from standard input with no start line is named by `name`.
  /// `vantage`: the host the log was written on (the folder it was gathered into), when logs of
  /// several are read; then a row is the logs of one name, a lane for each vantage.
  void begin_file(std::string name, std::optional<LogName> log = std::nullopt,
                  std::uint64_t expected_replies = 0, std::string vantage = {});
  void add(std::string_view line, bool too_long = false);
  void end_file();

  /// The rows on shared columns, `most_columns` of them at most; the builder is spent.
  Overview finish(std::size_t most_columns = kOverviewColumns);

 private:
  struct Kept;
  void end_log();  // keeps what the rows need of the log read so far
  void keep(const Report& report, const std::string& file);
  static OverviewLane lane(const std::vector<const Kept*>& runs, const Overview& out);
  // The steps of finish().
  static void lay_columns(const std::vector<Kept>& runs, std::size_t most_columns, Overview& out);
  static std::vector<std::string> vantages(const std::vector<Kept>& runs);
  static OverviewRow row(const std::vector<const Kept*>& runs, bool named_by_file,
                         const std::string& name, const Overview& out);

  Window window_;
  std::unique_ptr<RunSplitter> splitter_;
  std::string file_, vantage_;
  std::optional<LogName> log_;
  std::size_t logs_ = 0;
  std::vector<Kept> kept_;
};

/// A text drawn on the overview, as the box it takes (about 0.62 em a character).
struct TextBox {
  double left, top, right, bottom;
};

struct OverviewPage {
  std::string svg;              // a self-contained SVG document
  std::vector<TextBox> labels;  // the names, the figures and the legend (not the time axis)
};

OverviewPage overview_page(const Overview& overview);

}  // namespace udprtt::report
