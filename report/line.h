/// Line: one line of the client's output, recognised without copying, and the report time it
/// begins with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace udprtt::report {

/// A report time as the client writes it: whole seconds and the zone offset it was shown in.
/// Packed into eight bytes, since a month of replies keeps one per reply.
struct ReportTime {
  std::int64_t unix_seconds : 48;    // years 0000..9999 need 39 bits
  std::int64_t offset_minutes : 16;  // east of UTC, within +-23:59

  friend bool operator==(const ReportTime&, const ReportTime&) = default;
};
static_assert(sizeof(ReportTime) == 8);

/// Lengths of a report time: "YYYY-MM-DDTHH:MM:SS", then "Z" or "+HH:MM"/"-HH:MM".
inline constexpr std::size_t kDateTimeLength = 19;
inline constexpr std::size_t kUtcReportTimeLength = kDateTimeLength + 1;
inline constexpr std::size_t kZonedReportTimeLength = kDateTimeLength + 6;

/// "YYYY-MM-DDTHH:MM:SS" then "Z" or "+HH:MM"/"-HH:MM"; nothing before or after.
std::optional<ReportTime> parse_report_time(std::string_view text);

/// The same text form, in the time's own zone.
std::string format_report_time(ReportTime time);

/// What one line of the client's output is. Text fields view the line given to parse_line().
struct Line {
  enum class Kind {
    start,          // "Starting UDP ping to <target>"
    reply,          // "<time> | Received: <id> | RTT: <rtt_ms> ms"
    receive_error,  // "<time> | Error receiving response <text>"
    decode_error,   // "<time> | Error decoding response <bytes>, <text>"
    resolve_error,  // "Error resolving address: <text>"
    dial_error,     // "Error dialing UDP: <text>"
    create_error,   // "Error creating packet: <text>"
    send_error,     // "Error sending packet: <text>"
    unrecognised,
  };

  Kind kind = Kind::unrecognised;
  std::string_view target;  // start
  ReportTime time{};        // reply, receive_error, decode_error
  std::int64_t id = 0;      // reply
  std::int64_t rtt_ms = 0;  // reply
};

/// Recognises one line, without its line end (a trailing "\r" is allowed and ignored).
Line parse_line(std::string_view line);

/// Whether a line of this kind begins with a report time.
inline bool has_time(Line::Kind kind) {
  return kind == Line::Kind::reply || kind == Line::Kind::receive_error ||
         kind == Line::Kind::decode_error;
}

/// A decoding error's record ends on a line that begins within this many bytes of the record's
/// own beginning: its report time and label, and the datagram (1024 bytes at most).
inline constexpr std::size_t kDecodingErrorReach = 1100;

/// How many of `lines` the decoding error that begins them takes (at least 1). The record is the
/// report time, " | Error decoding response ", the datagram B, ", " and the decoder's text for B.
/// Clients of old wrote B raw, line ends included, so its end is found by decoding each candidate
/// B as the client did; today's client escapes B and the record is always one line.
std::size_t decoding_error_lines(std::span<const std::string_view> lines);

}  // namespace udprtt::report
