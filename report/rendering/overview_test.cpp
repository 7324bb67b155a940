#include "overview.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

namespace udprtt::report {
namespace {

constexpr std::int64_t kMay1 = 1714521600;  // 2024-05-01T00:00:00Z

// A log: its name and its lines. One from a vantage is a file of a folder, whose runs its log's
// name names; the others are read as standard input is, their runs named by their targets.
struct Log {
  std::string name;
  std::vector<std::string> lines;
  std::string vantage = {};
};

// A run of one probe a second from `start`: the start line (unless `target` is empty), then a
// reply for every second that `lost` does not drop, with the RTT `rtt` gives.
std::vector<std::string> run(
    const std::string& target, std::int64_t start, std::int64_t seconds,
    const std::function<bool(std::int64_t)>& lost = [](std::int64_t) { return false; },
    std::int64_t offset_minutes = 0,
    const std::function<std::int64_t(std::int64_t)>& rtt = [](std::int64_t) { return 20; }) {
  std::vector<std::string> lines;
  if (!target.empty()) lines.push_back("Starting UDP ping to " + target);
  for (std::int64_t second = 0; second < seconds; ++second) {
    if (lost && lost(second)) continue;
    lines.push_back(
        format_report_time({.unix_seconds = start + second, .offset_minutes = offset_minutes}) +
        " | Received: " + std::to_string(second) + " | RTT: " + std::to_string(rtt(second)) +
        " ms");
  }
  return lines;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Overview overview_of(const std::vector<Log>& logs, std::size_t most = kOverviewColumns,
                     const Window& window = {}) {
  OverviewBuilder builder(window);
  for (const Log& log : logs) {
    builder.begin_file(log.name,
                       log.vantage.empty() ? std::nullopt : std::optional(log_name(log.name)), 0,
                       log.vantage);
    for (const std::string& line : log.lines) builder.add(line);
    builder.end_file();
  }
  return builder.finish(most);
}

TEST(Overview, RunsOfOneTargetJoinOneRowAcrossLogsInOrderOfName) {
  const Overview overview = overview_of({
      {"first.log", run("b:2", kMay1, 100) + run("a:1", kMay1 + 200, 100)},
      // An outage of 30 ids, then an end in silence: the error line comes 20 s after the last
      // reply.
      {"second.log",
       run("a:1", kMay1 + 1000, 100, [](std::int64_t s) { return s >= 40 && s < 70; }) +
           std::vector<std::string>{
               format_report_time({.unix_seconds = kMay1 + 1119, .offset_minutes = 0}) +
               " | Error receiving response use of closed network connection"}},
      {"0-cut.log", run("", kMay1 + 500, 50)},  // cut at its head: named by its file, last
  });
  ASSERT_EQ(overview.rows.size(), 3u);
  struct Expected {
    std::string name;
    bool named_by_file;
    std::size_t runs;
    std::uint64_t replies, missing;
    std::size_t outages, bands;
  };
  const Expected expected[] = {{"a:1", false, 2, 170, 30, 1, 2},
                               {"b:2", false, 1, 100, 0, 0, 0},
                               {"0-cut.log", true, 1, 50, 0, 0, 0}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const OverviewRow& row = overview.rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.name, expected[i].name);
    EXPECT_EQ(row.named_by_file, expected[i].named_by_file);
    EXPECT_EQ(row.runs, expected[i].runs);
    EXPECT_EQ(row.replies, expected[i].replies);
    EXPECT_EQ(row.missing, expected[i].missing);
    EXPECT_EQ(row.outages, expected[i].outages);
    EXPECT_EQ(row.bands.size(), expected[i].bands);
    // Every reply lands in the row's columns, none lost or counted twice on the way.
    std::uint64_t in_columns = 0;
    for (const Bucket& bucket : row.chart.buckets) in_columns += bucket.replies;
    EXPECT_EQ(in_columns, row.replies);
    EXPECT_EQ(row.p50, 20);
  }
}

TEST(Overview, OneAxisCoversEveryLog) {
  struct Case {
    const char* what;
    std::vector<Log> logs;
    std::int64_t first, last;
    Window window = {};
  };
  const Case cases[] = {
      {"logs a day apart",
       {{"a", run("a:1", kMay1, 600)}, {"b", run("b:1", kMay1 + 86400, 600)}},
       kMay1,
       kMay1 + 86400 + 599},
      {"the later log first, in another zone",
       {{"b", run("b:1", kMay1 + 7200, 60, {}, 120)}, {"a", run("a:1", kMay1, 60)}},
       kMay1,
       kMay1 + 7259},
      {"an error line after the last reply ends the span",
       {{"a", run("a:1", kMay1, 60) +
                  std::vector<std::string>{
                      format_report_time({.unix_seconds = kMay1 + 3600, .offset_minutes = 0}) +
                      " | Error receiving response use of closed network connection"}},
        {"b", run("b:1", kMay1 + 10, 60)}},
       kMay1,
       kMay1 + 3600},
      {"times that go back in a log",
       {{"a", run("a:1", kMay1 + 600, 60) + run("", kMay1, 60)}},
       kMay1,
       kMay1 + 659},
      {"years of one log",
       {{"a", run("a:1", kMay1, 10) + run("a:1", kMay1 + 3 * 31536000, 10)}},
       kMay1,
       kMay1 + 3 * 31536000 + 9},
      {"a window, as -since and -until give it",
       {{"a", run("a:1", kMay1, 600)}, {"b", run("b:1", kMay1 + 86400, 600)}},
       kMay1 + 100,
       kMay1 + 199,
       {*parse_time_bound("2024-05-01T00:01:40Z"), *parse_time_bound("2024-05-01T00:03:20Z")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Overview overview = overview_of(c.logs, kOverviewColumns, c.window);
    ASSERT_TRUE(overview.span);
    EXPECT_EQ(overview.span->first, c.first);
    EXPECT_EQ(overview.span->second, c.last);
    EXPECT_LE(overview.first_second, c.first);
    EXPECT_GT(overview.first_second + overview.width * static_cast<std::int64_t>(overview.columns),
              c.last);
    EXPECT_LE(overview.columns, kOverviewColumns);
    for (const OverviewRow& row : overview.rows) {
      EXPECT_EQ(row.chart.first_second, overview.first_second);
      EXPECT_EQ(row.chart.width, overview.width);
      EXPECT_EQ(row.chart.buckets.size(), overview.columns);
    }
  }
}

// With the run's span and as many columns, a row's columns are the run chart's own: each then
// claims the loss class that -svg tints it with, or none where -svg has too few ids to tint.
TEST(Overview, LossClassOfEachColumnIsTheChartsOwn) {
  struct Case {
    const char* what;
    std::int64_t seconds;
    std::function<bool(std::int64_t)> lost;
  };
  const Case cases[] = {
      {"no loss", 7200, [](std::int64_t) { return false; }},
      {"one in a hundred", 7200, [](std::int64_t s) { return s % 100 == 7; }},
      {"a burst of a fifth in the second hour", 7200,
       [](std::int64_t s) { return s >= 3600 && s < 5400 && s % 5 == 0; }},
      {"too few ids to tint", 200, [](std::int64_t s) { return s % 3 == 0; }},
      {"a week, columns of several chart columns", 7 * 86400,
       [](std::int64_t s) { return (s / 3600) % 24 == 5 && s % 4 == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> lines = run("a:1", kMay1 + 17, c.seconds, c.lost);
    RunSplitter splitter;
    splitter.begin_file("a");
    for (const std::string& line : lines) splitter.add(line);
    const Report report = splitter.finish();
    const Chart& chart = report.runs.at(0).stats.chart;
    // A week in 600 chart columns is the same grid as a week in the overview's.
    const Overview overview = overview_of({{"a", lines}}, kChartBuckets);
    ASSERT_EQ(overview.rows.size(), 1u);
    const Chart& row = overview.rows[0].chart;
    ASSERT_EQ(row.width, chart.width);
    ASSERT_EQ(row.first_second, chart.first_second);
    ASSERT_EQ(row.buckets.size(), chart.buckets.size());
    auto classes = [](const Chart& of) {
      std::vector<std::size_t> out(of.buckets.size(), kLossClassCount + 1);
      for (const TintColumn& column : tint_columns(of)) {
        for (std::size_t i = column.first; i < column.end; ++i) out[i] = loss_class(column.ratio);
      }
      return out;
    };
    EXPECT_EQ(classes(row), classes(chart));
  }
}

// Names of every length and script, figures of every width, thirty rows: no two texts collide,
// and all stay on the page.
TEST(Overview, LabelsDoNotOverlap) {
  std::vector<Log> logs;
  const std::string names[] = {
      "a:1", "echo-01.example.net:9600",
      "probe-frankfurt-rack-17-very-long-host-name.internal.example.com:65535",
      "\xce\xb5\xce\xbb\xce\xbb\xce\xac\xce\xb4\xce\xb1-\xce\xb1\xce\xb8\xce\xae\xce\xbd\xce\xb1-"
      "\xce\xb4\xce\xbf\xce\xba\xce\xb9\xce\xbc\xce\xae-"
      "\xce\xbc\xce\xb1\xce\xba\xcf\x81\xce\xb9\xce\xac:9600",
      "[2001:db8:1234:5678:9abc:def0:1234:5678]:9600"};
  for (int i = 0; i < 30; ++i) {
    const std::string target = names[i % std::size(names)] + std::to_string(i);
    // Every kind of figure: none lost, nearly all lost, RTTs of five digits, no reply at all.
    std::vector<std::string> lines =
        i % 7 == 6 ? std::vector<std::string>{"Starting UDP ping to " + target}
                   : run(
                         target, kMay1 + i * 60, 3600,
                         [i](std::int64_t s) { return i % 3 == 1 && s % 10 != 0; }, 0,
                         [i](std::int64_t) { return i % 4 == 3 ? 98765 : 5; });
    logs.push_back({"log" + std::to_string(i), lines});
  }
  const Overview overview = overview_of(logs);
  ASSERT_EQ(overview.rows.size(), 30u);
  const OverviewPage page = overview_page(overview);
  ASSERT_GT(page.labels.size(), 30u * 6);
  for (std::size_t i = 0; i < page.labels.size(); ++i) {
    const TextBox& a = page.labels[i];
    EXPECT_GE(a.left, 0) << i;
    EXPECT_LE(a.right, 1400) << i;
    for (std::size_t j = i + 1; j < page.labels.size(); ++j) {
      const TextBox& b = page.labels[j];
      const bool apart =
          a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      EXPECT_TRUE(apart) << "labels " << i << " and " << j << ": " << a.left << "-" << a.right
                         << ", " << b.left << "-" << b.right;
    }
  }
}

TEST(Overview, LogsWithNoTimeGiveRowsAndNoAxis) {
  const Overview overview = overview_of({{"a", {"Starting UDP ping to a:1"}},
                                         {"b", {"Error resolving address: no such host"}},
                                         {"c", {}}});
  EXPECT_FALSE(overview.span);
  EXPECT_EQ(overview.logs, 3u);
  ASSERT_EQ(overview.rows.size(), 2u);  // the empty log holds no run
  EXPECT_EQ(overview.rows[0].name, "a:1");
  EXPECT_EQ(overview.rows[1].name, "b");
  EXPECT_NE(overview_page(overview).svg.find("No timed line"), std::string::npos);
}

// The elements of an SVG page of a class, in the page's order: each as its whole tag.
std::vector<std::string> elements(const std::string& svg, const std::string& kind) {
  std::vector<std::string> out;
  const std::string key = "class=\"" + kind + "\"";
  for (std::size_t at = svg.find(key); at != std::string::npos; at = svg.find(key, at + 1)) {
    const std::size_t open = svg.rfind('<', at);
    const std::size_t close = svg.find('>', at);
    std::size_t end = close + 1;
    if (svg.compare(open, 5, "<text") == 0) end = svg.find("</text>", close) + 7;
    out.push_back(svg.substr(open, end - open));
  }
  return out;
}

std::string text_of(const std::string& element) {
  const std::size_t from = element.find('>') + 1;
  return element.substr(from, element.find('<', from) - from);
}

// Lines of a run of one reply a second from `start`, `count` of them, with ids from `first_id`.
std::vector<std::string> replies(std::int64_t start, std::int64_t count, std::int64_t first_id = 0,
                                 std::int64_t rtt = 20) {
  std::vector<std::string> lines;
  for (std::int64_t i = 0; i < count; ++i) {
    lines.push_back(format_report_time({.unix_seconds = start + i, .offset_minutes = 0}) +
                    " | Received: " + std::to_string(first_id + i) +
                    " | RTT: " + std::to_string(rtt) + " ms");
  }
  return lines;
}

// A log's files are read as the report reads them: a run goes on into the next file of the same
// log where its ids and times go on (copy and truncate), and no further.
TEST(Overview, ARunGoesOnIntoTheNextFileOfItsLogOnly) {
  const std::vector<std::string> first =
      std::vector<std::string>{"Starting UDP ping to c:1"} + replies(kMay1, 60);
  const struct {
    const char* second_file;
    std::size_t rows, runs_of_first;
  } cases[] = {
      {"logs/c.log", 1, 1},  // the same log, truncated after its copy: one run
      {"logs/d.log", 2, 1},  // another log with no start line: a row of its own
  };
  for (const auto& c : cases) {
    OverviewBuilder builder;
    for (const auto& [file, lines] :
         {std::pair{std::string("logs/c.log.1"), first},
          std::pair{std::string(c.second_file), replies(kMay1 + 60, 60, 60)}}) {
      builder.begin_file(file, log_name(file));
      for (const std::string& line : lines) builder.add(line);
      builder.end_file();
    }
    const Overview overview = builder.finish();
    ASSERT_EQ(overview.rows.size(), c.rows) << c.second_file;
    EXPECT_EQ(overview.rows[0].name, "c, c:1");
    EXPECT_EQ(overview.rows[0].runs, c.runs_of_first) << c.second_file;
    EXPECT_EQ(overview.rows[0].missing, 0u) << c.second_file;
    EXPECT_EQ(overview.rows[0].replies, 120u / c.rows) << c.second_file;
  }
}

TEST(OverviewPage, NoDataOnlyWhereNoRunWas) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::size_t no_data;  // hatched stretches
  };
  // Ten minutes at one-second columns, the client's pace stamping two replies in one second
  // and none in the next every 50 s: no column in the run is missing data.
  std::vector<std::string> skipping = {"Starting UDP ping to a:1"};
  for (std::int64_t i = 0; i < 400; ++i) {
    const std::int64_t second = i % 50 == 10 ? i - 1 : i;
    skipping.push_back(replies(kMay1 + second, 1, i).front());
  }
  const Case cases[] = {
      {"skipped_seconds_in_a_run", skipping, 0},
      // Two runs an hour apart: the hour between holds no run.
      {"between_two_runs", run("a:1", kMay1, 1800) + run("a:1", kMay1 + 5400, 1800), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OverviewPage page = overview_page(overview_of({{"a", c.lines}}));
    EXPECT_EQ(elements(page.svg, "no-data").size(), c.no_data);
  }
}

TEST(OverviewPage, OneScaleForEveryRowAndOutagesNamedWhereTheyFit) {
  // Two rows at 20 ms, one of them stepping to 300 ms for its second half, and a row at 5 ms
  // with an outage of twenty minutes in an hour.
  const Overview overview = overview_of({
      {"flat", run("flat:1", kMay1, 3600)},
      {"step",
       run("step:1", kMay1, 3600, {}, 0, [](std::int64_t s) { return s < 1800 ? 20 : 300; })},
      {"low", run(
                  "low:1", kMay1, 3600, [](std::int64_t s) { return s >= 600 && s < 1800; }, 0,
                  [](std::int64_t) { return 5; })},
  });
  const OverviewPage page = overview_page(overview);
  const std::vector<std::string> medians = elements(page.svg, "median");
  const std::vector<std::string> strips = elements(page.svg, "row");
  ASSERT_EQ(medians.size(), 3u);
  // Rows by name: flat, low, step. The first point of each median line, against its strip's
  // foot: 20 ms stands as high on both rows, and 5 ms lower.
  std::vector<double> heights;
  const std::regex first_point(R"(d="M[-0-9.]+ ([-0-9.]+))");
  const std::regex backdrop(
      R"re(<rect x="[-0-9.]+" y="([-0-9.]+)" width="[-0-9.]+" height="([-0-9.]+)" fill="#fcfcfc")re");
  const std::size_t rows_from = page.svg.find("<g class=\"row\">");
  std::vector<double> feet;
  for (auto it = std::sregex_iterator(page.svg.begin() + static_cast<std::ptrdiff_t>(rows_from),
                                      page.svg.end(), backdrop);
       it != std::sregex_iterator(); ++it) {
    feet.push_back(std::stod((*it)[1]) + std::stod((*it)[2]));
  }
  ASSERT_EQ(feet.size(), 3u);
  for (std::size_t r = 0; r < 3; ++r) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(medians[r], match, first_point));
    heights.push_back(feet[r] - std::stod(match[1]));
  }
  EXPECT_NEAR(heights[0], heights[2], 0.01);  // flat and step, both at 20 ms
  EXPECT_LT(heights[1], heights[0] - 2);      // low, at 5 ms
  const std::vector<std::string> labels = elements(page.svg, "outage-label");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(text_of(labels[0]), "20m00s");
}

TEST(OverviewPage, RunsNotKeptAreMarkedAndRowsBeyondThePageNamed) {
  // A log of 250 runs of a minute each, one every two: runs 101 to 150 are counted only.
  std::vector<std::string> many;
  for (std::int64_t r = 0; r < 250; ++r) many = many + run("many:1", kMay1 + r * 120, 60);
  const OverviewPage long_log = overview_page(overview_of({{"many", many}}));
  const std::vector<std::string> marked = elements(long_log.svg, "not-kept");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_NE(long_log.svg.find("counted, not drawn"), std::string::npos);
  // From run 100's end to run 151's start: fifty runs of the 250 across the strip.
  const std::regex width(R"re(width="([0-9.]+)")re");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(marked[0], match, width));
  EXPECT_NEAR(std::stod(match[1]), 0.2 * (1400 - 214 - 300), 60);

  // 505 targets: five are beyond the page, the one with an outage named first.
  std::vector<Log> logs;
  for (int i = 0; i < 505; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%03d:1", i);
    logs.push_back(
        {name, i == 503 ? run(name, kMay1, 120, [](std::int64_t s) { return s >= 30 && s < 60; })
                        : run(name, kMay1, 120)});
  }
  const OverviewPage page = overview_page(overview_of(logs));
  const std::vector<std::string> rest = elements(page.svg, "not-drawn");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(text_of(rest[0]),
            "5 more rows are not drawn (the first 500 by name are): t503:1, t500:1, t501:1, "
            "t502:1, t504:1");
  EXPECT_EQ(elements(page.svg, "row").size(), 500u);
}

TEST(OverviewPage, ALaneForEachVantageTellsDownFromOneFromDownFromAll) {
  // Two targets seen from three hosts: "all" silent from every one for ten minutes, "path"
  // from host b only. A row is the logs of one name, whatever their targets' spelling, and
  // host b's rotation of "path" an hour before is in its lane.
  auto down = [](std::int64_t s) { return s >= 1200 && s < 1800; };
  std::vector<Log> logs;
  for (const std::string vantage : {"a", "b", "c"}) {
    logs.push_back({vantage + "/all.log", run("all.example:9600", kMay1, 3600, down), vantage});
    logs.push_back({vantage + "/path.log",
                    run(vantage == "a" ? "path.example:9600" : "192.0.2.7:9600", kMay1, 3600,
                        vantage == "b" ? std::function<bool(std::int64_t)>(down) : nullptr),
                    vantage});
  }
  logs.push_back({"b/path.log.1.gz", run("192.0.2.7:9600", kMay1 - 3600, 3600), "b"});
  const Overview overview = overview_of(logs);
  EXPECT_EQ(overview.vantages, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(overview.rows.size(), 2u);
  // Labelled by the log's name and the target its first run names.
  EXPECT_EQ(overview.rows[0].name, "all, all.example:9600");
  EXPECT_EQ(overview.rows[1].name, "path, path.example:9600");
  EXPECT_EQ(overview.rows[1].runs, 4u);
  std::map<std::string, std::vector<std::size_t>> outages;  // each lane's outage bands
  std::map<std::string, std::vector<std::size_t>> spans;    // each lane's stretches of runs
  for (const OverviewRow& row : overview.rows) {
    ASSERT_EQ(row.lanes.size(), 3u);
    for (const OverviewLane& lane : row.lanes) {
      outages[row.name].push_back(lane.bands.size());
      spans[row.name].push_back(lane.spans.size());
    }
  }
  EXPECT_EQ(outages["all, all.example:9600"], (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(outages["path, path.example:9600"], (std::vector<std::size_t>{0, 1, 0}));
  // Host b's two files of "path" touch: one stretch, from an hour before the others.
  EXPECT_EQ(spans["path, path.example:9600"], (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(overview.rows[1].lanes[1].spans.front().first, kMay1 - 3600);
  const OverviewPage page = overview_page(overview);
  EXPECT_EQ(elements(page.svg, "lane").size(), 6u);
  EXPECT_EQ(elements(page.svg, "outage").size(), 4u);
  EXPECT_NE(page.svg.find("a lane for each vantage, from the top: a, b, c"), std::string::npos);
}

}  // namespace
}  // namespace udprtt::report
