/// Count: one of the echo server's counters, written by the one worker that owns it and read
/// by the metrics endpoint while the worker runs. Relaxed loads and stores: a plain add on the
/// worker's side, and a reader sees each count whole.
#pragma once

#include <atomic>
#include <cstdint>

namespace udprtt::echo {

class Count {
 public:
  Count(std::uint64_t value = 0) : value_(value) {}
  Count(const Count& other) : value_(other.get()) {}
  Count& operator=(const Count& other) {
    value_.store(other.get(), std::memory_order_relaxed);
    return *this;
  }
  operator std::uint64_t() const { return get(); }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

  Count& operator+=(std::uint64_t n) {
    value_.store(get() + n, std::memory_order_relaxed);
    return *this;
  }
  Count& operator++() { return *this += 1; }

 private:
  std::atomic<std::uint64_t> value_;
};

}  // namespace udprtt::echo
