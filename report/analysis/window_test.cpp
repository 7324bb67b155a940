#include "window.h"

#include <gtest/gtest.h>

#include <numeric>

#include "output.h"
#include "runs.h"

namespace udprtt::report {
namespace {

std::int64_t unix_of(std::string_view text) {
  return parse_report_time(text).value().unix_seconds;
}

struct BoundCase {
  std::string text;
  std::optional<std::int64_t> seconds;  // none: refused
  bool date = false;
  std::string why = "";  // a part of the refusal's text
};

class TimeBoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(TimeBoundTest, ReadsDatesAndRfc3339AndRefusesTheRest) {
  const BoundCase& c = GetParam();
  const auto bound = parse_time_bound(c.text);
  if (!c.seconds) {
    ASSERT_FALSE(bound) << c.text;
    EXPECT_NE(bound.error().text.find("give a date, 2026-12-01"), std::string::npos);
    EXPECT_NE(bound.error().text.find(c.why), std::string::npos) << bound.error().text;
    return;
  }
  ASSERT_TRUE(bound) << bound.error().text;
  EXPECT_EQ(bound->seconds, *c.seconds);
  EXPECT_EQ(bound->date, c.date);
  EXPECT_EQ(bound->text, c.text);
}

const std::int64_t kDec1 = unix_of("2026-12-01T00:00:00Z");

INSTANTIATE_TEST_SUITE_P(
    Forms, TimeBoundTest,
    testing::Values(BoundCase{"2026-12-01", kDec1, true}, BoundCase{"2026-12-01T00:00:00Z", kDec1},
                    BoundCase{"2026-12-01T00:00:00+01:00", kDec1 - 3600},
                    BoundCase{"2026-12-01T00:00:00-05:30", kDec1 + 5 * 3600 + 1800},
                    // Report times are whole seconds: a fraction stands for the next one, so that
                    // -since is still inclusive and -until exclusive of the true instant.
                    BoundCase{"2026-12-01T00:00:00.25Z", kDec1 + 1},
                    BoundCase{"2026-12-01T00:00:00.000Z", kDec1}, BoundCase{"", std::nullopt},
                    BoundCase{"yesterday", std::nullopt}, BoundCase{"2026-12-1", std::nullopt},
                    BoundCase{"2026-12-01 00:00:00", std::nullopt},
                    BoundCase{"2026-12-01T00:00:00",
                              std::nullopt},  // no zone: which one is unknown
                    BoundCase{"2026-12-01Z", std::nullopt},
                    BoundCase{"2026-02-30", std::nullopt, false, "day 30 out of range [1,28]"},
                    BoundCase{"2026-13-01", std::nullopt, false, "month 13"},
                    BoundCase{"2026-12-01T24:00:00Z", std::nullopt, false, "hour 24"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Window, UntilMustComeAfterSince) {
  auto bound = [](std::string_view text) { return *parse_time_bound(text); };
  struct Case {
    std::string since, until;
    bool ok;
  } cases[] = {
      {"2026-12-01", "2026-12-02", true},
      {"2026-12-01", "2026-12-01", false},  // holds no time
      {"2026-12-02", "2026-12-01", false},
      {"2026-12-01T10:00:00Z", "2026-12-01T10:00:01Z", true},
      {"2026-12-01T10:00:00Z", "2026-12-01T11:00:00+02:00", false},
      // A date against a moment: in order for some offset of the log's lines.
      {"2026-12-01", "2026-12-01T00:00:00Z", true},
      {"2026-12-02", "2026-12-01T00:00:00Z", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_window({bound(c.since), bound(c.until)}).has_value(), c.ok)
        << c.since << " " << c.until;
  }
}

TEST(Window, ADateIsMidnightOnTheClockOfEachLine) {
  const Window window{parse_time_bound("2026-12-01").value(), std::nullopt};
  auto place = [&](std::string_view time) { return window.place(*parse_report_time(time)); };
  EXPECT_EQ(place("2026-12-01T00:00:00+01:00"), Window::Place::inside);
  EXPECT_EQ(place("2026-11-30T23:59:59+01:00"), Window::Place::before);
  EXPECT_EQ(place("2026-11-30T23:30:00Z"), Window::Place::before);  // 00:30 at +01:00, but UTC here
}

// A run cut by a window, seen through the whole road: the splitter with its window.
struct CutCase {
  std::string name;
  std::optional<std::string> since, until;
  std::size_t runs;
  std::uint64_t number = 0, begins = 0, replies = 0, missing = 0;
  std::optional<std::int64_t> silent_first, silent_last;
  std::size_t errors = 0;
};

// Run 1 (lines 1 to 15): ids 0 to 3 at 10:00:00 to :03, ids 4 to 6 lost, ids 7 to 12 at :07
// to :12, the run ending at :20 after 7 s without a reply. Run 2 begins at 11:00.
const std::vector<std::string> kLog = [] {
  std::vector<std::string> lines = {"Starting UDP ping to h:1"};
  for (int id : {0, 1, 2, 3, 7, 8, 9, 10, 11, 12}) {
    lines.push_back("2024-05-01T10:00:" + std::string(id < 10 ? "0" : "") + std::to_string(id) +
                    "+02:00 | Received: " + std::to_string(id) + " | RTT: 5 ms");
  }
  lines.push_back("noise");
  lines.push_back("Error sending packet: no route");
  lines.push_back("2024-05-01T10:00:20+02:00 | Error receiving response closed");
  lines.push_back("Starting UDP ping to h:2");
  lines.push_back("2024-05-01T11:00:00+02:00 | Received: 0 | RTT: 5 ms");
  return lines;
}();

class CutTest : public testing::TestWithParam<CutCase> {};

TEST_P(CutTest, KeepsTheLinesInsideAndCountsNoLossBeyondItsReplies) {
  const CutCase& c = GetParam();
  Window window;
  if (c.since) window.since = parse_time_bound(*c.since).value();
  if (c.until) window.until = parse_time_bound(*c.until).value();
  RunSplitter splitter(window);
  splitter.begin_file("log");
  for (const std::string& line : kLog) splitter.add(line);
  const Report report = splitter.finish();
  EXPECT_EQ(report.unrecognised, 1u);  // counted over the whole log
  ASSERT_EQ(report.runs.size(), c.runs);
  if (c.runs == 0) return;
  const report::Run& run = report.runs.front();
  EXPECT_EQ(run.number, c.number);
  EXPECT_EQ(run.begins.line, c.begins);
  EXPECT_EQ(run.target, "h:" + std::to_string(c.number));  // named even when cut
  EXPECT_EQ(run.stats.replies, c.replies);
  EXPECT_EQ(run.stats.missing, c.missing);
  EXPECT_EQ(silent_at_start(run), c.silent_first);
  EXPECT_EQ(silent_at_end(run), c.silent_last);
  EXPECT_EQ(run.errors.size(), c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutTest,
    testing::Values(
        CutCase{"whole", "2024-05-01", "2024-05-02", 2, 1, 1, 10, 3, std::nullopt, 8, 2},
        // Ids 4 to 6 came before the window's first reply: not lost in it, its silence told.
        CutCase{"straddles_start_lost_at_the_edge", "2024-05-01T10:00:05+02:00", std::nullopt, 2, 1,
                1, 6, 0, 2, 8, 2},
        CutCase{"straddles_start_on_a_reply", "2024-05-01T08:00:03Z", std::nullopt, 2, 1, 1, 7, 3,
                0, 8, 2},
        // Ids 4 to 6 lie after the window's last reply; the run goes on: silent to the cut.
        CutCase{"straddles_end_lost_at_the_edge", std::nullopt, "2024-05-01T10:00:06+02:00", 1, 1,
                1, 4, 0, std::nullopt, 2, 0},
        // The error without a time of its own follows the last reply, inside the window.
        CutCase{"ends_inside_with_its_errors", "2024-05-01T10:00:09+02:00",
                "2024-05-01T10:30:00+02:00", 1, 1, 1, 4, 0, 0, 8, 2},
        CutCase{"only_the_second_run_keeps_its_number", "2024-05-01T10:30:00+02:00", std::nullopt,
                1, 2, 15, 1, 0, std::nullopt, std::nullopt, 0},
        CutCase{"nothing_inside", "2024-05-01T10:00:30+02:00", "2024-05-01T10:59:00+02:00", 0, 0, 0,
                0, 0, std::nullopt, std::nullopt},
        CutCase{"before_the_log", std::nullopt, "2024-04-30", 0, 0, 0, 0, 0, std::nullopt,
                std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(Window, AWindowInsideASilenceSaysSoWithTheRepliesAroundIt) {
  // Replies 10:00:00 to :03, an error line at :40 while the target is silent, a reply at
  // 10:01:00; then a second run from 11:00.
  const std::vector<std::string> log = {
      "Starting UDP ping to h:1",
      "2024-05-01T10:00:00Z | Received: 0 | RTT: 5 ms",
      "2024-05-01T10:00:03Z | Received: 3 | RTT: 5 ms",
      "2024-05-01T10:00:40Z | Error receiving response read udp: connection refused",
      "2024-05-01T10:01:00Z | Received: 60 | RTT: 5 ms",
      "Starting UDP ping to h:2",
      "2024-05-01T11:00:00Z | Received: 0 | RTT: 5 ms",
  };
  struct Case {
    const char* name;
    std::string since, until;
    bool start_line;
    std::size_t runs;  // those with lines in the window
    bool silent;       // then: since :03, until 10:01:00, 56 s
  };
  const Case cases[] = {
      {"no_line_inside", "10:00:10", "10:00:30", true, 0, true},
      {"the_next_line_an_error", "10:00:10", "10:00:35", true, 0, true},
      {"only_an_error_inside", "10:00:30", "10:00:50", true, 1, true},
      {"a_log_without_its_start_line", "10:00:10", "10:00:30", false, 0, true},
      {"a_reply_inside", "10:00:02", "10:00:30", true, 1, false},
      // Between two runs nothing tells that the first went on.
      {"between_runs", "10:30:00", "10:59:00", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window window{parse_time_bound("2024-05-01T" + c.since + "Z").value(),
                  parse_time_bound("2024-05-01T" + c.until + "Z").value()};
    RunSplitter splitter(window);
    splitter.begin_file("log");
    for (std::size_t i = c.start_line ? 0 : 1; i < log.size(); ++i) splitter.add(log[i]);
    const Report report = splitter.finish();
    EXPECT_EQ(report.runs.size(), c.runs);
    ASSERT_EQ(report.silent.size(), c.silent ? 1u : 0u);
    if (!c.silent) continue;
    const SilentRun& silent = report.silent.front();
    EXPECT_EQ(silent.target, c.start_line ? std::optional<std::string>("h:1") : std::nullopt);
    EXPECT_EQ(silent.begins.line, 1u);
    ASSERT_TRUE(silent.last_reply && silent.first_reply);
    EXPECT_EQ(silent.last_reply->unix_seconds, unix_of("2024-05-01T10:00:03Z"));
    EXPECT_EQ(silent.first_reply->unix_seconds, unix_of("2024-05-01T10:01:00Z"));
    EXPECT_EQ(silent_run_seconds(silent), 56);
  }
}

TEST(Window, LinesHeldForTheirRunAreBoundedAndCounted) {
  // A crafted run of error lines without a time, before its first timed line: held as a run
  // keeps them, the first few and a count.
  RunSplitter splitter(Window{parse_time_bound("2024-05-01").value(), std::nullopt});
  splitter.begin_file("log");
  splitter.add("Starting UDP ping to h:1");
  for (int i = 0; i < 1000; ++i) splitter.add("Error sending packet: no route");
  splitter.add("2024-05-01T10:00:00Z | Received: 0 | RTT: 5 ms");
  const Report report = splitter.finish();
  ASSERT_EQ(report.runs.size(), 1u);
  EXPECT_EQ(report.runs[0].target, "h:1");
  EXPECT_EQ(report.runs[0].errors.size(), RunSplitter::kErrorsKept);
  EXPECT_EQ(report.runs[0].errors_not_kept, 1000 - RunSplitter::kErrorsKept);
}

// Three calendar days (+02:00) of one reply a second from 2024-05-01T23:58:00: an outage of
// 20 ids across the first midnight (23:59:50 to 00:00:09), 30 ids lost from 06:00:00 and 3 from
// 12:00:01 on the second day. The run has no error line: its end is unknown.
TEST(Days, EachDayIsAWindowAndAnOutageAcrossMidnightIsSplitAsSilence) {
  const std::int64_t t0 = unix_of("2024-05-01T23:58:00+02:00");
  const std::int64_t midnight = unix_of("2024-05-02T00:00:00+02:00");
  const std::int64_t end = unix_of("2024-05-03T00:02:00+02:00");
  auto lost = [&](std::int64_t t) {
    const std::int64_t day2 = midnight;
    return (t >= midnight - 10 && t < midnight + 10) ||
           (t >= day2 + 6 * 3600 && t < day2 + 6 * 3600 + 30) ||
           (t >= day2 + 12 * 3600 + 1 && t < day2 + 12 * 3600 + 4);
  };
  Replies replies;
  for (std::int64_t t = t0; t <= end; ++t) {
    if (!lost(t)) replies.add(t - t0, 20 + t % 3, {.unix_seconds = t, .offset_minutes = 120});
  }
  const RunSpan span{replies.replies.front().time, replies.replies.back().time, std::nullopt,
                     std::nullopt, std::nullopt};
  std::uint64_t not_kept = 99;
  const std::vector<DayFigures> days = day_figures(replies, span, 1000, not_kept);
  EXPECT_EQ(not_kept, 0u);
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(day_text(days[0].day), "2024-05-01");
  EXPECT_EQ(day_text(days[2].day), "2024-05-03");
  struct Want {
    std::uint64_t replies, missing, outages;
    std::int64_t outage_seconds, silent;
  } want[] = {
      {110, 0, 0, 0, 10},                // 23:58:00 to 23:59:49, then the outage's first 10 s
      {86400 - 10 - 33, 33, 1, 30, 10},  // from 00:00:10: its last 10 s
      {121, 0, 0, 0, 0},                 // to 00:02:00, the end unknown
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(days[i].replies, want[i].replies) << i;
    EXPECT_EQ(days[i].missing, want[i].missing) << i;
    EXPECT_EQ(days[i].outages, want[i].outages) << i;
    EXPECT_EQ(days[i].outage_seconds, want[i].outage_seconds) << i;
    EXPECT_EQ(days[i].silent, want[i].silent) << i;
    EXPECT_EQ(days[i].p50, 21) << i;
    ASSERT_TRUE(days[i].jitter) << i;
  }
  // The whole run counts the outage across midnight as one: 20 s, the days' silences together.
  const ReplyStats whole = summarise(replies);
  EXPECT_EQ(whole.missing, 20u + 33u);
  EXPECT_EQ(whole.loss_periods.front().count, 20u);
  EXPECT_EQ(whole.replies,
            std::accumulate(days.begin(), days.end(), std::uint64_t{0},
                            [](auto sum, const DayFigures& day) { return sum + day.replies; }));
}

TEST(Days, ADayWithoutALineAChangeOfOffsetAndTheRunsEnd) {
  // Replies at 1000 ids a day apart in time, a day with none between, the offset changing on
  // the third day, the run ending at an error line 30 s after its last reply.
  auto at = [](std::string_view time) { return *parse_report_time(time); };
  Replies replies;
  replies.add(0, 5, at("2024-03-29T23:59:58+01:00"));
  replies.add(1, 5, at("2024-03-29T23:59:59+01:00"));
  replies.add(2, 5, at("2024-03-31T01:59:59+01:00"));
  replies.add(3, 5, at("2024-03-31T03:00:00+02:00"));
  replies.add(4, 5, at("2024-03-31T23:59:00+02:00"));
  const RunSpan span{replies.replies.front().time, replies.replies.back().time, std::nullopt,
                     std::nullopt, replies.replies.back().time.unix_seconds + 30};
  std::uint64_t not_kept = 0;
  const std::vector<DayFigures> days = day_figures(replies, span, 1000, not_kept);
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].silent, 0);  // its last reply one second before midnight
  EXPECT_EQ(days[1].replies, 0u);
  EXPECT_EQ(days[1].silent, 86400);
  EXPECT_EQ(days[2].replies, 3u);  // 23 hours long, one day
  EXPECT_EQ(days[2].silent, 1 * 3600 + 59 * 60 + 59 + 30);
  // A crafted log spanning centuries keeps the first days only.
  replies.add(5, 5, at("2224-03-31T23:59:00+02:00"));
  const RunSpan long_span{span.first, replies.replies.back().time, std::nullopt, std::nullopt,
                          std::nullopt};
  EXPECT_EQ(day_figures(replies, long_span, 10, not_kept).size(), 10u);
  EXPECT_GT(not_kept, 70000u);
}

}  // namespace
}  // namespace udprtt::report
