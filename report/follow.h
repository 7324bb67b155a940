/// Follow: `udprtt-report -follow`, logs read as they grow, the way `tail -F` reads them: after
/// a log's end it waits for more, and when the file is replaced (rotated: renamed or removed and
/// made anew), cut short (truncated in place) or written anew in place (its first bytes are no
/// longer those read) it reads the new content from its start. A folder stands for every `*.log`
/// in it, those made later too; a named log that does not exist yet is waited for. The last
/// run's figures of each log are kept current (live.h), in fixed memory, and served as metrics
/// or written as a summary line (or a JSON line) per log every few seconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "follow_output.h"
#include "listen_address.h"

namespace udprtt::report {

struct FollowOptions {
  std::vector<std::string> names;  // logs and folders of logs; "-" alone: standard input
  std::optional<ListenAddress> metrics_address;
  FollowLines lines = FollowLines::summary;  // without metrics, or with them if JSON
  std::chrono::milliseconds summary_every{10000};
};

/// Follows until the process is ended; returns only at the end of standard input (without
/// metrics) or on a failure to serve the metrics. A log that cannot be opened or read is said
/// once on standard error and counted; the others go on.
Expected<void> follow(const FollowOptions& options);

}  // namespace udprtt::report
