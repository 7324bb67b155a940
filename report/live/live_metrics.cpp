#include "live_metrics.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "histogram.h"
#include "log_line.h"

namespace udprtt::report {

namespace {

const std::vector<double>& rtt_bounds_seconds() {
  static const std::vector<double> bounds = bounds_in_seconds(kRttBoundsUs);
  return bounds;
}

const std::vector<double>& ipdv_bounds_seconds() {
  static const std::vector<double> bounds = bounds_in_seconds(kIpdvBoundsUs);
  return bounds;
}

// The labels of one of a log's series: its path and name (each left out when empty), its
// target for the run's series, and one more of the family's own.
class SeriesLabels {
 public:
  SeriesLabels(const LiveFigures& f, bool with_target) {
    if (!f.log.empty()) labels_[size_++] = {"log", f.log};
    if (!f.name.empty()) labels_[size_++] = {"name", f.name};
    if (with_target) labels_[size_++] = {"target", f.target};
  }
  SeriesLabels& with(std::string_view name, std::string_view value) {
    labels_[size_++] = {name, value};
    return *this;
  }
  operator std::span<const metrics::LabelView>() const { return {labels_.data(), size_}; }

 private:
  std::array<metrics::LabelView, 4> labels_;
  std::size_t size_ = 0;
};

using Type = metrics::Family::Type;

// The page's families, written from the logs' figures in the order of the steps of
// write_metrics(), each a family or a few of one kind.
class MetricsWriter {
 public:
  MetricsWriter(metrics::Exposition& out, std::span<const LiveFigures> logs)
      : out_(out), logs_(logs) {}

  // The log's own counts, without a target, whether a run is open or not.
  void log_counts() {
    of_log("udprtt_log_lines_total", "Lines read from the log",
           [](const LiveFigures& f) { return f.lines; });
    of_log("udprtt_log_unrecognised_lines_total", "Lines of the log that are none of the client's",
           [](const LiveFigures& f) { return f.unrecognised; });
    of_log("udprtt_runs_total", "Runs of the client seen in the log",
           [](const LiveFigures& f) { return f.runs; });
  }

  // The counters add up every run of one target read while the log is followed, so that a new
  // run does not reset them and the last replies of the run before still reach rate() and
  // increase(); a run of another target starts them anew (the series count what they say).
  void reply_counts() {
    run_counter("udprtt_replies_total", "Replies received, duplicates included",
                [](const LiveCounts& c) { return c.replies; });
    run_counter("udprtt_duplicate_replies_total", "Copies beyond the first of an id",
                [](const LiveCounts& c) { return c.duplicates; });
    run_counter("udprtt_out_of_order_replies_total", "Ids whose first copy came after a higher id",
                [](const LiveCounts& c) { return c.out_of_order; });
    run_counter(
        "udprtt_negative_rtt_replies_total",
        "Replies whose RTT reads below 0 (the clock stepped back), left out of udprtt_rtt_seconds",
        [](const LiveCounts& c) { return c.negative_rtts; });
    run_counter(
        "udprtt_ids_total",
        "Ids from the lowest to the highest that came back in each run: the pings accounted for",
        [](const LiveCounts& c) { return c.ids; });
    of_run("udprtt_missing_ids",
           "Ids between the lowest and the highest that came back in this run "
           "that never did (so far)",
           Type::gauge, [](const LiveFigures& f) { return static_cast<double>(f.run->missing); });
    run_counter("udprtt_probes_due_total",
                "Probes sent that are old enough to have been answered, by the time now",
                [](const LiveCounts& c) { return c.due; });
    run_counter("udprtt_probes_answered_total", "Different ids that came back in each run",
                [](const LiveCounts& c) { return c.answered; });
    of_run("udprtt_answering", "1 when a reply came within the last 5 seconds", Type::gauge,
           [](const LiveFigures& f) { return f.answering ? 1.0 : 0.0; });
  }

  void errors() {
    out_.family("udprtt_errors_total", "Error lines of the client, by kind", Type::counter);
    for (const LiveFigures& f : logs_) {
      if (!f.run) continue;
      for (std::size_t i = 0; i < log_line::kErrorNames.size(); ++i) {
        out_.sample(SeriesLabels(f, true).with("kind", log_line::kErrorNames[i]),
                    static_cast<double>(f.counts.errors[i]));
      }
    }
  }

  // The run's gauges, each left out of a run that has no value for it yet.
  void run_gauges() {
    of_run("udprtt_run_start_time_seconds", "Report time of the run's first timed line (Unix time)",
           Type::gauge, [](const LiveFigures& f) -> std::optional<double> {
             if (!f.run->first_time) return std::nullopt;
             return static_cast<double>(*f.run->first_time);
           });
    of_run("udprtt_last_reply_time_seconds", "Report time of the run's latest reply (Unix time)",
           Type::gauge, [](const LiveFigures& f) -> std::optional<double> {
             if (!f.run->last_reply) return std::nullopt;
             return static_cast<double>(*f.run->last_reply);
           });
    of_run("udprtt_last_rtt_seconds", "Round-trip time of the latest measured reply", Type::gauge,
           [](const LiveFigures& f) -> std::optional<double> {
             if (!f.run->last_rtt_ms) return std::nullopt;
             return seconds_of_ms(*f.run->last_rtt_ms);
           });
    of_run("udprtt_jitter_seconds",
           "Smoothed jitter of the round-trip times (RFC 3550: J += (|D| - J) / 16)", Type::gauge,
           [](const LiveFigures& f) { return f.run->jitter_ms / 1000; });
  }

  // The RTT's buckets point to the slowest reply since the last scrape, by its id.
  void histograms() {
    histogram(
        "udprtt_rtt_seconds", "Round-trip time of the replies (the client's whole milliseconds)",
        rtt_bounds_seconds(), [](const LiveCounts& c) -> const RttHistogram& { return c.rtt; },
        true);
    histogram(
        "udprtt_ipdv_seconds",
        "Variation of the round-trip time between consecutive replies (RFC 3393's IPDV)",
        ipdv_bounds_seconds(), [](const LiveCounts& c) -> const IpdvHistogram& { return c.ipdv; },
        false);
  }

 private:
  // A family of the logs' own counts: a sample of every log, without a target.
  template <typename Field>
  void of_log(std::string_view name, std::string_view help, const Field& field) {
    out_.family(name, help, Type::counter);
    for (const LiveFigures& f : logs_) {
      out_.sample(SeriesLabels(f, false), static_cast<double>(field(f)));
    }
  }

  // A family of the runs: a sample of each log that has one, labelled with its target too.
  template <typename Value>
  void of_run(std::string_view name, std::string_view help, Type type, const Value& value) {
    out_.family(name, help, type);
    for (const LiveFigures& f : logs_) {
      if (!f.run) continue;
      const std::optional<double> sample = value(f);
      if (!sample) continue;
      out_.sample(SeriesLabels(f, true), *sample);
    }
  }

  // A counter of the runs, from the counts of every run read while the log is followed.
  template <typename Field>
  void run_counter(std::string_view name, std::string_view help, const Field& field) {
    of_run(name, help, Type::counter,
           [&field](const LiveFigures& f) { return static_cast<double>(field(f.counts)); });
  }

  template <typename Of>
  void histogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                 const Of& of, bool exemplars) {
    out_.family(name, help, Type::histogram, bounds);
    std::vector<std::uint64_t> cumulative;
    std::string id;
    for (const LiveFigures& f : logs_) {
      if (!f.run) continue;
      const auto& h = of(f.counts);
      cumulative.clear();
      std::uint64_t sum = 0;
      for (std::uint64_t n : h.buckets) cumulative.push_back(sum += n);
      const metrics::NativeHistogram native = h.native();
      std::optional<metrics::Exemplar> exemplar;
      if (exemplars && f.exemplar) {
        id = std::to_string(f.exemplar->id);
        exemplar = metrics::Exemplar{{"id", id},
                                     seconds_of_ms(f.exemplar->rtt_ms),
                                     static_cast<double>(f.exemplar->unix_seconds)};
      }
      out_.histogram(SeriesLabels(f, true), cumulative, h.count, h.sum_seconds, &native,
                     exemplar ? &*exemplar : nullptr);
    }
  }

  metrics::Exposition& out_;
  std::span<const LiveFigures> logs_;
};

}  // namespace

void write_metrics(metrics::Exposition& out, std::span<const LiveFigures> logs) {
  MetricsWriter write(out, logs);
  write.log_counts();
  write.reply_counts();
  write.errors();
  write.run_gauges();
  write.histograms();
}

}  // namespace udprtt::report
