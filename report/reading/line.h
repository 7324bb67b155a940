/// Line: the client's lines as the report reads them (lib/log_line.h), and the lines that an old
/// client's decoding error spans.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "log_line.h"

namespace udprtt::report {

using log_line::format_report_time;
using log_line::has_time;
using log_line::kDateTimeLength;
using log_line::kSaturatedNegativeRtt;
using log_line::kSaturatedRtt;
using log_line::Line;
using log_line::parse_line;
using log_line::parse_report_time;
using log_line::ReportTime;

/// A decoding error's record ends on a line that begins within this many bytes of the record's
/// own beginning: its report time and label, and the datagram.
inline constexpr std::size_t kDecodingErrorReach = 1100;
static_assert(kDecodingErrorReach >=
              log_line::kZonedReportTimeLength + sizeof log_line::label::after_time +
                  sizeof log_line::label::decode_error + log_line::kLongestDatagram);

/// How many of `lines` the decoding error that begins them takes (at least 1). The record is the
/// report time, " | Error decoding response ", the datagram B, ", " and the decoder's text for B.
/// Clients of old wrote B raw, line ends included, so its end is found by decoding each candidate
/// B as the client did; today's client escapes B and the record is always one line.
std::size_t decoding_error_lines(std::span<const std::string_view> lines);

}  // namespace udprtt::report
