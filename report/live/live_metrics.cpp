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

}  // namespace

void write_metrics(metrics::Exposition& out, std::span<const LiveFigures> logs) {
  using Type = metrics::Family::Type;
  // A family of the runs: a sample of each log that has one, labelled with its target too.
  const auto each = [&](std::string_view name, std::string_view help, Type type,
                        const auto& value) {
    out.family(name, help, type);
    for (const LiveFigures& f : logs) {
      if (!f.run) continue;
      const std::optional<double> sample = value(f);
      if (!sample) continue;
      out.sample(SeriesLabels(f, true), *sample);
    }
  };
  const auto log_count = [](auto field) {
    return [field](const LiveFigures& f) { return static_cast<double>(field(f.counts)); };
  };

  // The log's own counts, without a target, whether a run is open or not.
  const auto of_log = [&](std::string_view name, std::string_view help, auto field) {
    out.family(name, help, Type::counter);
    for (const LiveFigures& f : logs) {
      out.sample(SeriesLabels(f, false), static_cast<double>(field(f)));
    }
  };
  of_log("udprtt_log_lines_total", "Lines read from the log",
         [](const LiveFigures& f) { return f.lines; });
  of_log("udprtt_log_unrecognised_lines_total", "Lines of the log that are none of the client's",
         [](const LiveFigures& f) { return f.unrecognised; });
  of_log("udprtt_runs_total", "Runs of the client seen in the log",
         [](const LiveFigures& f) { return f.runs; });

  // The counters add up every run read while the log is followed, so that a new run does not
  // reset them and the last replies of the run before still reach rate() and increase().
  each("udprtt_replies_total", "Replies received, duplicates included", Type::counter,
       log_count([](const LiveCounts& c) { return c.replies; }));
  each("udprtt_duplicate_replies_total", "Copies beyond the first of an id", Type::counter,
       log_count([](const LiveCounts& c) { return c.duplicates; }));
  each("udprtt_out_of_order_replies_total", "Ids whose first copy came after a higher id",
       Type::counter, log_count([](const LiveCounts& c) { return c.out_of_order; }));
  each("udprtt_ids_total",
       "Ids from the lowest to the highest that came back in each run: the pings accounted for",
       Type::counter, log_count([](const LiveCounts& c) { return c.ids; }));
  each("udprtt_missing_ids",
       "Ids between the lowest and the highest that came back in this run that never did (so far)",
       Type::gauge, [](const LiveFigures& f) { return static_cast<double>(f.run->missing); });
  each("udprtt_probes_due_total",
       "Probes sent that are old enough to have been answered, by the time now", Type::counter,
       log_count([](const LiveCounts& c) { return c.due; }));
  each("udprtt_probes_answered_total", "Different ids that came back in each run", Type::counter,
       log_count([](const LiveCounts& c) { return c.answered; }));
  each("udprtt_answering", "1 when a reply came within the last 5 seconds", Type::gauge,
       [](const LiveFigures& f) { return f.answering ? 1.0 : 0.0; });

  out.family("udprtt_errors_total", "Error lines of the client, by kind", Type::counter);
  for (const LiveFigures& f : logs) {
    if (!f.run) continue;
    for (std::size_t i = 0; i < log_line::kErrorNames.size(); ++i) {
      out.sample(SeriesLabels(f, true).with("kind", log_line::kErrorNames[i]),
                 static_cast<double>(f.counts.errors[i]));
    }
  }

  each("udprtt_run_start_time_seconds", "Report time of the run's first timed line (Unix time)",
       Type::gauge, [](const LiveFigures& f) -> std::optional<double> {
         if (!f.run->first_time) return std::nullopt;
         return static_cast<double>(*f.run->first_time);
       });
  each("udprtt_last_reply_time_seconds", "Report time of the run's latest reply (Unix time)",
       Type::gauge, [](const LiveFigures& f) -> std::optional<double> {
         if (!f.run->last_reply) return std::nullopt;
         return static_cast<double>(*f.run->last_reply);
       });
  each("udprtt_last_rtt_seconds", "Round-trip time of the latest measured reply", Type::gauge,
       [](const LiveFigures& f) -> std::optional<double> {
         if (!f.run->last_rtt_ms) return std::nullopt;
         return seconds_of_ms(*f.run->last_rtt_ms);
       });
  each("udprtt_jitter_seconds",
       "Smoothed jitter of the round-trip times (RFC 3550: J += (|D| - J) / 16)", Type::gauge,
       [](const LiveFigures& f) { return f.run->jitter_ms / 1000; });

  // The RTT's buckets point to the slowest reply since the last scrape, by its id.
  const auto histogram = [&](std::string_view name, std::string_view help,
                             const std::vector<double>& bounds, const auto& of, bool exemplars) {
    out.family(name, help, Type::histogram, bounds);
    std::vector<std::uint64_t> cumulative;
    std::string id;
    for (const LiveFigures& f : logs) {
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
      out.histogram(SeriesLabels(f, true), cumulative, h.count, h.sum_seconds, &native,
                    exemplar ? &*exemplar : nullptr);
    }
  };
  histogram(
      "udprtt_rtt_seconds", "Round-trip time of the replies (the client's whole milliseconds)",
      rtt_bounds_seconds(), [](const LiveCounts& c) -> const RttHistogram& { return c.rtt; }, true);
  histogram(
      "udprtt_ipdv_seconds",
      "Variation of the round-trip time between consecutive replies (RFC 3393's IPDV)",
      ipdv_bounds_seconds(), [](const LiveCounts& c) -> const IpdvHistogram& { return c.ipdv; },
      false);
}

}  // namespace udprtt::report
