/// The client's log: the lines udprtt writes and their reading by udprtt-report, in one place, so
/// that the two cannot drift apart. The writers (log_line.cpp) are all the client links; the
/// reader (log_line_read.cpp) is the report's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "instant.h"

namespace udprtt::log_line {

/// The most bytes of a reply the client reads: its receive buffer, and the longest datagram a
/// log can show.
inline constexpr std::size_t kLongestDatagram = 1024;

/// The round-trip times the client writes when the true one does not fit: a reply with a zero
/// (or absent) timestamp, and one whose timestamp lies far in the future (the int64 nanoseconds'
/// ends, in milliseconds).
inline constexpr std::int64_t kSaturatedRtt = INT64_MAX / 1'000'000;
inline constexpr std::int64_t kSaturatedNegativeRtt = INT64_MIN / 1'000'000;

/// The texts that tell the lines apart, as the writers write them and the reader looks for them
/// (arrays rather than string views, which the client would keep as pointers to relocate).
namespace label {
inline constexpr char start[] = "Starting UDP ping to ";
inline constexpr char after_time[] = " | ";  // between a report time and the rest
inline constexpr char reply[] = "Received: ";
inline constexpr char rtt[] = " | RTT: ";
inline constexpr char rtt_unit[] = " ms";
inline constexpr char receive_error[] = "Error receiving response ";
inline constexpr char decode_error[] = "Error decoding response ";
inline constexpr char resolve_error[] = "Error resolving address: ";
inline constexpr char dial_error[] = "Error dialing UDP: ";
inline constexpr char create_error[] = "Error creating packet: ";
inline constexpr char send_error[] = "Error sending packet: ";
}  // namespace label

// The writers: each gives one whole line, its line end included. `reported` is the report time,
// written to whole seconds in its own zone. Every text a line quotes (a target or a reason, which
// can hold the command line's bytes) is escaped by escape_controls (escape.h).

/// "Starting UDP ping to <target>"
std::string start(std::string_view target);
/// "<time> | Received: <id> | RTT: <rtt_ms> ms"
std::string reply(const Instant& reported, std::int64_t id, std::int64_t rtt_ms);
/// "<time> | Error receiving response <why>"
std::string receive_error(const Instant& reported, std::string_view why);
/// "<time> | Error decoding response <datagram>, <why>", the datagram and the decoder's text
/// (which may quote it) escaped by escape_controls (escape.h), so that the record is one line and
/// cannot drive a terminal.
std::string decode_error(const Instant& reported, std::string_view datagram, std::string_view why);
/// "Error resolving address: <why>"
std::string resolve_error(std::string_view why);
/// "Error dialing UDP: <why>"
std::string dial_error(std::string_view why);
/// "Error creating packet: <why>"
std::string create_error(std::string_view why);
/// "Error sending packet: <why>"
std::string send_error(std::string_view why);

// The reader.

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

/// The kinds of line the client writes; its error lines first, in the order of kErrorNames.
enum class Kind {
  resolve_error,
  dial_error,
  create_error,
  send_error,
  receive_error,
  decode_error,
  start,
  reply,
  unrecognised,
};

/// The error kinds by a short name each (the report's metrics label them so).
inline constexpr std::array<std::string_view, 6> kErrorNames = {"resolve", "dial",    "create",
                                                                "send",    "receive", "decode"};
static_assert(static_cast<std::size_t>(Kind::decode_error) + 1 == kErrorNames.size());

/// An error kind's place in kErrorNames.
inline constexpr std::size_t error_index(Kind kind) {
  return static_cast<std::size_t>(kind);
}

/// Whether a line of this kind begins with a report time.
inline constexpr bool has_time(Kind kind) {
  return kind == Kind::reply || kind == Kind::receive_error || kind == Kind::decode_error;
}

/// Whether a line of this kind begins a run of the client: a start line, and the errors the
/// client writes before its start line, resolving and dialing. Every other line belongs to the
/// run before it.
inline constexpr bool begins_run(Kind kind) {
  return kind == Kind::start || kind == Kind::resolve_error || kind == Kind::dial_error;
}

/// What one line of the client's output is. Text fields view the line given to parse_line().
struct Line {
  using Kind = log_line::Kind;

  Kind kind = Kind::unrecognised;
  std::string_view target;  // start
  std::string_view why;     // the error kinds (a decoding error's: its escaped datagram and text)
  ReportTime time{};        // reply, receive_error, decode_error
  std::int64_t id = 0;      // reply
  std::int64_t rtt_ms = 0;  // reply
};

/// Recognises one line, without its line end (a trailing "\r" is allowed and ignored).
Line parse_line(std::string_view line);

}  // namespace udprtt::log_line
