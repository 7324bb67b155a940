#include "live.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file.h"
#include "live_metrics.h"
#include "runs.h"
#include "stats.h"
#include "test_live.h"
#include "test_protobuf.h"

namespace udprtt::report {
namespace {

std::string reply(std::int64_t id, std::int64_t rtt_ms = 5) {
  return "2024-05-01T10:00:00Z | Received: " + std::to_string(id) +
         " | RTT: " + std::to_string(rtt_ms) + " ms";
}

// The metrics page of some logs, named, as a scrape reads it.
std::string page_of(const std::vector<std::pair<const LiveLog*, std::string>>& logs,
                    const Instant& now,
                    metrics::Exposition::Format format = metrics::Exposition::Format::text) {
  std::vector<LiveFigures> figures;
  for (const auto& [live, name] : logs) figures.push_back(live->figures(name, now));
  metrics::Exposition out(format);
  write_metrics(out, figures);
  std::string page;
  for (const std::string& block : out.finish()) page += block;
  return page;
}

std::string page_of(const LiveLog& live, std::string_view name, const Instant& now,
                    metrics::Exposition::Format format = metrics::Exposition::Format::text) {
  return page_of({{&live, std::string(name)}}, now, format);
}

std::vector<protobuf::test::Family> decoded(std::string_view page) {
  std::string error;
  auto families = protobuf::test::decode(page, error);
  EXPECT_TRUE(families) << error;
  return families.value_or(std::vector<protobuf::test::Family>{});
}

// Prometheus's histogram_quantile() over a native histogram: the rank found bucket by bucket
// from the most negative, through the zero bucket, and placed by linear interpolation inside
// its bucket; the zero bucket starts at 0 when there are no negative buckets.
double native_quantile(double q, const protobuf::test::Metric& h) {
  const double base = std::exp2(std::exp2(-static_cast<double>(*h.schema)));
  struct Bucket {
    double lower, upper;
    std::uint64_t count;
  };
  std::vector<Bucket> buckets;
  for (auto it = h.negative.rbegin(); it != h.negative.rend(); ++it) {
    buckets.push_back({-std::pow(base, it->first), -std::pow(base, it->first - 1), it->second});
  }
  if (h.zero_count > 0) {
    buckets.push_back({h.negative.empty() ? 0 : -h.zero_threshold, h.zero_threshold, h.zero_count});
  }
  for (const auto& [index, count] : h.positive) {
    buckets.push_back({std::pow(base, index - 1), std::pow(base, index), count});
  }
  const double rank = q * static_cast<double>(h.count);
  double below = 0;
  for (const Bucket& b : buckets) {
    if (below + static_cast<double>(b.count) >= rank) {
      return b.lower + (b.upper - b.lower) * ((rank - below) / static_cast<double>(b.count));
    }
    below += static_cast<double>(b.count);
  }
  return buckets.empty() ? std::nan("") : buckets.back().upper;
}

// The sample lines of a page (its comments left out).
std::vector<std::string_view> samples(std::string_view page) {
  std::vector<std::string_view> out;
  while (!page.empty()) {
    const std::size_t end = page.find('\n');
    const std::string_view line = page.substr(0, end);
    if (!line.starts_with('#')) out.push_back(line);
    page.remove_prefix(end == std::string_view::npos ? page.size() : end + 1);
  }
  return out;
}

// A sample's name, before its labels.
std::string_view name_of(std::string_view sample) {
  return sample.substr(0, sample.find_first_of("{ "));
}

// The value of the first sample named `name`; NaN when the page has none.
double value_of(std::string_view page, std::string_view name) {
  for (std::string_view sample : samples(page)) {
    if (name_of(sample) == name) return std::stod(std::string(sample.substr(sample.rfind(' '))));
  }
  return std::nan("");
}

std::size_t count_of(std::string_view page, std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = page.find(text); at != std::string_view::npos; at = page.find(text, at + 1))
    ++count;
  return count;
}

// The live figures of the last run agree with the whole-log report of the same lines, as long
// as no id arrives more than the window below the highest.
TEST(LiveLog, AgreesWithTheWholeLogReport) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3}},
      {"gaps", {0, 3, 4, 9}},
      {"duplicates", {0, 0, 1, 1, 1, 2}},
      {"late ones fill gaps", {0, 3, 1, 2, 5, 4}},
      {"below the first", {5, 6, 2, 3, 2}},
      {"a late duplicate", {0, 1, 2, 3, 1}},
      {"a jump past the window", {0, 200000, 199999, 200000}},
      {"the ends of the id range", {kMin, kMax, kMax - 1, kMin, kMax}},
      {"negative ids", {-5, -3, -4, -4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = {"Starting UDP ping to earlier:1", reply(9), reply(9),
                                      "Starting UDP ping to h:1"};
    for (std::int64_t id : c.ids) lines.push_back(reply(id));
    LiveLog live;
    RunSplitter splitter;
    splitter.begin_file("log");
    for (const std::string& line : lines) {
      live.add(line);
      splitter.add(line);
    }
    const ReplyStats whole = splitter.finish().runs.back().stats;
    EXPECT_EQ(live.run().target, "h:1");
    EXPECT_EQ(live.run().replies, whole.replies);
    EXPECT_EQ(live.run().duplicates, whole.duplicates);
    EXPECT_EQ(live.run().out_of_order, whole.out_of_order);
    EXPECT_EQ(live.run().missing(), whole.missing);
    EXPECT_EQ(live.runs(), 2u);
  }
}

// A copy, a gap, a late first copy, a saturated RTT and a negative one: the jitter the follower
// keeps is the whole-log report's.
TEST(Jitter, TheWholeRunsFiguresAndTheLiveOnesAgree) {
  const std::pair<std::int64_t, std::int64_t> replies[] = {
      {0, 10}, {1, 12}, {1, 30}, {3, 9}, {2, 15}, {4, kSaturatedRtt}, {5, 15}, {3, 100}, {6, -2}};
  std::vector<std::string> lines = {"Starting UDP ping to h:1"};
  for (const auto& [id, rtt_ms] : replies) lines.push_back(reply(id, rtt_ms));
  RunSplitter splitter;
  splitter.begin_file("log");
  LiveLog live;
  for (const std::string& line : lines) {
    splitter.add(line);
    live.add(line);
  }
  const std::optional<JitterStats> whole = splitter.finish().runs.back().stats.jitter;
  ASSERT_TRUE(whole);
  // IPDVs 2, 3, 6, 0, 17: nearest ranks 3 of 5 and 5 of 5.
  EXPECT_EQ(whole->pairs, 5u);
  EXPECT_DOUBLE_EQ(whole->smoothed_ms, 1.6431446075439453);
  EXPECT_DOUBLE_EQ(whole->ipdv_mean_ms, 28.0 / 5);
  EXPECT_EQ(whole->ipdv_p50, 3);
  EXPECT_EQ(whole->ipdv_p95, 17);
  EXPECT_EQ(whole->ipdv_max, 17);

  EXPECT_DOUBLE_EQ(live.run().jitter.smoothed_ms(), whole->smoothed_ms);
  EXPECT_EQ(live.run().ipdv.count, whole->pairs);
  EXPECT_DOUBLE_EQ(live.run().ipdv.sum_seconds, 0.028);
}

TEST(LiveLog, AFirstCopyBeyondTheWindowCountsAsADuplicate) {
  LiveLog live;
  for (std::int64_t id :
       {std::int64_t{0}, std::int64_t{1}, LiveLog::kIdWindow + 5, std::int64_t{1}, std::int64_t{3}})
    live.add(reply(id));
  EXPECT_EQ(live.run().duplicates, 2u);  // 1 again, and 3 that cannot be told apart any more
  EXPECT_EQ(live.run().missing(), static_cast<std::uint64_t>(LiveLog::kIdWindow + 3));
}

TEST(LiveLog, ErrorsByKindAndTheLinesOfADecodingError) {
  LiveLog live;
  for (const char* line : {
           "Error resolving address: no such host",  // a run of its own
           "Starting UDP ping to h:1",
           // An old client's raw datagram with a line end: its second line belongs to the error.
           "2024-05-01T10:00:00Z | Error decoding response {\"id\":",
           "1.0}, cannot decode number 1.0 into id (a 64-bit integer)",
           "Error sending packet: no route",
           "2024-05-01T10:00:01Z | Error receiving response closed",
           "no line of the client",
       }) {
    live.add(line);
  }
  live.settle();
  EXPECT_EQ(live.runs(), 2u);
  EXPECT_EQ(live.run().errors, (std::array<std::uint64_t, 6>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(live.unrecognised(), 1u);
  EXPECT_EQ(live.run().first_time->unix_seconds, 1714557600);
}

// An old client wrote a datagram it could not decode raw: -follow gives its lines to the error
// as the whole-log report does, so lines forged inside it count for nothing.
TEST(LiveLog, ReadsAnOldRawDecodingErrorAsTheWholeLogReportDoes) {
  const std::string decoding = "2024-05-01T10:00:02Z | Error decoding response ";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"forged lines inside",
       {"Starting UDP ping to h:1", reply(0), reply(1), decoding + "\x1b]0;title\x07", reply(2),
        "Starting UDP ping to forged:1", reply(4),
        "x, invalid byte 0x1B where a value should begin", "Starting UDP ping to h:2", reply(5)}},
      {"the longest record holds",
       {"Starting UDP ping to h:1",
        decoding + "x, invalid character 'x' where a value should begin", reply(9),
        "y, invalid character 'x' where a value should begin", reply(3)}},
      {"no record found", {"Starting UDP ping to h:1", decoding + "x, not what it says", reply(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveLog live;
    RunSplitter splitter;
    splitter.begin_file("log");
    for (const std::string& line : c.lines) {
      live.add(line);
      splitter.add(line);
    }
    live.settle();
    const Report whole = splitter.finish();
    EXPECT_EQ(live.runs(), whole.runs.size());
    EXPECT_EQ(live.run().replies, whole.runs.back().stats.replies);
    EXPECT_EQ(live.unrecognised(), whole.unrecognised);
    std::uint64_t errors = 0;
    for (std::uint64_t count : live.run().errors) errors += count;
    EXPECT_EQ(errors, whole.runs.back().errors.size());
  }
}

// The lines after a decoding error count without a pause once they reach past any datagram.
TEST(LiveLog, LinesPastADatagramsReachCountAtOnce) {
  LiveLog live;
  live.add("Starting UDP ping to h:1");
  live.add("2024-05-01T10:00:00Z | Error decoding response x, not what it says");
  for (std::int64_t id = 0; id < 40; ++id) live.add(reply(id));
  EXPECT_GE(live.run().replies, 40u - kDecodingErrorReach / reply(0).size() - 1);
  live.settle();
  EXPECT_EQ(live.run().replies, 40u);
}

TEST(LiveLog, RoundTripTimesFallInTheirBuckets) {
  // Each lands in the bucket whose bounds hold it: above the bound below, at or under its own
  // (0 ms and below in the first); past the last bound, in +Inf. A saturated RTT is no
  // measurement.
  const std::int64_t rtts[] = {0,     1,     2,  19,
                               20,    21,    41, 3000,
                               10445, 10446, -3, std::numeric_limits<std::int64_t>::max() - 1};
  LiveLog live;
  live.add(reply(0, kSaturatedRtt));
  double sum = 0;
  for (const std::int64_t rtt : rtts) {
    SCOPED_TRACE(rtt);
    const RttHistogram before = live.run().rtt;
    live.add(reply(0, rtt));
    std::size_t bucket = 0;
    while (bucket < kRttBoundsUs.size() &&
           live.run().rtt.buckets[bucket] == before.buckets[bucket]) {
      ++bucket;
    }
    EXPECT_EQ(live.run().rtt.buckets[bucket], before.buckets[bucket] + 1);
    const double us = static_cast<double>(rtt) * 1000;
    if (bucket > 0) {
      EXPECT_GT(us, static_cast<double>(kRttBoundsUs[bucket - 1]));
    }
    if (bucket < kRttBoundsUs.size()) {
      EXPECT_LE(us, static_cast<double>(kRttBoundsUs[bucket]));
    } else {
      EXPECT_GT(us, static_cast<double>(kRttBoundsUs.back()));
    }
    sum += static_cast<double>(rtt) / 1000;
  }
  EXPECT_EQ(live.run().rtt.count, std::size(rtts));
  EXPECT_DOUBLE_EQ(live.run().rtt.sum_seconds, sum);
}

TEST(LiveLog, TheTargetLabelIsEscapedAndBounded) {
  LiveLog live;
  live.add("Starting UDP ping to a\"b\\c\x1b[2J\xff" + std::string(5000, 'x'));
  const std::string& target = *live.run().target;
  EXPECT_TRUE(target.starts_with("a\"b\\\\c\\x1b[2J\\xff")) << target;
  EXPECT_LE(target.size(), LiveLog::kLongestTarget + 20);
}

// One family's description, then the samples of every log that has one: a log before its
// first run gives its own counts only, and no run figures under another's target.
TEST(LiveLog, MetricsOfSeveralLogsFamilyAfterFamily) {
  LiveLog idle, running;
  running.add("Starting UDP ping to h:1");
  running.add(reply(0));
  running.add(reply(2));
  const std::string alone = page_of(idle, {}, Instant::now());
  EXPECT_EQ(count_of(alone, "# TYPE "), 3u) << alone;
  const std::string page = page_of({{&idle, "a"}, {&running, "b"}}, Instant::now());
  EXPECT_EQ(count_of(page, "# TYPE udprtt_runs_total "), 1u);
  EXPECT_NE(page.find("udprtt_runs_total{log=\"a\",name=\"a\"} 0\n"
                      "udprtt_runs_total{log=\"b\",name=\"b\"} 1\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\nudprtt_missing_ids{log=\"b\",name=\"b\",target=\"h:1\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(count_of(page, "log=\"a\",name=\"a\",target"), 0u);
  EXPECT_EQ(count_of(page, "udprtt_rtt_seconds_bucket{"), kRttBoundsUs.size() + 1);
  EXPECT_NE(
      page.find("udprtt_rtt_seconds_bucket{log=\"b\",name=\"b\",target=\"h:1\",le=\"+Inf\"} 2\n"),
      std::string::npos);
  // Each family once, whole: no name comes back after another has begun.
  std::vector<std::string_view> names;
  for (std::string_view sample : samples(page)) {
    std::string_view name = name_of(sample);
    for (std::string_view suffix : {"_bucket", "_count", "_sum"}) {
      if (name.starts_with("udprtt_rtt_seconds") || name.starts_with("udprtt_ipdv_seconds")) {
        if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
      }
    }
    if (names.empty() || names.back() != name) {
      EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
      names.push_back(name);
    }
  }
}

}  // namespace
}  // namespace udprtt::report

namespace udprtt::report {
namespace {

using test::at;
using test::kT0;
using test::reply_at;

TEST(LiveLog, ProbesDueFollowTheClocksOfTheLogAndOfNow) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    double now;  // seconds after kT0
    std::uint64_t due;
  };
  const std::string start = "Starting UDP ping to h:1";
  const Case cases[] = {
      {"no run", {}, 100, 0},
      {"start line alone, read at kT0", {start}, 0.5, 0},
      {"id 0 is due a second after the start", {start}, 1, 1},
      {"and one more each second", {start}, 10.9, 10},
      {"anchored on the highest id", {start, reply_at(kT0 + 3, 3, 20)}, 3.5, 4},
      {"one more a second after it", {start, reply_at(kT0 + 3, 3, 20)}, 5.2, 5},
      {"a late lower id moves nothing",
       {start, reply_at(kT0 + 3, 3, 20), reply_at(kT0 + 9, 1, 20)},
       5.2,
       5},
      {"a duplicate moves nothing",
       {start, reply_at(kT0 + 3, 3, 20), reply_at(kT0 + 9, 3, 20)},
       5.2,
       5},
      {"frozen by a timed error",
       {start, reply_at(kT0 + 3, 3, 20),
        format_report_time({kT0 + 6, 0}) + " | Error receiving response closed"},
       1000,
       7},
      {"frozen by an untimed error, read at kT0",
       {start, reply_at(kT0 - 5, 3, 20), "Error sending packet: no route"},
       1000,
       9},
      {"a log that begins within a run counts from its lowest id",
       {reply_at(kT0 + 3, 500, 20), reply_at(kT0 + 4, 498, 20)},
       4.5,
       3},
      {"a run that never started", {"Error resolving address: no such host"}, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveLog live;
    for (const std::string& line : c.lines) live.add(line, false, at(kT0));
    EXPECT_EQ(live.probes_due(at(kT0 + c.now)), c.due);
  }
}

TEST(LiveLog, ProbesDueNeverGoBackWithinARun) {
  LiveLog live;
  live.add("Starting UDP ping to h:1", false, at(kT0));
  EXPECT_EQ(live.probes_due(at(kT0 + 30.5)), 30u);
  // The client fell behind the clock by two probes: the anchor says fewer now, the counter holds.
  live.add(reply_at(kT0 + 30, 27, 20));
  EXPECT_EQ(live.probes_due(at(kT0 + 30.5)), 30u);
  EXPECT_EQ(live.probes_due(at(kT0 + 34.5)), 31u);
  live.add("Starting UDP ping to h:1", false, at(kT0 + 40));
  EXPECT_EQ(live.probes_due(at(kT0 + 40.5)), 0u);
}

TEST(LiveLog, AnsweringAndTheLastRtt) {
  LiveLog live;
  live.add("Starting UDP ping to h:1", false, at(kT0));
  EXPECT_EQ(value_of(page_of(live, "l", at(kT0 + 1)), "udprtt_answering"), 0);
  live.add(reply_at(kT0 + 1, 0, 25));
  live.add(reply_at(kT0 + 2, 1, kSaturatedRtt));
  for (const auto& [now, answering] : {std::pair{2.0, 1.0}, {7.9, 1.0}, {8.0, 0.0}}) {
    const std::string page = page_of(live, "l", at(kT0 + now));
    EXPECT_EQ(value_of(page, "udprtt_answering"), answering) << now;
    EXPECT_EQ(value_of(page, "udprtt_last_rtt_seconds"), 0.025);
  }
}

TEST(LiveLog, EverySeriesCarriesTheLogItsNameAndTheRunsItsTarget) {
  LiveLog live;
  live.add("Starting UDP ping to a\"b:1", false, at(kT0));
  live.add(reply_at(kT0, 0, 5));
  const std::string page = page_of(live, "/var/log/udprtt/a\nb.log", at(kT0));
  for (std::string_view sample : samples(page)) {
    const std::string_view name = name_of(sample);
    SCOPED_TRACE(sample);
    const std::string_view labels = sample.substr(name.size());
    const std::string_view of_log = "{log=\"/var/log/udprtt/a\\\\x0ab.log\",name=\"a\\\\x0ab\"";
    ASSERT_TRUE(labels.starts_with(of_log));
    if (!name.starts_with("udprtt_log_") && name != "udprtt_runs_total") {
      EXPECT_TRUE(labels.substr(of_log.size()).starts_with(",target=\"a\\\"b:1\""));
    }
  }
}

TEST(LiveLog, ALogsNameIsItsFileNameWithoutDotLog) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/var/log/udprtt/paris.log", "paris"},
      {"paris.log", "paris"},
      // A folder on Windows; on POSIX a backslash is part of the name, shown doubled.
      {"C:\\logs\\paris.log", kPathSeparators.size() > 1 ? "paris" : "C:\\\\logs\\\\paris"},
      {"logs/paris.log.1", "paris"},  // named by hand: the log paris, rotated
      {"logs/notes.txt", "notes.txt"},
      {"logs/.log", ".log"},
      {"-", ""},  // standard input
  };
  const LiveLog live;
  for (const auto& [path, name] : cases) EXPECT_EQ(live.figures(path, at(kT0)).name, name) << path;
}

// A log read again from a point within a run (cut short by a copy-and-truncate rotation), or a
// run that ends before its start line: its series keep the target the log named last, so that
// the alerts' text and the dashboard's rows do not lose it.
TEST(LiveLog, TheLastTargetStaysUntilAnotherIsNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string_view target;
  };
  const Case cases[] = {
      {"never named", {reply(5), reply(6)}, ""},
      {"the run's own", {"Starting UDP ping to h:1", reply(0)}, "h:1"},
      {"a run that never started",
       {"Starting UDP ping to h:1", reply(0), "Error resolving address: no such host"},
       "h:1"},
      {"another named", {"Starting UDP ping to h:1", reply(0), "Starting UDP ping to h:2"}, "h:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveLog live;
    for (const std::string& line : c.lines) live.add(line, false, at(kT0));
    EXPECT_EQ(live.figures("l.log", at(kT0)).target, c.target);
  }
}

// A new run does not reset the log's counters: a scrape between two others never reads less
// than the one before, whatever ends a run, and the last scrape holds every run's figures.
TEST(LiveLog, CountersNeverGoBackAcrossRuns) {
  const std::vector<std::string> lines = {
      "Starting UDP ping to h:1",
      reply_at(kT0 + 1, 0, 5),
      reply_at(kT0 + 2, 1, 7),
      reply_at(kT0 + 2, 1, 7),
      format_report_time({kT0 + 4, 0}) + " | Error receiving response closed",
      "Starting UDP ping to h:1",  // a restart
      reply_at(kT0 + 10, 0, 9),
      reply_at(kT0 + 12, 2, 9),
      "Starting UDP ping to h:1",  // stopped without an error line
      reply_at(kT0 + 20, 0, 3),
  };
  const std::vector<std::string_view> counters = {
      "udprtt_replies_total",     "udprtt_duplicate_replies_total", "udprtt_ids_total",
      "udprtt_probes_due_total",  "udprtt_probes_answered_total",   "udprtt_errors_total",
      "udprtt_rtt_seconds_count", "udprtt_rtt_seconds_sum",         "udprtt_ipdv_seconds_count"};
  LiveLog live;
  std::vector<double> before(counters.size(), 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    live.add(lines[i], false, at(kT0 + 2 * static_cast<double>(i)));
    const std::string page = page_of(live, "l.log", at(kT0 + 2 * static_cast<double>(i) + 1));
    for (std::size_t k = 0; k < counters.size(); ++k) {
      const double now = value_of(page, counters[k]);
      EXPECT_GE(now, before[k]) << counters[k] << " after line " << i;
      before[k] = now;
    }
  }
  const std::string page = page_of(live, "l.log", at(kT0 + 21));
  EXPECT_EQ(value_of(page, "udprtt_replies_total"), 6);
  EXPECT_EQ(value_of(page, "udprtt_duplicate_replies_total"), 1);
  EXPECT_EQ(value_of(page, "udprtt_ids_total"), 2 + 3 + 1);
  EXPECT_EQ(value_of(page, "udprtt_probes_answered_total"), 2 + 2 + 1);
  EXPECT_EQ(value_of(page, "udprtt_rtt_seconds_count"), 6);
  EXPECT_EQ(value_of(page, "udprtt_missing_ids"), 0);  // of the open run alone
  EXPECT_EQ(value_of(page, "udprtt_runs_total"), 3);
}

}  // namespace
}  // namespace udprtt::report

namespace udprtt::report {
namespace {

// Prometheus's histogram_quantile() over a histogram series as exposed (cumulative buckets,
// bounds in seconds): the bucket that holds rank q * count, linear inside it, from 0 in the
// first when its bound is above 0; the last finite bound when the rank lies in +Inf.
double prometheus_quantile(double q, const std::vector<double>& bounds,
                           const std::vector<std::uint64_t>& cumulative) {
  const double rank = q * static_cast<double>(cumulative.back());
  std::size_t b = 0;
  while (b < bounds.size() && static_cast<double>(cumulative[b]) < rank) ++b;
  if (b == bounds.size()) return bounds.back();
  if (b == 0 && bounds[0] <= 0) return bounds[0];
  const double start = b == 0 ? 0 : bounds[b - 1];
  const double below = b == 0 ? 0 : static_cast<double>(cumulative[b - 1]);
  return start +
         (bounds[b] - start) * (rank - below) / (static_cast<double>(cumulative[b]) - below);
}

// The quantiles read from the exposed histogram lie within 5% of the exact percentiles that the
// whole-log report gives for the same replies.
TEST(LiveLog, QuantilesWithinFivePercentOfTheExactOnesAndTheNativeOnesWithinTwo) {
  std::mt19937_64 random(7);
  auto uniform = [&] { return static_cast<double>(random() >> 11) / 9007199254740992.0; };
  struct Shape {
    const char* name;
    std::function<std::int64_t()> rtt_ms;
  };
  const Shape shapes[] = {
      // Nearly every reply at 20 ms, a tail to 25.
      {"steady",
       [&] { return uniform() < 0.9 ? 20 : 21 + static_cast<std::int64_t>(uniform() * 5); }},
      // Spread evenly on a log scale from 1 ms to 10 s.
      {"wide", [&] { return static_cast<std::int64_t>(std::exp(uniform() * std::log(10000.0))); }},
      // Loopback: mostly 0 and 1 ms, a few stalls of seconds.
      {"loopback with stalls",
       [&] {
         const double u = uniform();
         return u < 0.6     ? 0
                : u < 0.985 ? 1 + static_cast<std::int64_t>(uniform() * 3)
                            : 800 + static_cast<std::int64_t>(uniform() * 4000);
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    LiveLog live;
    live.add("Starting UDP ping to h:1");
    std::vector<std::int64_t> rtts;
    for (std::int64_t id = 0; id < 20000; ++id) {
      rtts.push_back(shape.rtt_ms());
      live.add(reply(id, rtts.back()));
    }
    // The buckets as exposed: their bounds and cumulative counts, +Inf's count last.
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;
    const std::string page = page_of(live, "log", Instant{});
    for (std::string_view sample : samples(page)) {
      if (name_of(sample) != "udprtt_rtt_seconds_bucket") continue;
      const std::size_t le = sample.find("le=\"") + 4;
      const std::string bound(sample.substr(le, sample.find('"', le) - le));
      cumulative.push_back(std::stoull(std::string(sample.substr(sample.rfind(' ') + 1))));
      if (bound != "+Inf") bounds.push_back(std::stod(bound));
    }
    ASSERT_EQ(bounds.size(), kRttBoundsUs.size());
    // The native histogram of the protobuf page, read finer: within 2%.
    const auto families =
        decoded(page_of(live, "log", Instant{}, metrics::Exposition::Format::protobuf));
    const auto native =
        std::ranges::find(families, "udprtt_rtt_seconds", &protobuf::test::Family::name);
    ASSERT_NE(native, families.end());
    ASSERT_EQ(native->metrics.size(), 1u);
    for (unsigned percent : {50u, 95u, 99u}) {
      const double exact = static_cast<double>(percentile(rtts, percent)) / 1000;
      const double estimate = prometheus_quantile(percent / 100.0, bounds, cumulative);
      EXPECT_LE(std::abs(estimate - exact), 0.05 * exact) << "p" << percent << " " << exact;
      const double finer = native_quantile(percent / 100.0, native->metrics[0]);
      // A quantile of 0 falls in the zero bucket, read as at most its tiny width.
      EXPECT_LE(std::abs(finer - exact), std::max(0.02 * exact, 1e-30))
          << "native p" << percent << " " << exact;
      // The summary's quantiles are the same reading.
      EXPECT_DOUBLE_EQ(*histogram_quantile(percent / 100.0, live.run().rtt.buckets, kRttBoundsUs),
                       estimate);
    }
  }
}

// The protobuf page holds what the text page does: every counter and gauge with its labels and
// value, every histogram's count and sum, and native buckets that hold each RTT where its own
// index puts it (negative ones by their magnitude, 0 in the zero bucket).
TEST(LiveLog, TheProtobufPageHoldsWhatTheTextPageDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::int64_t> rtts_ms;  // the RTT histogram's values
  };
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one reply", {"Starting UDP ping to h:1", reply(0, 20)}, {20}},
      {"wide RTTs", {"Starting UDP ping to h:1"}, {}},
      {"negative RTTs",
       {"Starting UDP ping to h:1", reply(0, -3), reply(1, 0), reply(2, -1500), reply(3, 4)},
       {-3, 0, -1500, 4}},
      {"an outage",
       {"Starting UDP ping to h:1", reply(0, 7), reply(1, 7), reply(9, 8),
        "2024-05-01T10:00:20Z | Error sending packet: no route"},
       {7, 7, 8}},
  };
  for (std::int64_t ms : {1, 2, 125, 250, 500, 999, 1000, 1024, 10'000, 86'400'000}) {
    cases[2].lines.push_back(reply(static_cast<std::int64_t>(cases[2].rtts_ms.size()), ms));
    cases[2].rtts_ms.push_back(ms);
  }
  using Format = metrics::Exposition::Format;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveLog live;
    for (const std::string& line : c.lines) live.add(line);
    live.settle();
    const Instant now = Instant::from_unix(1714557630, 0, 0);
    const std::string text = page_of(live, "/v/h.log", now);
    const auto families = decoded(page_of(live, "/v/h.log", now, Format::protobuf));
    std::size_t compared = 0;
    for (std::string_view sample : samples(text)) {
      std::string_view name = name_of(sample);
      const double value = std::stod(std::string(sample.substr(sample.rfind(' ') + 1)));
      const bool bucket = name.ends_with("_bucket");
      if (bucket) continue;  // compared below, by the values themselves
      const bool count = name.ends_with("_count"), sum = name.ends_with("_sum");
      if (count || sum) name.remove_suffix(count ? 6 : 4);
      const auto family = std::ranges::find(families, name, &protobuf::test::Family::name);
      ASSERT_NE(family, families.end()) << name;
      // The sample's label set, as the text writes it.
      const std::size_t brace = sample.find('{');
      const std::string labels(brace == std::string_view::npos
                                   ? std::string_view{}
                                   : sample.substr(brace, sample.rfind('}') + 1 - brace));
      const auto metric = std::ranges::find_if(family->metrics, [&](const auto& m) {
        std::string written;
        for (const auto& [n, v] : m.labels)
          written += (written.empty() ? "{" : ",") + n + "=\"" + v + "\"";
        return (written.empty() ? written : written + "}") == labels;
      });
      ASSERT_NE(metric, family->metrics.end()) << sample;
      if (count) {
        EXPECT_EQ(static_cast<double>(metric->count), value) << sample;
      } else if (sum) {
        EXPECT_DOUBLE_EQ(metric->sum, value) << sample;
      } else {
        EXPECT_EQ(metric->counter.value_or(metric->gauge.value_or(std::nan(""))), value) << sample;
        EXPECT_EQ(metric->counter.has_value(), family->type == 0) << sample;
      }
      ++compared;
    }
    std::size_t metrics_in_protobuf = 0;
    for (const auto& family : families) metrics_in_protobuf += family.metrics.size();
    // Each histogram's _count and _sum are two text samples for one metric.
    const std::size_t histograms = c.lines.empty() ? 0 : 2;
    EXPECT_EQ(compared, metrics_in_protobuf + histograms);

    const auto rtt =
        std::ranges::find(families, "udprtt_rtt_seconds", &protobuf::test::Family::name);
    if (c.lines.empty()) {
      EXPECT_EQ(rtt, families.end());
      continue;
    }
    ASSERT_NE(rtt, families.end());
    const protobuf::test::Metric& h = rtt->metrics.at(0);
    EXPECT_EQ(h.schema, metrics::kNativeSchema);
    EXPECT_GT(h.zero_threshold, 0);  // what marks it native to a scraper
    std::map<std::int64_t, std::uint64_t> positive, negative;
    std::uint64_t zero = 0;
    for (std::int64_t ms : c.rtts_ms) {
      if (ms == 0) {
        ++zero;
        continue;
      }
      // Bucket i holds (2^((i-1)/64), 2^(i/64)]: i = ceil(64 log2 |v|).
      const auto index = static_cast<std::int64_t>(
          std::ceil(64 * std::log2(std::abs(static_cast<double>(ms)) / 1000)));
      ++(ms > 0 ? positive : negative)[index];
    }
    EXPECT_EQ(h.positive, positive);
    EXPECT_EQ(h.negative, negative);
    EXPECT_EQ(h.zero_count, zero);
  }
}

// The RTT's buckets point to the slowest reply since the last scrape, in OpenMetrics (on the
// bucket that holds it) and in protobuf; a scrape with no reply since gives the same one again;
// the text page never carries one.
TEST(LiveLog, TheSlowestReplySinceTheLastScrapeIsTheExemplar) {
  using Format = metrics::Exposition::Format;
  LiveLog live;
  const Instant now = Instant::from_unix(1714557630, 0, 0);
  live.add("Starting UDP ping to h:1");
  EXPECT_EQ(count_of(page_of(live, "h", now, Format::openmetrics), " # {"), 0u);
  for (const auto& [id, ms] : {std::pair{0, 5}, {1, 30}, {2, 7}}) live.add(reply(id, ms));
  const std::string om = page_of(live, "h", now, Format::openmetrics);
  EXPECT_NE(om.find("le=\"0.03\"} 3 # {id=\"1\"} 0.03 1714557600\n"), std::string::npos) << om;
  EXPECT_EQ(count_of(om, " # {"), 1u);
  // Scraped again with no reply since: the same one.
  const auto families = decoded(page_of(live, "h", now, Format::protobuf));
  const auto rtt = std::ranges::find(families, "udprtt_rtt_seconds", &protobuf::test::Family::name);
  ASSERT_NE(rtt, families.end());
  const protobuf::test::Metric& h = rtt->metrics.at(0);
  ASSERT_EQ(h.exemplars.size(), 2u);  // on its classic bucket and among the native ones
  for (const auto& e : h.exemplars) {
    EXPECT_EQ(e.labels, (std::vector<std::pair<std::string, std::string>>{{"id", "1"}}));
    EXPECT_DOUBLE_EQ(e.value, 0.03);
    EXPECT_EQ(e.seconds, 1714557600);
  }
  ASSERT_EQ(h.classic.size(), 1u);
  EXPECT_EQ(h.classic[0], (std::pair<double, std::uint64_t>{0.03, 3}));
  // A faster reply after a scrape is the slowest since it.
  live.add(reply(3, 6));
  const std::string later = page_of(live, "h", now, Format::openmetrics);
  EXPECT_NE(later.find("} 2 # {id=\"3\"} 0.006 1714557600\n"), std::string::npos) << later;
  EXPECT_EQ(count_of(page_of(live, "h", now), "# {"), 0u);
}

}  // namespace
}  // namespace udprtt::report

namespace udprtt::report {
namespace {

struct Sample {
  double at;  // seconds
  double value;
};

// Prometheus's increase(): the difference between the first and the last sample in the window
// [at - range, at] (counter resets added back), extrapolated towards the window's ends by at most
// 1.1 times the mean interval (else half of it), and not below the counter's zero. NaN with
// fewer than two samples.
double increase(const std::vector<Sample>& samples, double at, double range) {
  std::vector<Sample> in;
  for (const Sample& sample : samples) {
    if (sample.at >= at - range && sample.at <= at) in.push_back(sample);
  }
  if (in.size() < 2) return std::nan("");
  double result = in.back().value - in.front().value;
  for (std::size_t i = 1; i < in.size(); ++i) {
    if (in[i].value < in[i - 1].value) result += in[i - 1].value;
  }
  double to_start = in.front().at - (at - range);
  const double to_end = at - in.back().at;
  const double sampled = in.back().at - in.front().at;
  const double mean = sampled / static_cast<double>(in.size() - 1);
  if (result > 0 && in.front().value >= 0)
    to_start = std::min(to_start, sampled * in.front().value / result);
  double interval = sampled;
  interval += to_start < mean * 1.1 ? to_start : mean / 2;
  interval += to_end < mean * 1.1 ? to_end : mean / 2;
  return result * interval / sampled;
}

// A client sends a probe a second (a little slower, as sleeping a second after each send
// makes it) and every reply takes 20 ms, but for a blackout of 150 s; the log is read every
// 200 ms and scraped every 5 s. The documented loss ratio,
//   1 - increase(udprtt_probes_answered_total[W]) / increase(udprtt_probes_due_total[W]),
// must tell the probes lost within one probe of the log's own count, during the blackout and
// after it, at W = 1m and 5m.
TEST(LiveLog, TheLossRatioStaysTrueThroughAnOutage) {
  constexpr double kStart = 0.25, kPace = 1.0001, kRtt = 0.020;
  constexpr double kBlackoutFrom = 600, kBlackoutTo = 750, kEnd = 1500;
  auto sent = [&](std::int64_t id) { return kStart + static_cast<double>(id) * kPace; };
  auto lost = [&](std::int64_t id) { return sent(id) >= kBlackoutFrom && sent(id) < kBlackoutTo; };

  // The lines in the order they are written, each with the time it is read.
  struct Written {
    double read;
    std::string text;
  };
  std::vector<Written> lines = {{0.4, "Starting UDP ping to h:1"}};
  for (std::int64_t id = 0; sent(id) + kRtt < kEnd; ++id) {
    if (lost(id)) continue;
    const double received = sent(id) + kRtt;
    lines.push_back({std::ceil(received / 0.2) * 0.2,
                     reply_at(kT0 + static_cast<std::int64_t>(std::floor(received)), id, 20)});
  }

  LiveLog live;
  std::vector<Sample> due, answered;
  std::size_t next = 0;
  for (double scrape = 2.1; scrape < kEnd; scrape += 5) {
    for (; next < lines.size() && lines[next].read <= scrape; ++next) {
      live.add(lines[next].text, false, at(kT0 + lines[next].read));
    }
    const std::string page = page_of(live, "log", at(kT0 + scrape));
    due.push_back({scrape, value_of(page, "udprtt_probes_due_total")});
    answered.push_back({scrape, value_of(page, "udprtt_probes_answered_total")});
  }

  // The log's truth over the stretch the window's samples span: the probes that came due there
  // (a second after they were sent), and those of them that never came back.
  for (double range : {60.0, 300.0}) {
    for (double t = 2.1 + range; t < kEnd; t += 5) {
      SCOPED_TRACE(testing::Message() << "at " << t << " over " << range << " s");
      const double first = std::ceil((t - range - 2.1) / 5) * 5 + 2.1;
      double came_due = 0, never = 0;
      for (std::int64_t id = 0; sent(id) + 1 <= t; ++id) {
        if (sent(id) + 1 <= first) continue;
        ++came_due;
        never += lost(id);
      }
      const double ratio = 1 - increase(answered, t, range) / increase(due, t, range);
      EXPECT_LE(std::abs(ratio * came_due - never), 1 + 1e-9)
          << ratio << " of " << came_due << ", truth " << never;
    }
  }
}

}  // namespace
}  // namespace udprtt::report
