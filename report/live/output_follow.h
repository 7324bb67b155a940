/// Output of `udprtt-report -follow`: a log's live figures (live.h) as a summary line, or as JSON
/// lines, every few seconds. Each tells the interval since the last one beside the whole run.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "instant.h"
#include "live.h"

namespace udprtt::report {

/// One line: the time now, the target, the figures of the interval since `since` beside the
/// run's.
std::string follow_summary(const LiveLog& live, const LiveSnapshot& since, const Instant& now);

/// The same as one JSON object and a line end (kind "interval"); `log` names the log.
std::string follow_interval_json(const LiveLog& live, const LiveSnapshot& since, const Instant& now,
                                 std::string_view log);

/// Run boundaries as JSON lines (kinds "run_start", "run_end"); one whose time is unknown is
/// told at `now`.
std::string follow_run_events_json(std::span<const LiveRunEvent> events, std::string_view log,
                                   const Instant& now);

}  // namespace udprtt::report
