// The echo server on Linux: for each address, one socket per worker on the same port
// (SO_REUSEPORT spreads the sources over them), each served by its own thread with batched
// recvmmsg/sendmmsg. A worker blocks in recvmmsg, which returns whatever has arrived as soon as
// one datagram is there; a receive timeout lets it notice the stop flag.
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "delay_queue.h"
#include "server.h"
#include "sockaddr.h"
#include "workers.h"

namespace udprtt::echo {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A UDP socket bound to `peer`. In a group (SO_REUSEPORT) every member shares the port; alone,
// the bind fails when anyone holds the port.
std::expected<Descriptor, BindFailure> bind_socket(const Endpoint& local, bool group) {
  auto failure = [] {
    int code = errno;
    return std::unexpected(
        BindFailure{net::system_message(code), code == EAFNOSUPPORT || code == EADDRNOTAVAIL});
  };
  Descriptor fd(::socket(local.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (fd.get() < 0) return failure();
  int on = 1;
  if (local.addr.ss_family == AF_INET6) {
    // "[::]" next to "0.0.0.0" on the same port, each for its own family.
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (group) {
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return failure();
    int buffer = 1 << 20;  // room for a burst; the kernel caps it at its own limit
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    timeval timeout{0, std::chrono::microseconds(kStopCheck).count()};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local.addr), local.size) != 0) {
    return failure();
  }
  return fd;
}

// One thread's share: one socket, its batches, its held-back replies and its counters.
class Worker {
 public:
  // The buffers are left uninitialised: only the pages that datagrams fill are ever touched.
  Worker(int fd, Policy policy, DelayBudget& delay_budget)
      : fd_(fd), policy_(policy), queue_(delay_budget), buffers_(new char[kBatch * kMaxDatagram]) {}

  void run(const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
      int flags = MSG_WAITFORONE;
      if (auto due = queue_.next_due()) {
        // Replies are waiting: sleep no longer than until the first falls due.
        std::int64_t wait = std::clamp<std::int64_t>(*due - steady_now(), 0,
                                                     std::chrono::nanoseconds(kStopCheck).count());
        timespec timeout{0, static_cast<long>(wait)};
        pollfd fd{fd_, POLLIN, 0};
        ::ppoll(&fd, 1, &timeout, nullptr);
        flags = MSG_DONTWAIT;
      }
      receive_batch(flags);
      send_due();
    }
    counters_[Drop::stopped] += queue_.clear();
  }

  const Counters& counters() const { return counters_; }

 private:
  void receive_batch(int flags) {
    for (int i = 0; i < kBatch; ++i) {
      iov_in_[i] = {buffers_.get() + i * kMaxDatagram, kMaxDatagram};
      in_[i].msg_hdr = {};
      in_[i].msg_hdr.msg_name = &names_[i];
      in_[i].msg_hdr.msg_namelen = sizeof names_[i];
      in_[i].msg_hdr.msg_iov = &iov_in_[i];
      in_[i].msg_hdr.msg_iovlen = 1;
    }
    int received = ::recvmmsg(fd_, in_, kBatch, flags, nullptr);
    if (received <= 0) return;  // timeout, interrupt, or an error report of an earlier send
    std::int64_t now = steady_now();
    bool delay = policy_.impairments().delay.count() > 0;
    unsigned replies = 0;
    for (int i = 0; i < received; ++i) {
      if (in_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // cannot be: the buffer fits any
      std::span<const char> datagram(static_cast<const char*>(iov_in_[i].iov_base), in_[i].msg_len);
      int copies = policy_.copies(source_of(names_[i]), datagram, now, counters_);
      if (copies == 0) continue;
      if (delay) {
        Endpoint peer{names_[i], in_[i].msg_hdr.msg_namelen};
        hold_back(queue_, policy_, now, datagram, peer, copies, counters_);
        continue;
      }
      for (int c = 0; c < copies; ++c) {
        iov_out_[replies] = {iov_in_[i].iov_base, in_[i].msg_len};
        out_[replies].msg_hdr = {};
        out_[replies].msg_hdr.msg_name = &names_[i];
        out_[replies].msg_hdr.msg_namelen = in_[i].msg_hdr.msg_namelen;
        out_[replies].msg_hdr.msg_iov = &iov_out_[replies];
        out_[replies].msg_hdr.msg_iovlen = 1;
        ++replies;
      }
    }
    send_batch(replies);
  }

  void send_batch(unsigned count) {
    unsigned next = 0;
    while (next < count) {
      int sent = ::sendmmsg(fd_, out_ + next, count - next, 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        counters_.send_failed();  // this one cannot go; the rest may
        ++next;
        continue;
      }
      for (int i = 0; i < sent; ++i) counters_.sent(out_[next + i].msg_len);
      next += static_cast<unsigned>(sent);
    }
  }

  void send_due() {
    std::int64_t now = steady_now();
    while (const auto* reply = queue_.due(now)) {
      for (int c = 0; c < reply->copies; ++c) {
        ssize_t sent =
            ::sendto(fd_, reply->datagram.data(), reply->datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&reply->peer.addr), reply->peer.size);
        if (sent < 0) {
          counters_.send_failed();
        } else {
          counters_.sent(reply->datagram.size());
        }
      }
      queue_.pop();
    }
  }

  int fd_;
  Policy policy_;
  DelayQueue<Endpoint> queue_;
  Counters counters_;
  std::unique_ptr<char[]> buffers_;
  mmsghdr in_[kBatch];
  iovec iov_in_[kBatch];
  sockaddr_storage names_[kBatch];
  mmsghdr out_[2 * kBatch];
  iovec iov_out_[2 * kBatch];
};

}  // namespace

struct Server::Impl {
  LiveCounters live;
  ServerConfig config;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  bool loopback_only = true;
  std::vector<Descriptor> sockets;
  std::unique_ptr<Shared> shared;
  sigset_t interrupts;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

const std::vector<std::string>& Server::addresses() const {
  return impl_->addresses;
}

bool Server::loopback_only() const {
  return impl_->loopback_only;
}

Expected<std::unique_ptr<Server>> Server::open(const ServerConfig& config) {
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  // Held back from every thread, so that serve() takes them with sigwait() alone.
  sigemptyset(&impl->interrupts);
  sigaddset(&impl->interrupts, SIGINT);
  sigaddset(&impl->interrupts, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl->interrupts, nullptr);

  std::string listen_text = net::join_host_port(config.listen.host, config.listen.port);
  auto locals = resolve(config.listen);
  if (!locals) return fail("listen " + listen_text + ": " + locals.error().text);

  auto listening = bind_all(
      *locals,
      // Alone first: the group would quietly share the port with another instance of ours.
      [](const Endpoint& local) { return bind_socket(local, false); },
      [&](const Endpoint& local, Descriptor probe) -> Expected<void> {
        probe = Descriptor();  // the port is free again, for the group alone
        for (int w = 0; w < config.workers; ++w) {
          auto fd = bind_socket(local, true);
          if (!fd) return fail(std::move(fd.error().text));
          impl->sockets.push_back(std::move(*fd));
        }
        return {};
      });
  if (!listening) return std::unexpected(listening.error());
  impl->port = listening->port;
  impl->addresses = std::move(listening->addresses);
  impl->loopback_only = listening->loopback_only;
  impl->shared = std::make_unique<Shared>(config.rate, config.server_rate);
  return std::make_unique<Server>(std::move(impl));
}

Counters Server::counters() const {
  return impl_->live.sum();
}

Expected<Counters> Server::serve(const std::function<void()>& started) {
  std::vector<std::unique_ptr<Worker>> workers;
  for (const Descriptor& fd : impl_->sockets) {
    Policy policy = impl_->shared->policy(impl_->config.impairments, impl_->port);
    workers.push_back(std::make_unique<Worker>(fd.get(), policy, impl_->shared->delay_budget));
  }
  return run_workers(workers, impl_->live, started, [this] {
    int signal = 0;
    while (sigwait(&impl_->interrupts, &signal) != 0) {
    }
  });
}

}  // namespace udprtt::echo
