#include "window.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "calendar.h"
#include "instant.h"

namespace udprtt::report {

namespace {

using calendar::kDay;
using calendar::midnight;

std::int64_t day_of(std::int64_t unix_seconds, std::int64_t offset_minutes) {
  return calendar::day_of(unix_seconds, offset_minutes * 60);
}

// The day a line's own clock shows.
std::int64_t day_of(ReportTime time) {
  return day_of(time.unix_seconds, time.offset_minutes);
}

}  // namespace

Expected<TimeBound> parse_time_bound(std::string_view text) {
  const bool date = text.size() == 10;
  auto parsed = Instant::parse_rfc3339(date ? std::string(text) + "T00:00:00Z" : text);
  if (!parsed) {
    // A text of the right shape with a field out of range says which; any other, the forms.
    const std::string& why = parsed.error().text;
    return fail((why.starts_with("expected ") ? std::string() : why + "; ") +
                "give a date, 2026-12-01 (midnight on the clock of the log's lines), or an RFC "
                "3339 time, 2026-12-01T00:00:00+01:00 (or Z for UTC; fractions of a second "
                "allowed)");
  }
  return TimeBound{.seconds = parsed->unix_seconds() + (parsed->nanos() > 0 ? 1 : 0),
                   .date = date,
                   .text = std::string(text)};
}

Expected<void> check_window(const Window& window) {
  if (!window.since || !window.until) return {};
  const TimeBound &since = *window.since, &until = *window.until;
  // A date's midnight lies within a day of the same date in UTC, whatever the log's offset.
  const std::int64_t slack = since.date == until.date ? 0 : kDay;
  if (until.seconds + slack <= since.seconds) {
    return fail("-until " + until.text + " is not after -since " + since.text +
                ": the window holds no time");
  }
  return {};
}

std::string window_text(const Window& window) {
  if (window.since && window.until) {
    return "from " + window.since->text + " to before " + window.until->text;
  }
  if (window.since) return "from " + window.since->text + " on";
  if (window.until) return "before " + window.until->text;
  return "";
}

std::string day_text(std::int64_t day) {
  return format_report_time({.unix_seconds = day * kDay, .offset_minutes = 0}).substr(0, 10);
}

namespace {

// The days a run's replies and its span fall on (a window's cuts included), first and last.
std::pair<std::int64_t, std::int64_t> run_days(const std::vector<Replies::Reply>& list,
                                               const RunSpan& span) {
  std::int64_t first_day =
      span.cut_from ? day_of(*span.cut_from, span.first.offset_minutes) : day_of(span.first);
  std::int64_t last_day =
      span.cut_to ? day_of(*span.cut_to - 1, span.last.offset_minutes) : day_of(span.last);
  for (const Replies::Reply& reply : list) {
    first_day = std::min(first_day, day_of(reply.time));
    last_day = std::max(last_day, day_of(reply.time));
  }
  return {first_day, last_day};
}

// Where each of the `kept` days' replies lie in log order, [from, to): a stretch of their own,
// unless the clock went back.
struct DayStretches {
  std::vector<std::size_t> from, to;
};
DayStretches day_stretches(const std::vector<Replies::Reply>& list, std::int64_t first_day,
                           std::size_t kept) {
  DayStretches out{std::vector<std::size_t>(kept, list.size()), std::vector<std::size_t>(kept, 0)};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto k = static_cast<std::uint64_t>(day_of(list[i].time) - first_day);
    if (k >= kept) continue;
    out.from[k] = std::min(out.from[k], i);
    out.to[k] = i + 1;
  }
  return out;
}

// Where a day's count of silence begins and ends: midnight to midnight, cut by a window, or
// ending with the run.
struct DayEdges {
  std::int64_t start = 0, end = 0;
  bool end_known = true;              // else the run's end on its last day is unknown
  bool silent_before = false;         // its start counts as silence before its first reply
  std::optional<std::int64_t> ended;  // the run's last timed error line, on its last day
};

// The silence of a day: all of it without a reply, or its edges around its replies, from the
// `first` to the `last` of them.
std::int64_t day_silence(const DayEdges& edges, const RunSpan& span, bool replies,
                         std::int64_t first, std::int64_t last) {
  if (!replies) {
    if (!edges.silent_before) return 0;
    const std::int64_t until =
        edges.end_known ? edges.end : edges.ended.value_or(span.last.unix_seconds);
    return std::max<std::int64_t>(0, until - edges.start);
  }
  std::int64_t silent = 0;
  if (edges.silent_before) silent += silence_after_start(edges.start, first);
  if (edges.end_known) silent += silence_before_end(last, edges.end);
  if (edges.ended) silent += std::max<std::int64_t>(0, *edges.ended - last);
  return silent;
}

// The figures of a day's replies, as the whole run's are told.
void day_stats(DayFigures& figures, Replies day) {
  const ReplyStats stats = summarise(std::move(day), 0);
  figures.replies = stats.replies;
  figures.missing = stats.missing;
  figures.loss_percent = stats.loss_percent;
  figures.outages = stats.outages.size();
  for (std::size_t i : stats.outages) {
    // Saturating: the ids of a crafted log can stand for more seconds than a number holds.
    constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t ids = stats.loss_periods[i].count;
    const std::int64_t seconds =
        ids > static_cast<std::uint64_t>(kLongest) ? kLongest : static_cast<std::int64_t>(ids);
    figures.outage_seconds =
        seconds > kLongest - figures.outage_seconds ? kLongest : figures.outage_seconds + seconds;
  }
  if (stats.rtt) {
    figures.p50 = stats.rtt->p50;
    figures.p99 = stats.rtt->p99;
  }
  figures.jitter = stats.jitter;
}

}  // namespace

std::vector<DayFigures> day_figures(const Replies& replies, const RunSpan& span, std::size_t most,
                                    std::uint64_t& not_kept) {
  const std::vector<Replies::Reply>& list = replies.replies;
  const auto [first_day, last_day] = run_days(list, span);
  const auto count = static_cast<std::uint64_t>(last_day - first_day) + 1;
  const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(count, most));
  not_kept = count - kept;
  const DayStretches stretches = day_stretches(list, first_day, kept);

  std::vector<DayFigures> out;
  out.reserve(kept);
  std::int64_t offset = span.first.offset_minutes;  // the clock's, as the last reply showed it
  bool replied = false;                             // a reply came on an earlier day
  for (std::size_t k = 0; k < kept; ++k) {
    DayFigures figures;
    figures.day = first_day + static_cast<std::int64_t>(k);
    Replies day;
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = stretches.from[k]; i < stretches.to[k]; ++i) {
      if (day_of(list[i].time) != figures.day) continue;
      day.add(list[i].id, replies.rtts[i], list[i].time);
      first = std::min<std::int64_t>(first, list[i].time.unix_seconds);
      last = std::max<std::int64_t>(last, list[i].time.unix_seconds);
    }
    // Midnight at the offset in force then: a day whose offset changes is still one day.
    const std::int64_t start_offset =
        day.replies.empty() ? offset : std::int64_t{day.replies.front().time.offset_minutes};
    if (!day.replies.empty()) offset = day.replies.back().time.offset_minutes;
    DayEdges edges;
    edges.start = midnight(figures.day, start_offset * 60);
    edges.end = midnight(figures.day + 1, offset * 60);
    // Before the run's first reply nothing is missed, unless the window cut the run there.
    edges.silent_before = replied;
    if (k == 0 && span.cut_from) {
      edges.start = std::max(edges.start, *span.cut_from);
      edges.silent_before = true;
    }
    // The run's last day ends at the window's end, or at the run's end (its last timed error
    // line, measured as the whole run's silence is), or unknown.
    if (figures.day == last_day) {
      if (span.cut_to) {
        edges.end = std::min(edges.end, *span.cut_to);
      } else {
        edges.end_known = false;
        edges.ended = span.ended;
      }
    }
    figures.silent = day_silence(edges, span, !day.replies.empty(), first, last);
    if (!day.replies.empty()) {
      replied = true;
      day_stats(figures, std::move(day));
    }
    out.push_back(figures);
  }
  return out;
}

}  // namespace udprtt::report
