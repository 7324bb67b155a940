/// Instant: a wall-clock time with nanosecond resolution that carries its zone offset, with its
/// RFC 3339 text forms and the saturating difference of two instants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace udprtt {

class Instant {
 public:
  /// The zero instant: 0001-01-01T00:00:00Z.
  constexpr Instant() = default;

  /// From seconds and nanoseconds since 1970-01-01T00:00:00Z, shown in a zone `offset_seconds`
  /// east of UTC.
  static Instant from_unix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_seconds);

  /// The current time in the local zone (on POSIX, the zone that TZ names).
  static Instant now();

  /// Strict RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)".
  static Expected<Instant> parse_rfc3339(std::string_view text);

  /// The longest packet form: "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn+HH:MM".
  static constexpr std::size_t kMaxNanoLength = 35;

  /// The packet form, written into `out` (the packet's text is built around it without a string
  /// of its own): fractional seconds with trailing zeros removed (none on a whole second). Gives
  /// its length; fails for a year outside 0..9999 or a zone offset of 24 hours or more.
  Expected<std::size_t> write_rfc3339_nano(std::span<char, kMaxNanoLength> out) const;

  /// The report form, to whole seconds. Never fails: a year outside 0..9999 is written as it is.
  std::string rfc3339_seconds() const;

  std::int64_t unix_seconds() const;
  std::int32_t nanos() const { return nanos_; }
  std::int32_t offset_seconds() const { return offset_; }

  /// Same moment shown in the same zone.
  friend bool operator==(const Instant&, const Instant&) = default;

 private:
  std::int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  std::int32_t nanos_ = 0;    // 0..999'999'999
  std::int32_t offset_ = 0;   // seconds east of UTC
};

/// `to` minus `from` in nanoseconds, saturated to the int64 range when the true difference does
/// not fit.
std::int64_t nanoseconds_between(const Instant& from, const Instant& to);

}  // namespace udprtt
