/*
 * Measures how the RTT changes between replies and sums a run up from those differences. For each
 * reply, JitterTally first asks FirstCopies whether the id is new, then hands the answer to
 * Jitter, which pairs the RTT with the one before it. FirstCopies starts with ranges of missing
 * ids and switches to a bitset for good once there are too many. Replies must be fed in log order,
 * since both the pairs and the window depend on it.
 */
#include "jitter.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "line.h"

namespace udprtt::report {

std::optional<std::int64_t> Jitter::reply(std::int64_t rtt_ms, bool first_copy) {
  // Returning before previous_ changes is what lets the next true measurement pair across a
  // skipped reply.
  if (!first_copy || rtt_ms == kSaturatedRtt || rtt_ms == kSaturatedNegativeRtt) return {};
  const std::optional<std::int64_t> previous = previous_;
  previous_ = rtt_ms;
  if (!previous) return {};
  // In unsigned arithmetic the distance between any two int64 values fits; a log could hold
  // RTTs near both ends.
  const std::uint64_t distance =
      rtt_ms > *previous
          ? static_cast<std::uint64_t>(rtt_ms) - static_cast<std::uint64_t>(*previous)
          : static_cast<std::uint64_t>(*previous) - static_cast<std::uint64_t>(rtt_ms);
  // The distance can reach 2^64 - 1, so it is capped before the cast, which would otherwise turn
  // it negative.
  const std::int64_t ipdv = distance > static_cast<std::uint64_t>(INT64_MAX)
                                ? INT64_MAX
                                : static_cast<std::int64_t>(distance);
  ++pairs_;
  smoothed_ += (static_cast<double>(ipdv) - smoothed_) / 16;
  return ipdv;
}

namespace {

std::uint64_t bit(std::int64_t id) {
  // The cast comes first because a signed remainder could be negative. As 2^64 is a multiple of
  // kWindow, neighbours stay neighbours across zero: -1 gives 65535 and 0 gives 0.
  return static_cast<std::uint64_t>(id) % FirstCopies::kWindow;
}

// How far `below` is under `above`, in unsigned arithmetic, where any two int64 values' fits.
std::uint64_t distance(std::int64_t above, std::int64_t below) {
  return static_cast<std::uint64_t>(above) - static_cast<std::uint64_t>(below);
}

}  // namespace

bool FirstCopies::in_window(std::int64_t id) const {
  // Needs id at or below the highest; a higher one wraps to a huge distance. The highest - 65535
  // is inside, the highest - 65536 is not.
  return distance(*highest_, id) < static_cast<std::uint64_t>(kWindow);
}

bool FirstCopies::came_back(std::int64_t id) const {
  if (window_) return window_->test(bit(id));
  if (id < *lowest_) return false;
  // Only the last gap starting at or below id can hold it. With gaps [5, 7] and [12, 12], 6 is
  // missing, while 9 lies past the 7 and came back.
  const auto after =
      std::upper_bound(gaps_.begin(), gaps_.end(), id,
                       [](std::int64_t of, const auto& gap) { return of < gap.first; });
  return after == gaps_.begin() || std::prev(after)->second < id;
}

void FirstCopies::mark(std::int64_t id) {
  const auto after =
      std::upper_bound(gaps_.begin(), gaps_.end(), id,
                       [](std::int64_t of, const auto& gap) { return of < gap.first; });
  auto gap = std::prev(after);  // the one holding it: it has not come back
  if (gap->first == gap->second) {
    gaps_.erase(gap);
  } else if (gap->first == id) {
    ++gap->first;
  } else if (gap->second == id) {
    --gap->second;
  } else {
    // An id inside splits the gap: 7 out of [5, 9] leaves [5, 6] and [8, 9]. The old end is saved
    // before it is overwritten.
    const std::int64_t last = gap->second;
    gap->second = id - 1;
    gaps_.insert(std::next(gap), {id + 1, last});
  }
}

void FirstCopies::drop_gaps_below_window() {
  std::size_t gone = 0;
  while (gone < gaps_.size() && !in_window(gaps_[gone].second)) ++gone;
  gaps_.erase(gaps_.begin(), gaps_.begin() + static_cast<std::ptrdiff_t>(gone));
}

// The window as bits: the ids from the lowest up that came back are those in no gap.
void FirstCopies::to_bitset() {
  window_ = std::make_unique<std::bitset<kWindow>>();
  const std::uint64_t held =
      std::min(distance(*highest_, *lowest_) + 1, static_cast<std::uint64_t>(kWindow));
  const auto highest = static_cast<std::uint64_t>(*highest_);
  for (std::uint64_t i = 0; i < held; ++i) window_->set((highest - i) % kWindow);
  for (const auto& [first, last] : gaps_) {
    if (!in_window(last)) continue;
    const std::uint64_t from = in_window(first) ? static_cast<std::uint64_t>(first)
                                                : highest - static_cast<std::uint64_t>(kWindow) + 1;
    // Compared with != because a gap from -3 to 2 wraps past zero in unsigned form, where < would
    // stop at once.
    for (std::uint64_t id = from; id != static_cast<std::uint64_t>(last) + 1; ++id) {
      window_->reset(id % kWindow);
    }
  }
  gaps_ = {};
}

FirstCopies::Copy FirstCopies::add(std::int64_t id) {
  if (!highest_) {
    lowest_ = highest_ = id;
    gaps_.clear();
    window_.reset();
    return Copy::first_highest;
  }
  const std::int64_t highest = *highest_;
  if (id > highest) {
    // The ids between the old highest and this one enter the window not come back.
    const std::uint64_t step = distance(id, highest);
    if (window_) {
      if (step >= kWindow) {
        window_->reset();
      } else {
        // These bits may still stand for ids kWindow lower, so they are cleared, or the skipped
        // ids would pass for copies.
        for (std::uint64_t i = 1; i < step; ++i)
          window_->reset(bit(highest + static_cast<std::int64_t>(i)));
      }
      window_->set(bit(id));
    } else if (step > 1) {
      gaps_.push_back({highest + 1, id - 1});
    }
    highest_ = id;
    drop_gaps_below_window();
    if (gaps_.size() > kMostGaps) to_bitset();
    return Copy::first_highest;
  }
  const bool below_lowest = id < *lowest_;
  const bool in_window = this->in_window(id);
  if (!below_lowest && !(in_window && !came_back(id))) return Copy::again;
  if (window_) {
    // Below the window the bit belongs to a higher id, so it is left alone.
    if (in_window) window_->set(bit(id));
  } else if (below_lowest) {
    // The ids between it and the lowest have not come back.
    if (id + 1 < *lowest_) gaps_.insert(gaps_.begin(), {id + 1, *lowest_ - 1});
    drop_gaps_below_window();
  } else {
    mark(id);
  }
  // Set after the new gap has used the old lowest, and before to_bitset, which fills bits only
  // from the lowest up.
  if (below_lowest) lowest_ = id;
  if (gaps_.size() > kMostGaps) to_bitset();
  return Copy::first_late;
}

void JitterTally::reply(std::int64_t id, std::int64_t rtt_ms) {
  // The id is recorded even when its RTT is saturated, so a later copy with a good RTT still
  // counts as a copy.
  const bool first = copies_.add(id) != FirstCopies::Copy::again;
  if (auto ipdv = jitter_.reply(rtt_ms, first)) {
    ++ipdvs_[*ipdv];
    sum_ += static_cast<double>(*ipdv);
  }
}

std::optional<JitterStats> JitterTally::stats() const {
  const std::uint64_t n = jitter_.pairs();
  if (n == 0) return std::nullopt;
  JitterStats out{n, jitter_.smoothed_ms(), sum_ / static_cast<double>(n), 0,
                  0, ipdvs_.rbegin()->first};
  // Nearest rank: the smallest value with at least ceil(n * percent / 100) at or below it.
  const std::uint64_t rank50 = (n * 50 + 99) / 100, rank95 = (n * 95 + 99) / 100;
  std::uint64_t below = 0;
  bool found50 = false;
  // The map ascends, so the running count gives ranks. For IPDVs 0, 2, 3, 6 and 17 the ranks are 3
  // and 5, giving a p50 of 3 and a p95 of 17. Rank 95 is never below rank 50, so p50 is set before
  // the break.
  for (const auto& [ipdv, count] : ipdvs_) {
    below += count;
    if (!found50 && below >= rank50) {
      out.ipdv_p50 = ipdv;
      found50 = true;
    }
    if (below >= rank95) {
      out.ipdv_p95 = ipdv;
      break;
    }
  }
  return out;
}

}  // namespace udprtt::report
