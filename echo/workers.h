/// The worker threads of the echo server, for both platform sides of server.h: each worker serves
/// until the stop flag is set, and their counters are summed once all have ended.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "policy.h"

namespace udprtt::echo {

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

/// Runs every worker (with run(stop) and counters()) on a thread of its own until
/// `wait_for_interrupt()` returns, then stops and joins them all and gives the sum of their
/// counters; `live` sums them meanwhile.
template <class Worker, class Wait>
Counters run_workers(const std::vector<std::unique_ptr<Worker>>& workers, LiveCounters& live,
                     Wait wait_for_interrupt) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<const Counters*> running;
  for (const auto& worker : workers) {
    running.push_back(&worker->counters());
    threads.emplace_back([&stop, w = worker.get()] { w->run(stop); });
  }
  live.start(std::move(running));
  wait_for_interrupt();
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& thread : threads) thread.join();
  Counters total;
  for (const auto& worker : workers) total += worker->counters();
  live.finish(total);
  return total;
}

}  // namespace udprtt::echo
