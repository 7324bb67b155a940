/// Format: the words and numbers of every output of the report, the whole-log report's and the
/// follower's lines alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace udprtt::report {

/// A text from the log, safe to show: control characters and invalid UTF-8 as escapes.
std::string printable(std::string_view text);
/// "1 reply", "2 replies".
std::string plural(std::uint64_t count, std::string_view one, std::string_view many);
/// A number with a fixed count of decimals.
std::string fixed(double value, int decimals);
/// A span of seconds as "2d03h04m05s", leaving out the leading zero units.
std::string duration_text(std::int64_t seconds);

}  // namespace udprtt::report
