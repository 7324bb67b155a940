// A build without the metrics library: -metrics is refused with a clear line.
#include "metrics.h"

namespace udprtt::metrics {

bool available() {
  return false;
}

Expected<std::unique_ptr<Exporter>> Exporter::open(const ListenAddress&, Collect) {
  return fail("this build cannot serve metrics (the Linux build can)");
}

}  // namespace udprtt::metrics
