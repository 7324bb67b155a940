/// The worker threads of the echo server, for both platform sides of server.h: each worker serves
/// until the stop flag is set, and their counters are summed once all have ended.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "policy.h"

namespace udprtt::echo {

/// Runs every worker (with run(stop) and counters()) on a thread of its own until
/// `wait_for_interrupt()` returns, then stops and joins them all and gives the sum of their
/// counters.
template <class Worker, class Wait>
Counters run_workers(const std::vector<std::unique_ptr<Worker>>& workers, Wait wait_for_interrupt) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const auto& worker : workers) {
    threads.emplace_back([&stop, w = worker.get()] { w->run(stop); });
  }
  wait_for_interrupt();
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& thread : threads) thread.join();
  Counters total;
  for (const auto& worker : workers) total += worker->counters();
  return total;
}

}  // namespace udprtt::echo
