/// Follow output: what `udprtt-report -follow` makes of its logs' figures, each form a presenter
/// over the one read of them (FollowedLogs::read_each): the page Prometheus scrapes, a summary
/// line per log, or JSON lines per log. A new form is one more presenter here.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "follow_logs.h"
#include "instant.h"
#include "live.h"
#include "metrics.h"

namespace udprtt::report {

/// The lines -follow writes now and then.
enum class FollowLines { summary, json };

/// Every log's figures, then the set's own, as the page's families. For the endpoint's thread.
void write_page(FollowedLogs& logs, metrics::Exposition& out);

/// A summary line (or JSON lines) per log, each telling the interval since its last one.
class LinePresenter {
 public:
  explicit LinePresenter(FollowLines form) : form_(form) {}

  /// The lines of every log now; "" for none.
  std::string lines(FollowedLogs& logs, const Instant& now);

 private:
  const FollowLines form_;
  std::unordered_map<std::string, LiveSnapshot> since_;  // by log: of the last lines written
};

}  // namespace udprtt::report
