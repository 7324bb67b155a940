#include "overview.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "calendar.h"
#include "output.h"

namespace udprtt::report {

namespace {

// The value at which half of the weight lies below: the median of values that stand for others.
std::int64_t weighted_median(std::vector<std::pair<std::int64_t, double>>& values) {
  std::sort(values.begin(), values.end());
  double total = 0;
  for (const auto& [value, weight] : values) total += weight;
  double below = 0;
  for (const auto& [value, weight] : values) {
    below += weight;
    if (below >= total / 2) return value;
  }
  return values.back().first;
}

}  // namespace

double OverviewRow::loss_percent() const {
  const double ids = static_cast<double>(missing) + static_cast<double>(unique_ids);
  return ids > 0 ? 100.0 * static_cast<double>(missing) / ids : 0;
}

// What a run leaves for its row.
struct OverviewBuilder::Kept {
  std::string name;                   // its row's: the log's name, or on standard input as told
  std::optional<std::string> target;  // printable
  bool named_by_file = false;
  bool named_by_log = false;
  std::string vantage;  // the vantage it was seen from; printable
  std::optional<std::pair<std::int64_t, std::int64_t>> span;  // its first and last timed lines
  std::int64_t offset = 0;                                    // its first zone, seconds east
  Chart chart;
  std::vector<OverviewBand> bands;
  std::vector<OverviewShift> shifts;
  std::vector<ZoneChange> zones;
  std::uint64_t replies = 0, unique_ids = 0, missing = 0;
  std::size_t outages = 0;
  std::uint64_t measured = 0;
  std::int64_t p50 = 0, p99 = 0;
  // After the last run kept at a long log's start: the runs counted only, and their stretch.
  std::uint64_t runs_not_kept = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> not_kept;
};

OverviewBuilder::OverviewBuilder(Window window) : window_(std::move(window)) {}
OverviewBuilder::~OverviewBuilder() = default;

void OverviewBuilder::begin_file(std::string name, std::optional<LogName> log,
                                 std::uint64_t expected_replies, std::string vantage) {
  // The files of one log come one after the other, oldest first: one splitter reads them all, so
  // that a run goes on into the next file where the report's does.
  const bool same_log = splitter_ && log && log_ && log->same_log(*log_) && vantage == vantage_;
  if (!same_log) {
    end_log();
    splitter_ = std::make_unique<RunSplitter>(window_);
  }
  vantage_ = std::move(vantage);
  log_ = log;
  splitter_->expect_replies(expected_replies);
  splitter_->begin_file(name, log);
  file_ = std::move(name);
  ++logs_;
}

void OverviewBuilder::add(std::string_view line, bool too_long) {
  if (splitter_) splitter_->add(line, too_long);
}

void OverviewBuilder::end_file() {
  if (splitter_) splitter_->end_file();
}

void OverviewBuilder::end_log() {
  if (!splitter_) return;
  const Report report = splitter_->finish();
  splitter_.reset();  // the log's replies are gone before the next is read
  keep(report, file_);
}

void OverviewBuilder::keep(const Report& report, const std::string& file) {
  for (std::size_t r = 0; r < report.runs.size(); ++r) {
    const Run& run = report.runs[r];
    Kept kept;
    if (run.target) kept.target = printable(*run.target);
    if (run.name) {
      kept.named_by_log = true;
      kept.name = printable(*run.name);
    } else {
      kept.named_by_file = !run.target;
      kept.name = run.target ? *kept.target : printable(file);
    }
    kept.vantage = printable(vantage_);
    if (report.runs_not_kept > 0 && run.number == RunSplitter::kRunsKeptAtStart) {
      kept.runs_not_kept = report.runs_not_kept;
      const Run* next = r + 1 < report.runs.size() ? &report.runs[r + 1] : nullptr;
      if (run.last_time && next && next->first_time &&
          next->first_time->unix_seconds > run.last_time->unix_seconds + 1) {
        kept.not_kept.emplace(run.last_time->unix_seconds + 1, next->first_time->unix_seconds);
      }
    }
    const ReplyStats& stats = run.stats;
    if (run.first_time) {
      // A log's times can go back: the run spans its first and last lines, and the columns of
      // its chart that hold replies from wholly outside them.
      std::int64_t first =
          std::min<std::int64_t>(run.first_time->unix_seconds, run.last_time->unix_seconds);
      std::int64_t last =
          std::max<std::int64_t>(run.first_time->unix_seconds, run.last_time->unix_seconds);
      if (run.ended_unix_seconds) last = std::max(last, *run.ended_unix_seconds);
      const Chart& chart = stats.chart;
      for (std::size_t i = 0; i < chart.buckets.size(); ++i) {
        if (chart.buckets[i].replies == 0) continue;
        const std::int64_t begin = chart.first_second + static_cast<std::int64_t>(i) * chart.width;
        if (begin + chart.width <= first) first = begin;
        if (begin > last) last = begin + chart.width - 1;
      }
      kept.span.emplace(first, last);
      kept.offset = std::int64_t{run.first_time->offset_minutes} * 60;
    }
    kept.chart = stats.chart;
    kept.zones = stats.zones;
    kept.replies = stats.replies;
    kept.unique_ids = stats.unique_ids;
    kept.missing = stats.missing;
    kept.outages = stats.outages.size();
    for (std::size_t k : stats.outages) {
      const LossPeriod& outage = stats.loss_periods[k];
      const std::int64_t from = outage_start(outage).unix_seconds;
      kept.bands.push_back({from, from + outage_seconds(outage), false});
    }
    for (const LevelShift& shift : stats.level_shifts) {
      kept.shifts.push_back({shift.from, shift.seconds, shift.median, shift.before});
    }
    if (const std::int64_t silence = silent_at_end(run).value_or(0);
        silence >= 2 && !silence_text(run).empty()) {
      const std::int64_t from = run.last_reply->unix_seconds + 1;
      kept.bands.push_back({from, from + silence, true});
    }
    if (stats.rtt) {
      kept.measured = stats.rtt->count;
      kept.p50 = stats.rtt->p50;
      kept.p99 = stats.rtt->p99;
    }
    kept_.push_back(std::move(kept));
  }
}

// What some runs draw on the overview's columns.
OverviewLane OverviewBuilder::lane(const std::vector<const Kept*>& runs, const Overview& out) {
  OverviewLane lane;
  lane.chart.first_second = out.first_second;
  lane.chart.width = out.width;
  lane.chart.buckets.resize(out.columns);
  std::vector<std::vector<std::pair<std::int64_t, double>>> medians(out.columns);
  std::vector<double> measured(out.columns, 0), replies(out.columns, 0);
  for (const Kept* kept : runs) {
    lane.bands.insert(lane.bands.end(), kept->bands.begin(), kept->bands.end());
    lane.shifts.insert(lane.shifts.end(), kept->shifts.begin(), kept->shifts.end());
    lane.runs_not_kept += kept->runs_not_kept;
    if (kept->not_kept) lane.not_kept.push_back(*kept->not_kept);
    if (!kept->span || out.columns == 0) continue;
    lane.spans.emplace_back(kept->span->first, kept->span->second + 1);
    // Each column of the run's chart falls into the overview's columns it overlaps, in
    // proportion, counting only the seconds of the run's own span, where its lines are.
    const Chart& chart = kept->chart;
    for (std::size_t i = 0; i < chart.buckets.size(); ++i) {
      const Bucket& bucket = chart.buckets[i];
      if (bucket.replies == 0 && bucket.lost <= 0) continue;
      const std::int64_t begin = chart.first_second + static_cast<std::int64_t>(i) * chart.width;
      const std::int64_t from = std::max(begin, kept->span->first);
      const std::int64_t to =
          std::max(from + 1, std::min(begin + chart.width, kept->span->second + 1));
      for (std::int64_t at = from; at < to;) {
        const std::int64_t column =
            std::clamp<std::int64_t>(calendar::floor_div(at - out.first_second, out.width), 0,
                                     static_cast<std::int64_t>(out.columns) - 1);
        const std::int64_t end = std::min(to, out.first_second + (column + 1) * out.width);
        const double share = static_cast<double>(std::max<std::int64_t>(end - at, 1)) /
                             static_cast<double>(to - from);
        const auto c = static_cast<std::size_t>(column);
        replies[c] += share * static_cast<double>(bucket.replies);
        lane.chart.buckets[c].lost += share * bucket.lost;
        if (bucket.measured > 0) {
          measured[c] += share * static_cast<double>(bucket.measured);
          medians[c].emplace_back(bucket.p50, share * static_cast<double>(bucket.measured));
        }
        at = std::max(end, at + 1);
      }
    }
  }
  for (std::size_t c = 0; c < out.columns; ++c) {
    Bucket& bucket = lane.chart.buckets[c];
    bucket.replies = static_cast<std::uint64_t>(std::llround(replies[c]));
    bucket.measured = static_cast<std::uint64_t>(std::llround(measured[c]));
    if (!medians[c].empty()) {
      bucket.measured = std::max<std::uint64_t>(bucket.measured, 1);
      bucket.replies = std::max(bucket.replies, bucket.measured);
      bucket.p50 = weighted_median(medians[c]);
    }
  }
  // The spans in time order, those that touch or overlap joined.
  std::sort(lane.spans.begin(), lane.spans.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> joined;
  for (const auto& span : lane.spans) {
    if (!joined.empty() && span.first <= joined.back().second + 1) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  lane.spans = std::move(joined);
  return lane;
}

// The page's span, from the earliest time of all the runs to the latest; its columns, aligned in
// the earliest run's zone as its own chart is; and the zone's changes over them.
void OverviewBuilder::lay_columns(const std::vector<Kept>& runs, std::size_t most_columns,
                                  Overview& out) {
  const Kept* earliest = nullptr;
  for (const Kept& kept : runs) {
    if (!kept.span) continue;
    if (!earliest || kept.span->first < earliest->span->first) earliest = &kept;
    if (!out.span) out.span = kept.span;
    out.span->first = std::min(out.span->first, kept.span->first);
    out.span->second = std::max(out.span->second, kept.span->second);
  }
  if (!out.span) return;
  const std::int64_t offset = earliest->offset;
  const Columns columns = aligned_columns(out.span->first, out.span->second, offset,
                                          std::max<std::size_t>(1, most_columns));
  out.width = columns.width;
  out.first_second = columns.first_second;
  out.columns = columns.count;

  // The zone's changes as the runs tell them, in time order; one offset holds until the next.
  std::vector<std::pair<std::int64_t, std::int64_t>> changes;
  for (const Kept& kept : runs) {
    if (kept.zones.empty() && kept.span) changes.emplace_back(kept.span->first, kept.offset);
    for (const ZoneChange& zone : kept.zones) {
      changes.emplace_back(zone.from, zone.offset_minutes * 60);
    }
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.zones.emplace_back(out.first_second, offset);
  for (const auto& [from, zone] : changes) {
    if (zone != out.zones.back().second && out.zones.size() < kZonesKept) {
      out.zones.emplace_back(std::max(from, out.first_second), zone);
    }
  }
}

// The vantages in order of name, when the logs came from several; none otherwise.
std::vector<std::string> OverviewBuilder::vantages(const std::vector<Kept>& runs) {
  std::map<std::string, bool> seen;
  for (const Kept& kept : runs) {
    if (!kept.vantage.empty()) seen[kept.vantage] = true;
  }
  std::vector<std::string> out;
  if (seen.size() > 1) {
    for (const auto& [vantage, _] : seen) out.push_back(vantage);
  }
  return out;
}

// The row of the runs of one name: their lane, its name with the target, its figures, and a
// lane for each vantage.
OverviewRow OverviewBuilder::row(const std::vector<const Kept*>& runs, bool named_by_file,
                                 const std::string& name, const Overview& out) {
  OverviewRow row;
  static_cast<OverviewLane&>(row) = lane(runs, out);
  row.named_by_file = named_by_file;
  row.name = name;
  // A log's row tells its target beside its name.
  const auto targeted = std::find_if(runs.begin(), runs.end(), [](const Kept* kept) {
    return kept->named_by_log && kept->target;
  });
  if (targeted != runs.end()) {
    row.name += ", " + *(*targeted)->target;
  } else if (runs.front()->named_by_log) {
    row.named_by_file = true;  // no start line in any of its files: its target is unknown
  }
  row.runs = runs.size();
  std::vector<std::pair<std::int64_t, double>> p50s, p99s;
  for (const Kept* kept : runs) {
    row.replies += kept->replies;
    row.unique_ids += kept->unique_ids;
    row.missing += kept->missing;
    row.outages += kept->outages;
    if (kept->measured > 0) {
      p50s.emplace_back(kept->p50, static_cast<double>(kept->measured));
      p99s.emplace_back(kept->p99, static_cast<double>(kept->measured));
    }
  }
  if (!p50s.empty()) {
    row.p50 = weighted_median(p50s);
    row.p99 = weighted_median(p99s);
  }
  for (const std::string& vantage : out.vantages) {
    std::vector<const Kept*> seen;
    for (const Kept* kept : runs) {
      if (kept->vantage == vantage) seen.push_back(kept);
    }
    row.lanes.push_back(lane(seen, out));
    row.lanes.back().vantage = vantage;
  }
  return row;
}

Overview OverviewBuilder::finish(std::size_t most_columns) {
  end_log();
  Overview out;
  out.logs = logs_;
  lay_columns(kept_, most_columns, out);
  // Logs from several vantages: a row is the logs of one name, a lane for each vantage.
  out.vantages = vantages(kept_);
  // The rows by name, those of standard input with no start line last. A log's name is its row
  // on every vantage: the hosts' copies of one log, rotations and all, share it.
  std::map<std::pair<bool, std::string>, std::vector<const Kept*>> names;
  for (const Kept& kept : kept_) names[{kept.named_by_file, kept.name}].push_back(&kept);
  for (const auto& [name, runs] : names)
    out.rows.push_back(row(runs, name.first, name.second, out));
  kept_.clear();
  return out;
}

}  // namespace udprtt::report
