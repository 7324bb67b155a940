#include "line.h"

#include <charconv>
#include <vector>

#include "instant.h"
#include "packet.h"

namespace udprtt::report {

namespace {

using Kind = Line::Kind;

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

// What separates a report time from the rest of its line.
constexpr std::string_view kAfterTime = " | ";

// The rest of a line that begins with a report time and kAfterTime.
Line line_after_time(std::string_view rest, ReportTime time) {
  constexpr std::string_view kRttLabel = " | RTT: ", kRttUnit = " ms";
  Line line;
  line.time = time;
  if (consume(rest, "Received: ")) {
    const std::size_t label = rest.find(kRttLabel);
    if (label == std::string_view::npos || !rest.ends_with(kRttUnit)) return {};
    auto id = integer(rest.substr(0, label));
    const std::size_t rtt_begin = label + kRttLabel.size();
    auto rtt = integer(rest.substr(rtt_begin, rest.size() - rtt_begin - kRttUnit.size()));
    if (!id || !rtt) return {};
    line.kind = Kind::reply;
    line.id = *id;
    line.rtt_ms = *rtt;
  } else if (rest.starts_with("Error receiving response ")) {
    line.kind = Kind::receive_error;
  } else if (rest.starts_with("Error decoding response ")) {
    line.kind = Kind::decode_error;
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
  if (consume(text, "Starting UDP ping to ")) {
    line.kind = Kind::start;
    line.target = text;
  } else if (text.starts_with("Error resolving address: ")) {
    line.kind = Kind::resolve_error;
  } else if (text.starts_with("Error dialing UDP: ")) {
    line.kind = Kind::dial_error;
  } else if (text.starts_with("Error creating packet: ")) {
    line.kind = Kind::create_error;
  } else if (text.starts_with("Error sending packet: ")) {
    line.kind = Kind::send_error;
  }
  return line;
}

std::size_t decoding_error_lines(std::span<const std::string_view> lines) {
  constexpr std::string_view kLabel = " | Error decoding response ";
  constexpr std::size_t kLongestDatagram = 1024;
  if (lines.empty()) return 0;
  const std::size_t label = lines[0].find(kLabel);
  if (label == std::string_view::npos) return 1;
  // The record's text after the label, the lines joined again, and where each line ends in it.
  std::string text(lines[0].substr(label + kLabel.size()));
  std::vector<std::size_t> ends{text.size()};
  for (std::size_t i = 1; i < lines.size() && text.size() < kLongestDatagram; ++i) {
    text += '\n';
    text += lines[i];
    ends.push_back(text.size());
  }
  // The decoder's text holds no line end, so it ends a line and ", " stands before it on that
  // line. The longest record wins: the client writes nothing after a decoding error, so every
  // shorter one is made of bytes of the datagram.
  for (std::size_t k = ends.size(); k-- > 0;) {
    const std::size_t begin = k == 0 ? 0 : ends[k - 1] + 1;
    std::string_view line = std::string_view(text).substr(begin, ends[k] - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);  // a log with CRLF line ends
    for (std::size_t comma = line.find(", ");
         comma != std::string_view::npos && begin + comma <= kLongestDatagram;
         comma = line.find(", ", comma + 1)) {
      const std::string_view error = line.substr(comma + 2);
      if (!may_be_decoding_error(error)) continue;  // spares decoding most candidates
      auto decoded = decode(std::string_view(text).substr(0, begin + comma));
      if (!decoded && decoded.error().text == error) return k + 1;
    }
  }
  return 1;
}

}  // namespace udprtt::report
