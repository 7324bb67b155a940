/// Output: the report in its three forms. Apart from the counting, so that each form reads the
/// same Report. Every text taken from the log is shown with its control characters escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runs.h"

namespace udprtt::report {

/// For a person: one block per run, then the unrecognised lines. A run's losses are told as its
/// longest outages and a count of the short ones; `every_loss` lists each loss period too.
std::string text_report(const Report& report, bool every_loss = false);

/// The same as one JSON object; docs/udprtt-report.1 lists its keys.
std::string json_report(const Report& report);

/// RTT over time with the lost ids marked, one panel per run: a self-contained SVG document.
std::string svg_chart(const Report& report);

// Shared by the three forms.

/// A run the window fell wholly within a silence of, in one line: its target, where it began,
/// and its last reply before the window and first after it.
std::string silent_run_text(const Report& report, const SilentRun& silent);
/// The seconds of that silence, from a second after the last reply before the window to the
/// first after it (or to the run's next line); none without a reply before it.
std::optional<std::int64_t> silent_run_seconds(const SilentRun& silent);

/// A text from the log, safe to show: control characters and invalid UTF-8 as escapes.
std::string printable(std::string_view text);
/// "file:line".
std::string where(const Report& report, Location location);
/// "1 reply", "2 replies".
std::string plural(std::uint64_t count, std::string_view one, std::string_view many);
/// A number with a fixed count of decimals.
std::string fixed(double value, int decimals);
/// A span of seconds as "2d03h04m05s", leaving out the leading zero units.
std::string duration_text(std::int64_t seconds);
/// "no reply for the last 12s" (in the words of an outage's length) when a run ended in silence
/// (two seconds or more: the client asks once a second), or nothing.
std::string silence_text(const Run& run);
/// The line that stands where runs were counted but not kept, or nothing.
std::string runs_not_kept_text(const Report& report, std::size_t index);

/// What a run that got no reply is told.
inline constexpr std::string_view kNoReplies = "no replies: is the server up and the port right?";

/// Whether the run ended before it began: no start line, and its first line is its error.
bool never_started(const Run& run);
/// The run's name, safe to show: its log's name, then its target, the error that kept it from
/// starting, or "(no start line)" for a log cut at its head ("b, 192.0.2.1:9000").
std::string run_title(const Run& run);
/// How long an outage lasted, in seconds: the client sends one id a second.
std::int64_t outage_seconds(const LossPeriod& outage);
/// The seconds of all the outages of a run together.
std::int64_t outage_downtime(const ReplyStats& stats);
/// When an outage began: a second after the reply before it.
ReportTime outage_start(const LossPeriod& outage);

}  // namespace udprtt::report
