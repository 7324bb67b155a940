#include "follow_output.h"

#include <cstddef>
#include <utility>

#include "escape.h"
#include "live_metrics.h"
#include "output_follow.h"

namespace udprtt::report {

void write_page(FollowedLogs& logs, metrics::Exposition& out) {
  using Type = metrics::Family::Type;
  const Instant now = Instant::now();
  std::vector<LiveFigures> figures;
  logs.read_each([&](const FollowedLogs::LogView& log) {
    figures.push_back(log.live.figures(log.name, now));
  });
  write_metrics(out, figures);
  // Read after the figures: a log opened meanwhile is counted whenever its figures are there.
  const FollowedLogs::Counts counts = logs.counts();
  out.family("udprtt_logs_followed", "Logs open and being read", Type::gauge);
  out.sample({}, static_cast<double>(counts.open));
  out.family("udprtt_logs_skipped_total",
             "Logs that could not be opened or read, by reason (each once, until it is opened)",
             Type::counter);
  for (std::size_t i = 0; i < kSkipReasons.size(); ++i) {
    const metrics::LabelView labels[] = {{"reason", kSkipReasons[i]}};
    out.sample(labels, static_cast<double>(counts.skipped[i]));
  }
  // What an alert needs: the skips above count from the exporter's start, so one there
  // already at its first scrape never shows as an increase.
  out.family("udprtt_logs_skipped", "Logs skipped now: not opened, or not read, since",
             Type::gauge);
  out.sample({}, static_cast<double>(counts.skipping));
  // Which they are, for the alert to name.
  out.family("udprtt_log_skipped", "A log skipped now, by its path and the reason", Type::gauge);
  for (const auto& [name, reason] : logs.skipped_now()) {
    const metrics::LabelView labels[] = {
        {"log", name}, {"reason", kSkipReasons[static_cast<std::size_t>(reason)]}};
    out.sample(labels, 1);
  }
}

std::string LinePresenter::lines(FollowedLogs& logs, const Instant& now) {
  const bool several = logs.several();
  std::string text;
  std::unordered_map<std::string, LiveSnapshot> taken;  // the logs of the set now, and no others
  logs.read_each([&](const FollowedLogs::LogView& log) {
    // The first interval: since the log was found.
    const auto found = since_.find(log.name);
    const LiveSnapshot since =
        found != since_.end() ? found->second : LiveSnapshot{.unix_seconds = log.found_seconds};
    if (form_ == FollowLines::json) {
      text += follow_run_events_json(log.live.take_run_events(), log.name, now) +
              follow_interval_json(log.live, since, now, log.name);
    } else {
      text +=
          (several ? escape_controls(log.name) + ": " : "") + follow_summary(log.live, since, now);
    }
    taken.emplace(log.name, log.live.snapshot(now));
  });
  since_ = std::move(taken);
  return text;
}

}  // namespace udprtt::report
