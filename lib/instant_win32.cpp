#include <windows.h>

#include "instant.h"

namespace udprtt {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;               // FILETIME counts 100 ns
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;  // 1601-01-01 to 1970-01-01

std::int64_t ticks(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

// Seconds east of UTC at the UTC time `utc` in the system's zone, daylight time included.
std::int32_t zone_offset(const FILETIME& utc) {
  SYSTEMTIME utc_parts;
  SYSTEMTIME local_parts;
  FILETIME local;
  if (!::FileTimeToSystemTime(&utc, &utc_parts) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc_parts, &local_parts) ||
      !::SystemTimeToFileTime(&local_parts, &local)) {
    return 0;
  }
  // Both sides lost the same sub-millisecond part, so the difference is exact.
  SYSTEMTIME whole_utc = utc_parts;
  FILETIME utc_ms;
  ::SystemTimeToFileTime(&whole_utc, &utc_ms);
  return static_cast<std::int32_t>((ticks(local) - ticks(utc_ms)) / kTicksPerSecond);
}

}  // namespace

Instant Instant::now() {
  FILETIME utc;
  ::GetSystemTimePreciseAsFileTime(&utc);
  const std::int64_t since_unix = ticks(utc) - kUnixEpochTicks;
  std::int64_t seconds = since_unix / kTicksPerSecond;
  std::int64_t rest = since_unix % kTicksPerSecond;
  if (rest < 0) {  // a clock set before 1970
    rest += kTicksPerSecond;
    --seconds;
  }
  return from_unix(seconds, static_cast<std::int32_t>(rest * 100), zone_offset(utc));
}

}  // namespace udprtt
