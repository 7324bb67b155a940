// Fuzzes the RFC 3339 reader that every reply's timestamp goes through: any text parses or fails
// with a text; what parses is written back in the packet form (when it can be) to the same
// instant in the same zone, and its report form and its distance to other instants are defined.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "check.h"
#include "instant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using udprtt::Instant;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto instant = Instant::parse_rfc3339(text);
  if (!instant) {
    CHECK(!instant.error().text.empty());
    return 0;
  }
  CHECK(instant->nanos() >= 0 && instant->nanos() <= 999'999'999);
  CHECK(!instant->rfc3339_seconds().empty());

  // The distance to the oldest instant saturates alike both ways instead of overflowing (UBSan
  // watches the arithmetic).
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Instant oldest;
  const auto back = udprtt::nanoseconds_between(oldest, *instant);
  const auto forth = udprtt::nanoseconds_between(*instant, oldest);
  CHECK(forth == (back == kMax ? kMin : back == kMin ? kMax : -back));
  udprtt::nanoseconds_between(*instant, Instant::now());

  char written[Instant::kMaxNanoLength];
  const auto length = instant->write_rfc3339_nano(written);
  if (!length) return 0;
  const std::string_view packet_form(written, *length);
  const auto again = Instant::parse_rfc3339(packet_form);
  CHECK(again.has_value());
  CHECK(*again == *instant);
  char rewritten[Instant::kMaxNanoLength];
  const auto relength = again->write_rfc3339_nano(rewritten);
  CHECK(relength && std::string_view(rewritten, *relength) == packet_form);
  return 0;
}
