/// DelayQueue: replies held back by -delay until they are due, without holding back anything
/// else. Every reply is held equally long, so they fall due in the order they were queued and a
/// first-in first-out queue serves as the timer queue. Every worker has its own queue, and all of
/// them draw on one budget of bytes, so that a flood cannot take more memory than that however
/// many workers there are; `Address` is the platform's form of the address a reply goes to.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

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
  static_assert(std::is_trivially_copyable_v<Address>, "held as bytes");

 public:
  /// A reply that has fallen due, as its block holds it.
  struct Reply {
    std::int64_t due;  // nanoseconds of the steady clock (clock.h)
    std::span<const char> datagram;
    Address peer;
    int copies;
  };

  /// Replies are held one after another in blocks of this many bytes, and the budget is spent a
  /// whole block at a time: what it counts is what the queue holds, bookkeeping and the room left
  /// at a block's end included, rather than the replies alone. Big enough for the largest
  /// datagram, and for an allocator's few bytes a block to be nothing beside it.
  static constexpr std::size_t kBlockBytes = 256 << 10;

  explicit DelayQueue(DelayBudget& budget) : budget_(budget) {}
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;
  ~DelayQueue() { clear(); }

  /// Holds a reply; false when the budget has no room for it, and then nothing is held.
  bool push(std::int64_t due, std::span<const char> datagram, const Address& peer, int copies) {
    std::size_t bytes = record_bytes(datagram.size());
    if (bytes > kBlockBytes) return false;
    if (blocks_.empty() || blocks_.back().end + bytes > kBlockBytes) {
      if (!budget_.take(kBlockBytes)) return false;
      // Left uninitialised: only the pages that replies fill are ever touched.
      blocks_.push_back(Block{std::unique_ptr<char[]>(new char[kBlockBytes]), 0});
    }
    Block& block = blocks_.back();
    Header header{due, datagram.size(), copies, peer};
    std::memcpy(block.bytes.get() + block.end, &header, sizeof header);
    std::memcpy(block.bytes.get() + block.end + sizeof header, datagram.data(), datagram.size());
    block.end += bytes;
    return true;
  }

  /// When the first reply falls due, if any is held.
  std::optional<std::int64_t> next_due() const {
    if (blocks_.empty()) return std::nullopt;
    return front().due;
  }

  /// The first reply, when it is due at `now`; otherwise nothing. Valid until pop().
  const Reply* due(std::int64_t now) const {
    if (blocks_.empty()) return nullptr;
    Header header = front();
    if (header.due > now) return nullptr;
    const char* bytes = blocks_.front().bytes.get() + head_ + sizeof header;
    current_ = Reply{header.due, std::span(bytes, header.size), header.peer, header.copies};
    return &current_;
  }

  void pop() {
    head_ += record_bytes(front().size);
    if (head_ < blocks_.front().end) return;
    blocks_.pop_front();
    budget_.give(kBlockBytes);
    head_ = 0;
  }

  /// Lets go of every reply held, and tells how many copies they would have been.
  std::uint64_t clear() {
    std::uint64_t copies = 0;
    for (; !blocks_.empty(); pop()) copies += static_cast<std::uint64_t>(front().copies);
    return copies;
  }

 private:
  struct Header {
    std::int64_t due;
    std::size_t size;
    int copies;
    Address peer;
  };
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t end;  // where its replies end
  };

  /// The bytes a reply of `size` bytes takes in a block.
  static constexpr std::size_t record_bytes(std::size_t size) { return sizeof(Header) + size; }

  Header front() const {
    Header header;
    std::memcpy(&header, blocks_.front().bytes.get() + head_, sizeof header);
    return header;
  }

  DelayBudget& budget_;
  std::deque<Block> blocks_;  // none when nothing is held
  std::size_t head_ = 0;      // where the first reply begins in the first block
  mutable Reply current_{};
};

}  // namespace udprtt::echo
