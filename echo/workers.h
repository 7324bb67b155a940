/// The worker threads of the echo server, for both platform sides of server.h: their sizes and
/// timings, what the workers share, holding replies back for -delay, and their threads: each worker
/// serves until the stop flag is set, and their counters are summed while they run (for the
/// metrics) and once all have ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "clock.h"
#include "delay_queue.h"
#include "error.h"
#include "policy.h"

namespace udprtt::echo {

constexpr std::size_t kMaxDatagram = 65536;  // more than any UDP payload over IPv4 or IPv6
constexpr int kBatch = 64;  // datagrams taken in one pass, so that a flood lets the rest run
constexpr auto kStopCheck = std::chrono::milliseconds(100);  // how soon a worker sees the stop flag

/// What the workers of one server share: the budgets and the loop detector, and the bytes that
/// replies held back by -delay may take, all workers together.
struct Shared {
  static constexpr std::size_t kDelayQueueBytes = 64 << 20;

  Shared(std::uint64_t rate, std::uint64_t server_rate)
      : limits(rate, server_rate, RateLimiter::random_key()), delay_budget(kDelayQueueBytes) {}

  /// One worker's policy, with random numbers of its own.
  Policy policy(const Impairments& impairments, std::uint16_t own_port) {
    std::random_device seeds;
    return Policy(limits, impairments, own_port, (std::uint64_t{seeds()} << 32) | seeds());
  }

  Limits limits;
  DelayBudget delay_budget;
};

/// Holds `copies` of `datagram`, received at `now`, back for -delay, or counts them dropped when
/// the delay queues are full.
template <class Address>
void hold_back(DelayQueue<Address>& queue, const Policy& policy, std::int64_t now,
               std::span<const char> datagram, const Address& to, int copies, Counters& counters) {
  if (!queue.push(now + policy.impairments().delay.count(), datagram, to, copies)) {
    counters[Drop::queue_full] += static_cast<std::uint64_t>(copies);
  }
}

/// The sum of the workers' counters at any time, for a reader on another thread (the metrics).
class LiveCounters {
 public:
  Counters sum() const {
    std::lock_guard lock(mutex_);
    Counters total = done_;
    for (const Counters* counters : running_) total += *counters;
    return total;
  }
  void start(std::vector<const Counters*> running) {
    std::lock_guard lock(mutex_);
    running_ = std::move(running);
  }
  void finish(const Counters& total) {
    std::lock_guard lock(mutex_);
    running_.clear();
    done_ = total;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<const Counters*> running_;
  Counters done_;
};

/// Runs every worker (with run(stop) and counters()) on a thread of its own, calls `started()`
/// once all are running and then `wait_for_interrupt()`; then stops and joins them all and gives
/// the sum of their counters, which `live` sums meanwhile. When a thread cannot be started, those
/// already running are stopped and joined, and the failure says why.
template <class Worker, class Started, class Wait>
Expected<Counters> run_workers(const std::vector<std::unique_ptr<Worker>>& workers,
                               LiveCounters& live, Started started, Wait wait_for_interrupt) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<const Counters*> running;
  for (const auto& worker : workers) running.push_back(&worker->counters());
  live.start(std::move(running));
  auto stop_all = [&] {
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads) thread.join();
    Counters total;
    for (const auto& worker : workers) total += worker->counters();
    live.finish(total);
    return total;
  };
  for (const auto& worker : workers) {
    try {
      threads.emplace_back([&stop, w = worker.get()] { w->run(stop); });
    } catch (const std::system_error& error) {
      stop_all();
      return fail("cannot start worker thread " + std::to_string(threads.size() + 1) + " of " +
                  std::to_string(workers.size()) + ": " + error.code().message());
    }
  }
  started();
  wait_for_interrupt();
  return stop_all();
}

}  // namespace udprtt::echo
