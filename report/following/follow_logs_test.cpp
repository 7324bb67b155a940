/*
 * Tests a set of followed logs against files held in memory, so that rotations, refusals and read
 * failures happen on cue. Each test fills a MemoryFiles, builds the set over it, then alternates
 * changes to the files with scan(), which finds and opens logs, and poll(), which reads what is
 * new in those open. Results are checked from outside: lines read by log, the counts of open and
 * skipped logs, the messages said, and the metrics page. Some steps scan twice on purpose, since a
 * log leaves its folder's set only after two listings without it.
 */
#include "follow_logs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_file_system.h"

namespace udprtt::report {
namespace {

using Kind = MemoryFiles::Kind;

// A set of logs over files in memory, with what it said kept.
struct Set {
  // `make` runs before the set is built, so its files are there at the first scan. The message
  // callback holds `this`: a Set has to stay where it was constructed.
  explicit Set(std::function<void(MemoryFiles&)> make, std::vector<std::string> names,
               std::uint64_t most_open = 100) {
    make(files);
    logs = std::make_unique<FollowedLogs>(
        files, names, false, most_open, [this](const std::string& text) { said.push_back(text); });
  }
  // Declared before `logs`, as is `said`, so that both outlive the set that uses them: members are
  // destroyed in reverse order.
  MemoryFiles files;
  std::vector<std::string> said;
  std::unique_ptr<FollowedLogs> logs;

  // Matches by the start of a message, so an expected line may leave out its end, such as the "(a
  // pseudo-file)" after a refused size.
  std::size_t times_said(std::string_view start) const {
    return std::count_if(said.begin(), said.end(),
                         [&](const std::string& line) { return line.starts_with(start); });
  }
};

// The set's metrics page, as a scrape reads it.
std::string page_of(FollowedLogs& logs) {
  metrics::Exposition out(metrics::Exposition::Format::text);
  logs.collect(out);
  std::string page;
  for (const std::string& block : out.finish()) page += block;
  return page;
}

TEST(FollowedLogs, AFolderStandsForItsLiveLogsMadeAndRemoved) {
  Set set(
      [](MemoryFiles& f) {
        f.make("logs", Kind::folder);
        // Only a.log and b.log count as live: the numbered, compressed and dated names, the other
        // extension and the bare ".log" are all left out of lines_read() below.
        for (const char* name : {"logs/a.log", "logs/b.log", "logs/notes.txt", "logs/b.log.1",
                                 "logs/b.log.2.gz", "logs/b-20261211.log", "logs/.log"}) {
          f.write(name, "a line\n");
        }
      },
      {"logs", "later/ping.log"});
  // The second scan finds nothing changed: it must neither read a line twice nor repeat the
  // message about the absent log.
  set.logs->scan();
  set.logs->scan();
  using Read = std::map<std::string, std::uint64_t>;
  EXPECT_EQ(set.logs->lines_read(),
            (Read{{"later/ping.log", 0}, {"logs/a.log", 1}, {"logs/b.log", 1}}));
  // The awaited log is listed with 0 lines but is not open, so 2 and not 3.
  EXPECT_EQ(set.logs->counts().open, 2);
  EXPECT_EQ(set.said,
            std::vector<std::string>{"waiting for later/ping.log to appear: no such file or "
                                     "directory"});

  // One listing without a log's name may be a rotation: it stays, its counts go on.
  set.files.rename("logs/a.log", "logs/a.log.1");
  set.files.write("logs/c.log", "a line\n");
  set.logs->scan();
  set.files.write("logs/a.log", "one more\n");
  set.logs->scan();
  // A tail compares its open file with the one at its name only after this many idle looks. The
  // old file gave 1 line and the new one gives 1, hence 2: the count belongs to the name, not to
  // the file.
  for (int i = 0; i < Tail::kIdlePollsPerCheck; ++i) set.logs->poll();
  EXPECT_EQ(set.logs->lines_read().at("logs/a.log"), 2u);

  // Two listings without it: it goes. A named log that appears is read.
  set.files.remove("logs/b.log");
  // The folder itself was absent until now, so a named log is found even when its parent appears
  // later.
  set.files.make("later", Kind::folder);
  set.files.write("later/ping.log", "a line\n");
  set.logs->scan();
  set.logs->scan();
  EXPECT_EQ(set.logs->lines_read(),
            (Read{{"later/ping.log", 1}, {"logs/a.log", 2}, {"logs/c.log", 1}}));
  EXPECT_EQ(set.logs->counts().open, 3);
  // Still the one message from the first scan: finding the log does not say it again.
  EXPECT_EQ(set.times_said("waiting for"), 1u);
}

TEST(FollowedLogs, WhatCannotBeFollowedIsSaidOnceAndCountedByReason) {
  Set set(
      [](MemoryFiles& f) {
        // Eight names end up in the folder: good.log and linked.log can be read, the other six are
        // each refused.
        f.make("logs", Kind::folder);
        f.write("logs/good.log", "a line\n");
        f.write("target.txt", "a line\n");
        f.link("logs/linked.log", "target.txt");
        f.link("logs/loop1.log", "logs/loop2.log");
        f.link("logs/loop2.log", "logs/loop1.log");
        f.make("logs/pipe.log", Kind::pipe);
        f.make("logs/folder.log", Kind::folder);
        // A pseudo-file reports size 0 while it holds data, which a tail that reads by size cannot
        // follow.
        f.pseudo("proc/status", "Name: x\n");
        f.link("logs/status.log", "proc/status");
        f.write("logs/secret.log", "a line\n");
        // The refusal stands until it is lifted with std::nullopt further down.
        f.refuse("logs/secret.log", OpenFailure{OpenRefusal::unreadable, "permission denied"});
      },
      {"logs"});
  // Skipped logs are tried again at each scan, so three scans would show a message or a count
  // repeated for the same failure.
  for (int i = 0; i < 3; ++i) set.logs->scan();

  const auto counts = set.logs->counts();
  EXPECT_EQ(counts.open, 2);
  EXPECT_EQ(counts.skipping, 6u);
  // The zero rows matter too: they show that no refusal was filed under a wrong reason. The counts
  // add up to the 6 skipped.
  for (const auto& [reason, n] : {std::pair{Skip::link_loop, 2u},
                                  {Skip::not_a_file, 2u},
                                  {Skip::size_unknown, 1u},
                                  {Skip::unreadable, 1u},
                                  {Skip::too_many_open, 0u},
                                  {Skip::read_error, 0u}}) {
    EXPECT_EQ(counts[reason], n) << kSkipReasons[static_cast<std::size_t>(reason)];
  }
  for (const char* line : {"skipping logs/loop1.log: too many levels of symbolic links",
                           "skipping logs/pipe.log: not a regular file",
                           "skipping logs/folder.log: not a regular file",
                           "skipping logs/secret.log: permission denied",
                           "skipping logs/status.log: its size reads 0 while it holds data"}) {
    EXPECT_EQ(set.times_said(line), 1u) << line;
  }
  // One message for each skipped log; the sixth is for logs/loop2.log, which the list above leaves
  // out.
  EXPECT_EQ(set.said.size(), 6u);
  // The metrics name each, for an alert to tell which.
  for (const char* series :
       {"udprtt_log_skipped{log=\"logs/loop1.log\",reason=\"link_loop\"} 1",
        "udprtt_log_skipped{log=\"logs/secret.log\",reason=\"unreadable\"} 1",
        "udprtt_log_skipped{log=\"logs/status.log\",reason=\"size_unknown\"} 1"}) {
    EXPECT_NE(page_of(*set.logs).find(series), std::string::npos) << series;
  }

  // Readable again: followed, no longer skipped now, though it was once.
  set.files.refuse("logs/secret.log", std::nullopt);
  set.logs->scan();
  EXPECT_EQ(page_of(*set.logs).find("udprtt_log_skipped{log=\"logs/secret.log\""),
            std::string::npos);
  // `skipping` tells the present state and falls from 6 to 5, while the count by reason is a
  // running total and keeps its 1. An alert on current trouble needs the former.
  EXPECT_EQ(set.logs->counts().skipping, 5u);
  EXPECT_EQ(set.logs->counts()[Skip::unreadable], 1u);
  EXPECT_EQ(set.logs->lines_read().at("logs/secret.log"), 1u);
  EXPECT_EQ(set.times_said("following logs/secret.log again"), 1u);

  // A skipped log that leaves the folder is no longer skipped.
  set.files.remove("logs/pipe.log");
  // Two scans, as the first listing without the name might be a rotation under way.
  set.logs->scan();
  set.logs->scan();
  EXPECT_EQ(set.logs->counts().skipping, 4u);
}

TEST(FollowedLogs, AReadFailureLetsTheLogGoUntilItReadsAgain) {
  // b.log is never made: it shows that an awaited log is counted neither as open nor as skipped.
  Set set([](MemoryFiles& f) { f.write("a.log", "a line\n"); }, {"a.log", "b.log"});
  set.logs->scan();
  set.files.write("a.log", "one more\n");
  set.files.fail_reads("a.log");
  // The file has grown, so the tail first compares its opening bytes with those it kept. That read
  // fails, and the log is let go before the new line is counted.
  set.logs->poll();
  auto counts = set.logs->counts();
  EXPECT_EQ(counts.open, 0);
  EXPECT_EQ(counts[Skip::read_error], 1u);
  EXPECT_EQ(set.times_said("skipping a.log: reading: input/output error"), 1u);

  set.files.fail_reads("a.log", false);
  // The scan opens a.log anew and reads both its lines; with the 1 counted before the failure that
  // makes 3, so the first line is counted twice.
  set.logs->scan();
  counts = set.logs->counts();
  EXPECT_EQ(counts.open, 1);
  EXPECT_EQ(counts.skipping, 0u);
  // Opened again, it is read from its start.
  EXPECT_EQ(set.logs->lines_read().at("a.log"), 3u);
}

TEST(FollowedLogs, PastTheMostOpenTheRestWaitAndTheFirstTellsForAll) {
  Set set(
      [](MemoryFiles& f) {
        f.make("logs", Kind::folder);
        for (const char* name : {"logs/a.log", "logs/b.log", "logs/c.log", "logs/d.log"}) {
          f.write(name, "a line\n");
        }
      },
      {"logs"}, 2);
  // With at most 2 open, a.log and b.log take the places while c.log and d.log are refused. Both
  // are counted, but only the first is named in a message, so a large folder does not flood the
  // output.
  set.logs->scan();
  set.logs->scan();
  auto counts = set.logs->counts();
  EXPECT_EQ(counts.open, 2);
  EXPECT_EQ(counts[Skip::too_many_open], 2u);
  EXPECT_EQ(set.said, std::vector<std::string>{
                          "skipping logs/c.log and any more logs while too many are open: too "
                          "many open files (the most this process may hold)"});

  set.files.remove("logs/a.log");
  // The first scan still allows for a rotation of a.log; once it is dropped, its place goes to
  // c.log and d.log alone stays skipped.
  set.logs->scan();
  set.logs->scan();
  counts = set.logs->counts();
  EXPECT_EQ(counts.open, 2);
  EXPECT_EQ(counts.skipping, 1u);
  EXPECT_EQ(set.times_said("following logs/c.log again"), 1u);
}

TEST(FollowedLogs, StandardInputIsReadToItsEnd) {
  struct Case {
    const char* name;
    const char* input;
    bool failing;
    std::uint64_t lines;
    const char* error;  // "": none
  };
  // A last line without a line end counts once the input ends, so "a\nb" gives 2. In the failing
  // case nothing is read, not even the whole line supplied.
  const Case cases[] = {
      {"whole lines", "a\nb\n", false, 2, ""},
      {"the last line without its end", "a\nb", false, 2, ""},
      {"empty", "", false, 0, ""},
      {"a failure", "a\n", true, 0, "reading standard input: input/output error"},
  };
  for (const Case& c : cases) {
    // Capturing the case by reference is fine here, as the Set calls `make` within its constructor
    // and does not keep it.
    Set set([&](MemoryFiles& f) { f.input(c.input, c.failing); }, {"-"});
    const auto read = set.logs->follow_stdin();
    EXPECT_EQ(read ? "" : read.error().text, c.error) << c.name;
    EXPECT_EQ(set.logs->lines_read().at("-"), c.lines) << c.name;
  }
}

TEST(FollowedLogs, ALogsLinesAreNamedWhereThereMayBeSeveral) {
  const Instant now = Instant::now();
  Set one([](MemoryFiles& f) { f.write("a.log", "a line\n"); }, {"a.log"});
  one.logs->scan();
  EXPECT_FALSE(one.logs->lines(now).starts_with("a.log: "));
  // The folder holds a single log, yet its line carries the name: others may turn up later, and
  // the form of the lines should not change then.
  Set folder(
      [](MemoryFiles& f) {
        f.make("logs", Kind::folder);
        f.write("logs/a.log", "a line\n");
      },
      {"logs"});
  folder.logs->scan();
  EXPECT_TRUE(folder.logs->lines(now).starts_with("logs/a.log: "));
  // A log not opened yet has no line.
  Set waiting([](MemoryFiles&) {}, {"a.log"});
  waiting.logs->scan();
  EXPECT_EQ(waiting.logs->lines(now), "");
}

// While every open log is watched, a poll reads only the logs the system told of: a change it did
// not tell of waits for the look at every log, unless the system says it lost some, or the log is
// no longer watched (its file moved at its name) or never was (named by a link).
TEST(FollowedLogs, AWatchedLogIsReadWhenTheSystemTellsOfIt) {
  struct Case {
    const char* name;
    bool link;  // a.log a link to the file written
    std::function<void(MemoryFiles&)> before;
    int polls;  // until the untold line of a.log is read
  };
  const Case cases[] = {
      {"untold", false, [](MemoryFiles&) {}, FollowedLogs::kWatchedPollsPerLook},
      {"changes lost", false, [](MemoryFiles& f) { f.lose(); }, 1},
      {"moved at its name", false,
       [](MemoryFiles& f) {
         // a.log becomes a link to the very file that is open, so the untold line still lands in
         // that file. What changes is the watch, which no longer vouches for the name.
         f.rename("a.log", "a.log.1");
         f.link("a.log", "a.log.1");
       },
       1},
      {"named by a link", true, [](MemoryFiles&) {}, 1},
  };
  for (const Case& c : cases) {
    Set set(
        [&](MemoryFiles& f) {
          // The link comes first so that the write to a.log goes through it into data/a.
          if (c.link) f.link("a.log", "data/a");
          f.write("a.log", "one\n");
          f.write("b.log", "one\n");
        },
        {"a.log", "b.log"});
    set.logs->scan();
    c.before(set.files);
    set.files.write_untold("a.log", "two\n");
    // An ordinary, told write: b.log must have its second line at the first poll in all the cases,
    // whatever happens to a.log.
    set.files.write("b.log", "two\n");
    for (int poll = 1; poll <= c.polls; ++poll) {
      set.logs->poll();
      const auto read = set.logs->lines_read();
      // Checked after each poll, so that reading the untold line too early fails as surely as
      // reading it too late.
      EXPECT_EQ(read.at("a.log"), poll < c.polls ? 1u : 2u) << c.name << ", poll " << poll;
      EXPECT_EQ(read.at("b.log"), 2u) << c.name << ", poll " << poll;
    }
  }
}

}  // namespace
}  // namespace udprtt::report
