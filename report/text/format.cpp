/*
 * Turns values into report text, each function building a new string from its arguments alone.
 */
#include "format.h"

#include <cstdio>

#include "escape.h"

namespace udprtt::report {

std::string printable(std::string_view text) {
  return escape_controls(text);
}

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  // snprintf stops at the buffer's size, so the result has at most 63 characters.
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string duration_text(std::int64_t seconds) {
  std::string out;
  if (seconds < 0) {
    out = "-";
    seconds = -seconds;
  }
  // 93784 seconds split into 1, 2, 3 and 4, giving "1d02h03m04s".
  const std::int64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60,
                                seconds % 60};
  static constexpr const char* kUnits[] = {"d", "h", "m", "s"};
  bool started = false;
  for (int i = 0; i < 4; ++i) {
    // Seconds are written even when zero, so 0 gives "0s"; zeros after the first unit stay, so
    // 3605 gives "1h00m05s".
    if (!started && parts[i] == 0 && i < 3) continue;
    if (started && parts[i] < 10) out += '0';
    out += std::to_string(parts[i]) + kUnits[i];
    started = true;
  }
  return out;
}

}  // namespace udprtt::report
