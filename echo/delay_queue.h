/// DelayQueue: replies held back by -delay until they are due, without holding back anything
/// else. Every reply is held equally long, so they fall due in the order they were queued and a
/// first-in first-out queue serves as the timer queue. Bounded in bytes, so that a flood cannot
/// take all memory; `Peer` is the platform's form of the address a reply goes to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace udprtt::echo {

/// Now on the steady clock that the queue's times are read on, in nanoseconds.
inline std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <typename Peer>
class DelayQueue {
 public:
  struct Reply {
    std::int64_t due;  // nanoseconds of a steady clock
    std::vector<char> datagram;
    Peer peer;
    int copies;
  };

  explicit DelayQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  /// Holds a reply; false when that would pass the bound, and then nothing is held.
  bool push(std::int64_t due, std::span<const char> datagram, const Peer& peer, int copies) {
    std::size_t cost = cost_of(datagram.size());
    if (cost > max_bytes_ - bytes_) return false;
    replies_.push_back(
        Reply{due, std::vector<char>(datagram.begin(), datagram.end()), peer, copies});
    bytes_ += cost;
    return true;
  }

  /// When the first reply falls due, if any is held.
  std::optional<std::int64_t> next_due() const {
    if (replies_.empty()) return std::nullopt;
    return replies_.front().due;
  }

  /// The first reply, when it is due at `now`; otherwise nothing. Valid until pop().
  const Reply* due(std::int64_t now) const {
    if (replies_.empty() || replies_.front().due > now) return nullptr;
    return &replies_.front();
  }

  void pop() {
    bytes_ -= cost_of(replies_.front().datagram.size());
    replies_.pop_front();
  }

 private:
  static std::size_t cost_of(std::size_t size) { return size + sizeof(Reply); }

  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::deque<Reply> replies_;
};

}  // namespace udprtt::echo
