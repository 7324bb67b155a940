/// Test lines for the live figures: times on a fixed clock, and the client's reply lines at them.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "instant.h"
#include "line.h"

namespace udprtt::report::test {

inline constexpr std::int64_t kT0 = 1714557600;  // 2024-05-01T10:00:00Z

/// A time now, in Unix seconds with a fraction, in UTC.
inline Instant at(double unix_seconds) {
  const auto whole = static_cast<std::int64_t>(std::floor(unix_seconds));
  return Instant::from_unix(whole, static_cast<std::int32_t>((unix_seconds - whole) * 1e9), 0);
}

inline std::string reply_at(std::int64_t unix_seconds, std::int64_t id, std::int64_t rtt_ms) {
  return format_report_time({unix_seconds, 0}) + " | Received: " + std::to_string(id) +
         " | RTT: " + std::to_string(rtt_ms) + " ms";
}

}  // namespace udprtt::report::test
