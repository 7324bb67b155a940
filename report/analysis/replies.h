/// Replies: the replies of one run as they are kept for its statistics, and the stretches of ids
/// that never came back between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "line.h"

namespace udprtt::report {

/// The replies of one run in arrival order, as compact as they can be kept: 24 bytes a reply,
/// so that a month of them stays near 60 MB. The RTTs stand apart, to be ordered in place.
struct Replies {
  struct Reply {
    std::int64_t id;
    ReportTime time;
  };
  std::vector<Reply> replies;
  std::vector<std::int64_t> rtts;  // rtts[i] is the RTT of replies[i], in ms

  void add(std::int64_t id, std::int64_t rtt_ms, ReportTime time) {
    replies.push_back({id, time});
    rtts.push_back(rtt_ms);
  }
  /// Room for `count` replies at once; throws std::bad_alloc like any reserve().
  void reserve(std::size_t count);
};

/// An RTT that is no measurement: the client's stand-in for a zero, absent or far-future
/// timestamp.
inline bool saturated(std::int64_t rtt) {
  return rtt == kSaturatedRtt || rtt == kSaturatedNegativeRtt;
}

/// A stretch of ids that never came back, between the two ids that did.
struct LossPeriod {
  std::int64_t first_missing;
  std::int64_t last_missing;
  std::uint64_t count;
  ReportTime after;   // report time of the reply just below the gap
  ReportTime before;  // report time of the reply just above it
};

/// A loss period of this many ids or more is an outage: the client sends one id a second, so it
/// stands for ten seconds or more without a reply. Shorter ones are "short losses".
inline constexpr std::uint64_t kOutageIds = 10;

}  // namespace udprtt::report
