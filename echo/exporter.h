/// Exporter: the echo server's counters in Prometheus's terms, for `udprtt-echo -metrics`.
#pragma once

#include <memory>
#include <vector>

#include "counters.h"
#include "metrics.h"
#include "server.h"

namespace udprtt::echo {

std::vector<metrics::Family> counter_families(const Counters& counters);

/// Serves the server's counters on `address`, which may not be on the echo port.
Expected<std::unique_ptr<metrics::Exporter>> open_metrics(const ListenAddress& address,
                                                          const Server& server);

}  // namespace udprtt::echo
