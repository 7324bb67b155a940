/// The worker threads of the echo server, for both platform sides of server.h: what the workers
/// share, and their threads: each worker serves until the stop flag is set, and their counters
/// are summed once all have ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "delay_queue.h"
#include "error.h"
#include "policy.h"

namespace udprtt::echo {

/// What the workers of one server share: the budgets and the loop detector, and the bytes that
/// replies held back by -delay may take, all workers together.
struct Shared {
  static constexpr std::size_t kDelayQueueBytes = 64 << 20;

  Shared(std::uint64_t rate, std::uint64_t server_rate)
      : limits(rate, server_rate, RateLimiter::random_key()), delay_budget(kDelayQueueBytes) {}

  Limits limits;
  DelayBudget delay_budget;
};

/// Runs every worker (with run(stop) and counters()) on a thread of its own, calls `started()`
/// once all are running and then `wait_for_interrupt()`; then stops and joins them all and gives
/// the sum of their counters. When a thread cannot be started, those already running are stopped
/// and joined, and the failure says why.
template <class Worker, class Started, class Wait>
Expected<Counters> run_workers(const std::vector<std::unique_ptr<Worker>>& workers, Started started,
                               Wait wait_for_interrupt) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto stop_all = [&] {
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads) thread.join();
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
  stop_all();
  Counters total;
  for (const auto& worker : workers) total += worker->counters();
  return total;
}

}  // namespace udprtt::echo
