// The reader of the client's lines (log_line.h), which udprtt-report links.
#include <charconv>
#include <initializer_list>
#include <utility>

#include "log_line.h"

namespace udprtt::log_line {

namespace {

// A whole decimal int64, sign allowed, nothing else around it.
std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The labels whose lengths the reader counts with.
constexpr std::string_view kAfterTime = label::after_time, kRtt = label::rtt,
                           kRttUnit = label::rtt_unit;

// The rest of a line that begins with a report time and kAfterTime.
Line line_after_time(std::string_view rest, ReportTime time) {
  Line line;
  line.time = time;
  if (consume(rest, label::reply)) {
    const std::size_t rtt = rest.find(kRtt);
    if (rtt == std::string_view::npos || !rest.ends_with(kRttUnit)) return {};
    auto id = integer(rest.substr(0, rtt));
    const std::size_t rtt_begin = rtt + kRtt.size();
    auto rtt_ms = integer(rest.substr(rtt_begin, rest.size() - rtt_begin - kRttUnit.size()));
    if (!id || !rtt_ms) return {};
    line.kind = Kind::reply;
    line.id = *id;
    line.rtt_ms = *rtt_ms;
  } else if (consume(rest, label::receive_error)) {
    line.kind = Kind::receive_error;
    line.why = rest;
  } else if (consume(rest, label::decode_error)) {
    line.kind = Kind::decode_error;
    line.why = rest;
  } else {
    return {};
  }
  return line;
}

}  // namespace

std::optional<ReportTime> parse_report_time(std::string_view text) {
  // Whole seconds only: the report time never has a fraction.
  if (text.size() != kUtcReportTimeLength && text.size() != kZonedReportTimeLength) {
    return std::nullopt;
  }
  auto instant = Instant::parse_rfc3339(text);
  if (!instant) return std::nullopt;
  return ReportTime{instant->unix_seconds(), instant->offset_seconds() / 60};
}

std::string format_report_time(ReportTime time) {
  return Instant::from_unix(time.unix_seconds, 0,
                            static_cast<std::int32_t>(time.offset_minutes * 60))
      .rfc3339_seconds();
}

Line parse_line(std::string_view text) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  Line line;
  // Report lines come first: they are nearly all of a log.
  if (text.size() > kUtcReportTimeLength + kAfterTime.size() && text[0] >= '0' && text[0] <= '9') {
    const std::size_t time_end = text.find(kAfterTime, kUtcReportTimeLength);
    if (time_end == kUtcReportTimeLength || time_end == kZonedReportTimeLength) {
      if (auto time = parse_report_time(text.substr(0, time_end)))
        return line_after_time(text.substr(time_end + kAfterTime.size()), *time);
    }
    return line;
  }
  if (consume(text, label::start)) {
    line.kind = Kind::start;
    line.target = text;
    return line;
  }
  for (auto [kind, prefix] :
       {std::pair<Kind, std::string_view>{Kind::resolve_error, label::resolve_error},
        {Kind::dial_error, label::dial_error},
        {Kind::create_error, label::create_error},
        {Kind::send_error, label::send_error}}) {
    if (consume(text, prefix)) {
      line.kind = kind;
      line.why = text;
      break;
    }
  }
  return line;
}

}  // namespace udprtt::log_line
