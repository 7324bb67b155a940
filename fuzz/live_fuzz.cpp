// Fuzzes udprtt-report -follow's figures: a log fed line by line to the live figures and to the
// whole-log report gives the same replies for the last run, and, while its ids stay within the
// live window, the same duplicates, out-of-order replies and missing ids. The metrics built
// from it carry a target label with no control character, and the protobuf page reads back
// whole, its native histograms adding up to their counts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "live.h"
#include "live_metrics.h"
#include "runs.h"
#include "test_protobuf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace udprtt::report;
  const std::string_view log(reinterpret_cast<const char*>(data), size);
  LiveLog live;
  RunSplitter splitter;
  splitter.begin_file("fuzz.log");
  for (std::size_t start = 0; start < log.size();) {
    const std::size_t end = std::min(log.find('\n', start), log.size());
    const std::string_view text = log.substr(start, end - start);
    live.add(text);
    splitter.add(text);
    start = end + 1;
  }
  live.settle();  // the log has ended, as finish() says to the splitter
  const Report report = splitter.finish();
  CHECK(live.lines() == report.lines);
  CHECK(live.runs() == report.runs.size() + report.runs_not_kept);
  if (report.runs.empty()) return 0;
  const ReplyStats& whole = report.runs.back().stats;
  const LiveRun& run = live.run();
  CHECK(run.replies == whole.replies);
  CHECK(run.unique_ids + run.duplicates == run.replies);
  CHECK(run.lowest_id == whole.lowest_id && run.highest_id == whole.highest_id);
  if (whole.lowest_id &&
      static_cast<std::uint64_t>(*whole.highest_id) - static_cast<std::uint64_t>(*whole.lowest_id) <
          static_cast<std::uint64_t>(LiveLog::kIdWindow)) {
    CHECK(run.duplicates == whole.duplicates);
    CHECK(run.out_of_order == whole.out_of_order);
    CHECK(run.missing() == whole.missing);
  }
  // The page holds no control character but its line ends, whatever the log held.
  udprtt::metrics::Exposition out(udprtt::metrics::Exposition::Format::text);
  const udprtt::report::LiveFigures figures[] = {
      live.figures("fuzzed.log", udprtt::Instant::now())};
  udprtt::report::write_metrics(out, figures);
  for (const std::string& block : out.finish()) {
    for (char c : block) CHECK(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f));
  }
  udprtt::metrics::Exposition binary(udprtt::metrics::Exposition::Format::protobuf);
  udprtt::report::write_metrics(binary, figures);
  std::string page, error;
  for (const std::string& block : binary.finish()) page += block;
  const auto families = udprtt::protobuf::test::decode(page, error);
  CHECK(families.has_value());
  for (const auto& family : *families) {
    if (family.name != "udprtt_rtt_seconds") continue;
    CHECK(family.metrics.size() == 1);
    CHECK(family.metrics[0].count == figures[0].counts.rtt.count);
  }
  return 0;
}
