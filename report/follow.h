/// Follow: `udprtt-report -follow`, a log read as it grows, the way `tail -F` reads it: after
/// its end it waits for more, and when the file is replaced (rotated: renamed or removed and
/// made anew), cut short (truncated in place) or written anew in place (its first bytes are no
/// longer those read) it reads the new content from its start. The
/// last run's figures are kept current (live.h) and served as metrics or written as a summary
/// line every few seconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "error.h"
#include "net.h"

namespace udprtt::report {

struct FollowOptions {
  std::string name;                            // "-": standard input
  std::optional<net::Address> metrics_address;
  std::chrono::milliseconds summary_every{10000};
};

/// Follows until the process is ended; returns only at the end of standard input (without
/// metrics) or on a failure.
Expected<void> follow(const FollowOptions& options);

}  // namespace udprtt::report
