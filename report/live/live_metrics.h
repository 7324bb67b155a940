/// Live metrics: the figures of the logs followed (live.h) as the page Prometheus scrapes.
#pragma once

#include <span>

#include "live.h"
#include "metrics.h"

namespace udprtt::report {

/// The figures of `logs` in Prometheus's terms, family after family: every series carries
/// `log` and `name` (each left out when empty), the run's its target too.
void write_metrics(metrics::Exposition& out, std::span<const LiveFigures> logs);

}  // namespace udprtt::report
