#include "server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "clock.h"
#include "delay_queue.h"
#include "listen_address.h"
#include "policy.h"
#include "sockets.h"

namespace udprtt::echo {

namespace {

/// What the workers of one server share: the budgets and the loop detector, and the bytes that
/// replies held back by -delay may take, all workers together.
struct WorkerCommons {
  static constexpr std::size_t kDelayQueueBytes = 64 << 20;

  WorkerCommons(std::uint64_t rate, std::uint64_t server_rate)
      : limits(rate, server_rate, RateLimiter::random_key()), delay_budget(kDelayQueueBytes) {}

  /// One worker's policy, with random numbers of its own.
  Policy policy(const Impairments& impairments, std::uint16_t own_port) {
    std::random_device seeds;
    return Policy(limits, impairments, own_port, (std::uint64_t{seeds()} << 32) | seeds());
  }

  Limits limits;
  DelayBudget delay_budget;
};

/// The source as the Policy reads it; valid as long as `addr` is.
Source source_of(const net::Address& addr) {
  switch (addr.family) {
    case net::Address::Family::ipv4:
      return {std::span(addr.ip).first(4), addr.port};
    case net::Address::Family::ipv6:
      return {std::span(addr.ip), addr.port};
    case net::Address::Family::none:
      break;
  }
  return {{}, 0};  // the loop guard refuses it
}

/// One thread's share: its socket's exchange, its held-back replies and its counters.
class Worker final : public Reception {
 public:
  Worker(const Socket& socket, Policy policy, DelayBudget& delay_budget)
      : exchange_(socket), policy_(policy), queue_(delay_budget) {}

  void run(const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
      std::optional<std::chrono::nanoseconds> wait;
      if (auto due = queue_.next_due()) {
        // Replies are held back: wait no longer than until the first falls due.
        wait = std::chrono::nanoseconds(std::clamp<std::int64_t>(
            *due - steady_now(), 0, std::chrono::nanoseconds(kStopCheck).count()));
      }
      exchange_.pass(wait, *this, counters_);
      send_due();
    }
    counters_[Drop::stopped] += queue_.clear();
  }

  const Counters& counters() const { return counters_; }

 private:
  // Each datagram's copies go back at once, or wait in the queue for -delay.
  void answer(std::span<Received> batch, std::int64_t now) override {
    const std::int64_t delay = policy_.impairments().delay.count();
    for (Received& received : batch) {
      int copies = policy_.copies(source_of(received.peer), received.datagram, now, counters_);
      if (copies > 0 && delay > 0) {
        if (!queue_.push(now + delay, received.datagram, received.peer, copies)) {
          counters_[Drop::queue_full] += static_cast<std::uint64_t>(copies);
        }
        copies = 0;
      }
      received.copies = copies;
    }
  }

  void send_due() {
    std::int64_t now = steady_now();
    while (const auto* reply = queue_.due(now)) {
      for (int c = 0; c < reply->copies; ++c)
        exchange_.send(reply->datagram, reply->peer, counters_);
      queue_.pop();
    }
  }

  Exchange exchange_;
  Policy policy_;
  DelayQueue<net::Address> queue_;
  Counters counters_;
};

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

/// Every IPv4 and IPv6 address the listen address names, each once, the IPv4 ones first.
Expected<std::vector<net::Address>> resolve(const ListenAddress& listen) {
  std::vector<net::Address> found;
  for (const std::string& host : hosts_to_resolve(listen.host)) {
    auto addresses = net::lookup(host, listen.port, net::Purpose::listen);
    if (!addresses) return std::unexpected(addresses.error());
    for (const net::Address& addr : *addresses) {
      if (std::find(found.begin(), found.end(), addr) == found.end()) found.push_back(addr);
    }
  }
  if (found.empty()) return fail("no IPv4 or IPv6 address");
  std::stable_partition(found.begin(), found.end(), [](const net::Address& addr) {
    return addr.family == net::Address::Family::ipv4;
  });
  return found;
}

}  // namespace

struct Server::Impl {
  ServerConfig config;
  std::uint16_t port = 0;
  std::vector<net::Address> addresses;
  std::vector<std::vector<Socket>> sockets;  // for each address: its workers take them in turn
  std::unique_ptr<WorkerCommons> commons;
  LiveCounters live;

  /// Binds every one of `locals` on one port (the one the first address is given, when the port
  /// asked for is 0), passing over an address this machine lacks as long as some address is
  /// left. Fails with "listen ADDRESS: REASON".
  Expected<void> bind_all(std::vector<net::Address> locals) {
    std::optional<std::uint16_t> bound_port;
    for (std::size_t i = 0; i < locals.size(); ++i) {
      net::Address& local = locals[i];
      if (bound_port) local.port = *bound_port;
      auto alone = bind_alone(local);
      if (!alone) {
        bool last = i + 1 == locals.size();
        if (alone.error().missing && !(last && addresses.empty())) continue;
        return fail("listen " + local.text() + ": " + alone.error().text);
      }
      if (!bound_port) bound_port = local.port = alone->port();
      auto kept = bind_workers(local, std::move(*alone), config.workers);
      if (!kept) return fail("listen " + local.text() + ": " + kept.error().text);
      sockets.push_back(std::move(*kept));
      addresses.push_back(local);
    }
    port = *bound_port;
    return {};
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

const std::vector<net::Address>& Server::addresses() const {
  return impl_->addresses;
}

std::uint16_t Server::port() const {
  return impl_->port;
}

bool Server::loopback_only() const {
  return std::all_of(impl_->addresses.begin(), impl_->addresses.end(),
                     [](const net::Address& addr) { return addr.is_loopback(); });
}

Expected<std::unique_ptr<Server>> Server::open(const ServerConfig& config) {
  std::string listen_text = net::join_host_port(config.listen.host, config.listen.port);
  if (auto ready = prepare_platform(); !ready) {
    return fail("listen " + listen_text + ": " + ready.error().text);
  }
  auto locals = resolve(config.listen);
  if (!locals) return fail("listen " + listen_text + ": " + locals.error().text);
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  if (auto bound = impl->bind_all(std::move(*locals)); !bound) {
    return std::unexpected(bound.error());
  }
  impl->commons = std::make_unique<WorkerCommons>(config.rate, config.server_rate);
  return std::make_unique<Server>(std::move(impl));
}

Counters Server::counters() const {
  return impl_->live.sum();
}

// Runs every worker on a thread of its own, calls `started()` once all are running, and waits
// for the interrupt; then stops and joins them all. When a thread cannot be started, those
// already running are stopped and joined, and the failure says why.
Expected<Counters> Server::serve(const std::function<void()>& started) {
  std::vector<std::unique_ptr<Worker>> workers;
  for (const std::vector<Socket>& sockets : impl_->sockets) {
    for (int w = 0; w < impl_->config.workers; ++w) {
      Policy policy = impl_->commons->policy(impl_->config.impairments, impl_->port);
      workers.push_back(std::make_unique<Worker>(sockets[w % sockets.size()], policy,
                                                 impl_->commons->delay_budget));
    }
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<const Counters*> running;
  for (const auto& worker : workers) running.push_back(&worker->counters());
  impl_->live.start(std::move(running));
  auto stop_all = [&] {
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads) thread.join();
    Counters total;
    for (const auto& worker : workers) total += worker->counters();
    impl_->live.finish(total);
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
