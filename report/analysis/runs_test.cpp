/*
 * Feeds short made-up logs to RunSplitter and checks the Report that finish() returns. No test
 * sets a window, so a recognised line goes from the record reader through tally() straight to
 * take(), and an unrecognised one stops in tally(). Most tests go through split(), which reads its
 * lines as one file; the last drives a splitter itself because it needs the too_long flag. The
 * decoding-error cases share one parameterised test and the kStart, kDecoding and reply() pieces,
 * which later tests use too.
 */
#include "runs.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace udprtt::report {
namespace {

// Lines are numbered from 1 in the order given, which the location checks below rely on.
// end_file() is not called: finish() settles a record still open and closes the last run.
Report split(std::vector<std::string> lines) {
  RunSplitter splitter;
  splitter.begin_file("log");
  for (const std::string& line : lines) splitter.add(line);
  return splitter.finish();
}

// An error line does not close its run, so the reply after the first error still counts. That
// error has no time, so the span of 2 seconds comes from the first reply and the closing error.
TEST(RunSplitter, OneRunWithItsEndingErrors) {
  const Report report = split({
      "Starting UDP ping to h:1",
      "2024-05-01T10:00:00Z | Received: 0 | RTT: 5 ms",
      "Error sending packet: no route",
      "2024-05-01T10:00:01Z | Received: 1 | RTT: 6 ms",  // a reply can still come in between
      "2024-05-01T10:00:02Z | Error receiving response use of closed network connection",
  });
  ASSERT_EQ(report.runs.size(), 1u);
  const report::Run& run = report.runs[0];
  EXPECT_EQ(run.target, "h:1");
  EXPECT_EQ(run.stats.replies, 2u);
  ASSERT_EQ(run.errors.size(), 2u);
  EXPECT_EQ(run.errors[0].text, "Error sending packet: no route");
  EXPECT_EQ(run.errors[1].where.line, 5u);
  EXPECT_EQ(run.last_time->unix_seconds - run.first_time->unix_seconds, 2);
  EXPECT_EQ(report.unrecognised, 0u);
}

// The first recognised line opens a run even without a start line, hence a first run with no
// target. The resolving and dialing errors each begin a run too, so they land in runs[2] and
// runs[3] and leave a:1 with its reply alone.
TEST(RunSplitter, StartAndEarlyErrorsBeginRuns) {
  const Report report = split({
      "2024-05-01T10:00:00Z | Received: 7 | RTT: 5 ms",  // a log cut at its head
      "Starting UDP ping to a:1",
      "2024-05-01T10:00:00Z | Received: 0 | RTT: 5 ms",
      "Error resolving address: no such host",
      "Error dialing UDP: refused",
      "Starting UDP ping to b:2",
  });
  ASSERT_EQ(report.runs.size(), 5u);
  EXPECT_EQ(report.runs[0].target, std::nullopt);
  EXPECT_EQ(report.runs[0].stats.replies, 1u);
  EXPECT_EQ(report.runs[1].target, "a:1");
  EXPECT_EQ(report.runs[1].stats.replies, 1u);
  EXPECT_EQ(report.runs[2].errors.at(0).text, "Error resolving address: no such host");
  EXPECT_EQ(report.runs[3].errors.at(0).text, "Error dialing UDP: refused");
  EXPECT_EQ(report.runs[4].target, "b:2");
  EXPECT_EQ(report.runs[4].begins.line, 6u);
}

// tally() returns on an unrecognised line before it touches any run, so the noise neither ends the
// run nor adds errors to it. The line count still takes in everything: 1 start + 25 noise + 1
// reply = 27.
TEST(RunSplitter, UnrecognisedLinesAreCountedAndTheFirstFewKept) {
  std::vector<std::string> lines = {"Starting UDP ping to h:1"};
  for (int i = 0; i < 25; ++i) lines.push_back("noise " + std::to_string(i));
  lines.push_back("2024-05-01T10:00:00Z | Received: 0 | RTT: 5 ms");
  const Report report = split(lines);
  EXPECT_EQ(report.lines, 27u);
  EXPECT_EQ(report.unrecognised, 25u);
  ASSERT_EQ(report.unrecognised_shown.size(), RunSplitter::kUnrecognisedShown);
  EXPECT_EQ(report.unrecognised_shown[0].line, 2u);
  EXPECT_EQ(report.runs.at(0).stats.replies, 1u);
}

// Logs of clients that wrote the datagram raw: its lines belong to the error, whatever they
// look like, and the lines after it are read as usual.
struct DecodingErrorCase {
  const char* name;
  std::vector<std::string> lines;
  // Compared as a whole, so its length also fixes how many runs there must be.
  std::vector<std::uint64_t> replies;  // per run
  std::size_t error_lines;             // lines in the first run's first error
  std::uint64_t unrecognised;
  // Found by GoogleTest when it prints the parameter, so a failure shows the case's name and not
  // its raw bytes.
  friend void PrintTo(const DecodingErrorCase& c, std::ostream* os) { *os << c.name; }
};

class DecodingErrorTest : public testing::TestWithParam<DecodingErrorCase> {};

TEST_P(DecodingErrorTest, TakesExactlyTheLinesOfTheDatagram) {
  const DecodingErrorCase& c = GetParam();
  const Report report = split(c.lines);
  std::vector<std::uint64_t> replies;
  for (const report::Run& run : report.runs) replies.push_back(run.stats.replies);
  EXPECT_EQ(replies, c.replies);
  // Stops the test here, since the next line indexes the first error.
  ASSERT_FALSE(report.runs.at(0).errors.empty());
  const std::string& error = report.runs[0].errors[0].text;
  // The lines of a record are joined by '\n' with none after the last, hence the 1 added.
  EXPECT_EQ(static_cast<std::size_t>(std::count(error.begin(), error.end(), '\n')) + 1,
            c.error_lines)
      << error;
  EXPECT_EQ(report.unrecognised, c.unrecognised);
  // Lines swallowed by an error still count, as add() counts each one before the record reader
  // sees it.
  EXPECT_EQ(report.lines, c.lines.size());
}

const std::string kStart = "Starting UDP ping to h:1";
const std::string kDecoding = "2024-05-01T10:00:02Z | Error decoding response ";
// The id doubles as the seconds digit after a fixed 0, so only 0 to 9 give a valid time.
std::string reply(int id) {
  return "2024-05-01T10:00:0" + std::to_string(id) + "Z | Received: " + std::to_string(id) +
         " | RTT: 5 ms";
}

// In forged_lines_inside the error runs from the decoding line to the "x, invalid byte" line, 6
// lines in all: the start line and replies 2, 3 and 4 within it count for nothing, which leaves
// replies 0 and 1 to the first run and 5 to the second. In at_the_end the record is still open
// when the input stops, and finish() hands it on as one line.
INSTANTIATE_TEST_SUITE_P(
    Runs, DecodingErrorTest,
    testing::Values(
        DecodingErrorCase{
            "forged_lines_inside",
            {kStart, reply(0), reply(1), kDecoding + "\x1b]0;title\x07", reply(2), reply(3), kStart,
             reply(4), "x, invalid byte 0x1B where a value should begin", kStart, reply(5)},
            {2, 1},
            6,
            0},
        DecodingErrorCase{"json_with_a_line_break",
                          {kStart, kDecoding + "{\"id\":",
                           "1.0}, cannot decode number 1.0 into id "
                           "(a 64-bit integer)",
                           "noise"},
                          {0},
                          2,
                          1},
        DecodingErrorCase{"crlf_line_ends",
                          {kStart + "\r", kDecoding + "{\"id\":\r",
                           "1.0}, cannot decode number 1.0 into id (a 64-bit integer)\r", reply(1)},
                          {1},
                          2,
                          0},
        // The datagram itself ends like a record on its first line; the longest record holds.
        DecodingErrorCase{
            "shorter_record_forged",
            {kStart, kDecoding + "x, invalid character 'x' where a value should begin", reply(9),
             "y, invalid character 'x' where a value should begin", reply(3)},
            {1},
            3,
            0},
        // Today's client escapes the datagram: one line, and what follows is another run's.
        DecodingErrorCase{"escaped",
                          {kStart,
                           kDecoding + "\\x1b]0;t\\x07\\x0a" + reply(2) +
                               ", invalid byte 0x1B where a value should begin",
                           kStart, reply(0), reply(1)},
                          {0, 2},
                          1,
                          0},
        // No candidate decodes as the client did (cut, or another program's line): one line.
        DecodingErrorCase{"no_record_found",
                          {kStart, kDecoding + "x, not what the decoder says", reply(1), "noise"},
                          {1},
                          1,
                          1},
        DecodingErrorCase{"at_the_end", {kStart, kDecoding + "x"}, {0}, 1, 0}),
    [](const testing::TestParamInfo<DecodingErrorCase>& info) { return info.param.name; });

// The 20 filler lines are 100 characters each, so the closing line lies over 2000 bytes past the
// error. The error then keeps its first line only, and the others are read one by one: 20 fillers
// and the closing line make 21 unrecognised, and the reply counts as usual.
TEST(RunSplitter, DecodingErrorReachesNoFurtherThanADatagram) {
  std::vector<std::string> lines = {kStart, kDecoding + "[1,"};
  for (int i = 0; i < 20; ++i) lines.push_back(std::string(98, ' ') + "1,");
  lines.push_back("1], cannot decode array into a ping packet (an object)");
  lines.push_back(reply(1));
  const Report report = split(lines);
  EXPECT_EQ(report.runs.at(0).errors.at(0).text, kDecoding + "[1,");
  EXPECT_EQ(report.unrecognised, 21u);
  EXPECT_EQ(report.runs[0].stats.replies, 1u);
}

TEST(RunSplitter, KeepsTheFirstAndLastRunsAndCountsTheRest) {
  std::vector<std::string> lines;
  const std::size_t runs = RunSplitter::kRunsKeptAtStart + RunSplitter::kRunsKeptAtEnd + 50;
  for (std::size_t i = 0; i < runs; ++i) {
    lines.push_back("Starting UDP ping to h:" + std::to_string(i + 1));
  }
  // Belongs to the run opened last, which shows that the open run is not the one dropped when the
  // tail is full.
  lines.push_back(reply(0));
  const Report report = split(lines);
  ASSERT_EQ(report.runs.size(), RunSplitter::kRunsKeptAtStart + RunSplitter::kRunsKeptAtEnd);
  EXPECT_EQ(report.runs_not_kept, 50u);
  for (const report::Run& run : report.runs)
    EXPECT_EQ(run.target, "h:" + std::to_string(run.number));
  // Of 250 runs, 1 to 100 stay at the start and 151 to 250 at the end, so index 100 holds run 151.
  EXPECT_EQ(report.runs[RunSplitter::kRunsKeptAtStart].number, RunSplitter::kRunsKeptAtStart + 51);
  EXPECT_EQ(report.runs.back().number, runs);
  EXPECT_EQ(report.runs.back().stats.replies, 1u);
}

// Only a timed error sets a run's end: the first run is silent from 10:00:00 to 10:00:10, and its
// untimed sending error changes nothing. The second has no error and the third no reply, so
// neither has a known silence.
TEST(RunSplitter, SilenceAtTheEndRunsToTheEndingError) {
  const Report report = split({
      kStart, "2024-05-01T10:00:00Z | Received: 0 | RTT: 5 ms", "Error sending packet: unreachable",
      "2024-05-01T10:00:10Z | Error receiving response use of closed network connection", kStart,
      "2024-05-01T10:00:20Z | Received: 0 | RTT: 5 ms",  // interrupted, or still running
      kStart,
      "2024-05-01T10:00:30Z | Error receiving response refused",  // no reply at all
  });
  ASSERT_EQ(report.runs.size(), 3u);
  EXPECT_EQ(silent_at_end(report.runs[0]), 10);
  // Silence at the end is not loss: missing ids are counted between two replies, and this run has
  // one.
  EXPECT_EQ(report.runs[0].stats.missing, 0u);
  EXPECT_EQ(silent_at_end(report.runs[1]), std::nullopt);
  EXPECT_EQ(silent_at_end(report.runs[2]), std::nullopt);
}

// The flag outweighs the text: a whole line like this would open a run, but marked as cut it opens
// none.
TEST(RunSplitter, LinesCutShortAreUnrecognisedWhateverTheyBeginWith) {
  RunSplitter splitter;
  splitter.begin_file("a");
  splitter.add("Starting UDP ping to h:1", true);
  const Report report = splitter.finish();
  EXPECT_TRUE(report.runs.empty());
  EXPECT_EQ(report.unrecognised, 1u);
}

}  // namespace
}  // namespace udprtt::report
