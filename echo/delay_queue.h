/// DelayQueue: replies held back by -delay until they are due, without holding back anything
/// else. Every reply is held equally long, so they fall due in the order they were queued and a
/// first-in first-out queue serves as the timer queue. Every worker has its own queue, and all of
/// them draw on one budget of bytes, so that a flood cannot take more memory than that however
/// many workers there are; `Address` is the platform's form of the address a reply goes to.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace udprtt::echo {

/// The bytes that the delay queues of one server may hold together. Safe to share among threads.
class DelayBudget {
 public:
  explicit DelayBudget(std::size_t bytes) : left_(bytes) {}

  /// Takes `bytes` when that many are left; false (and nothing taken) otherwise.
  bool take(std::size_t bytes) {
    std::size_t left = left_.load(std::memory_order_relaxed);
    do {
      if (bytes > left) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
  }

  void give(std::size_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> left_;
};

template <typename Address>
class DelayQueue {
 public:
  struct Reply {
    std::int64_t due;  // nanoseconds of the steady clock (clock.h)
    std::vector<char> datagram;
    Address peer;
    int copies;
  };

  explicit DelayQueue(DelayBudget& budget) : budget_(budget) {}
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;
  ~DelayQueue() { clear(); }

  /// Holds a reply; false when the budget has no room for it, and then nothing is held.
  bool push(std::int64_t due, std::span<const char> datagram, const Address& peer, int copies) {
    if (!budget_.take(cost_of(datagram.size()))) return false;
    replies_.push_back(
        Reply{due, std::vector<char>(datagram.begin(), datagram.end()), peer, copies});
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
    budget_.give(cost_of(replies_.front().datagram.size()));
    replies_.pop_front();
  }

  /// Lets go of every reply held, and tells how many copies they would have been.
  std::uint64_t clear() {
    std::uint64_t copies = 0;
    for (; !replies_.empty(); pop()) copies += static_cast<std::uint64_t>(replies_.front().copies);
    return copies;
  }

 private:
  static std::size_t cost_of(std::size_t size) { return size + sizeof(Reply); }

  DelayBudget& budget_;
  std::deque<Reply> replies_;
};

}  // namespace udprtt::echo
