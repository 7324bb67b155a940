#include <time.h>

#include "instant.h"

namespace udprtt {

Instant Instant::now() {
  // localtime_r need not read TZ by itself; tzset does, once for the process.
  static const bool zone_read = (tzset(), true);
  (void)zone_read;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t seconds = ts.tv_sec;
  tm local{};
  const long offset = localtime_r(&seconds, &local) != nullptr ? local.tm_gmtoff : 0;
  return from_unix(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec),
                   static_cast<std::int32_t>(offset));
}

}  // namespace udprtt
