// Fuzzes udprtt-report's reading of a client log: every line is recognised or not, never a crash;
// a recognised reply line, written again in the client's own form, is recognised as the same
// reply; a report time reads back from its text; a line end's "\r" changes nothing. The lines
// together then go through the run splitter and its statistics.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "instant.h"
#include "line.h"
#include "runs.h"

namespace {

using udprtt::report::Line;

void check_line(std::string_view text) {
  using namespace udprtt::report;
  const Line line = parse_line(text);
  if (!text.ends_with('\r')) {
    const std::string with_cr = std::string(text) + "\r";  // the line's texts view it
    const Line crlf = parse_line(with_cr);
    CHECK(crlf.kind == line.kind && crlf.time == line.time && crlf.id == line.id &&
          crlf.rtt_ms == line.rtt_ms && crlf.target == line.target && crlf.why == line.why);
  }
  if (line.kind == Line::Kind::start) {
    CHECK(text.find(line.target) != std::string_view::npos);
  }
  if (!has_time(line.kind)) return;
  const std::string time = format_report_time(line.time);
  CHECK(parse_report_time(time) == line.time);
  if (line.kind != Line::Kind::reply) return;
  std::string again =
      udprtt::log_line::reply(*udprtt::Instant::parse_rfc3339(time), line.id, line.rtt_ms);
  again.pop_back();  // its line end
  const Line reread = parse_line(again);
  CHECK(reread.kind == Line::Kind::reply && reread.time == line.time && reread.id == line.id &&
        reread.rtt_ms == line.rtt_ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view log(reinterpret_cast<const char*>(data), size);
  udprtt::report::RunSplitter splitter;
  splitter.begin_file("fuzz.log");
  std::uint64_t lines = 0;
  for (std::size_t start = 0; start < log.size(); ++lines) {
    const std::size_t end = std::min(log.find('\n', start), log.size());
    const std::string_view text = log.substr(start, end - start);
    check_line(text);
    splitter.add(text);
    start = end + 1;
  }
  const auto report = splitter.finish();
  CHECK(report.files.size() == 1);
  CHECK(report.lines == lines);  // the lines a decoding error holds back are all counted in the end
  return 0;
}
