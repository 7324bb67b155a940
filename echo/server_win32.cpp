// The echo server on Windows: one socket for each address, shared by its worker threads, each of
// which waits in select() and answers with recvfrom/sendto. The wait is bounded so that a worker
// notices the stop flag; a console control handler (Ctrl-C, Ctrl-Break, closing the console)
// ends serve().
#include <algorithm>
#include <atomic>
#include <chrono>

#include "delay_queue.h"
#include "net.h"
#include "server.h"
#include "sockaddr.h"
#include "workers.h"

namespace udprtt::echo {

namespace {

using net::system_message;

// Set by the console control handler; serve() waits on it.
HANDLE interrupt_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  SetEvent(interrupt_event);
  return TRUE;
}

class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

// A non-blocking UDP socket bound to `local` that nobody else may bind to as well.
std::expected<Socket, BindFailure> bind_socket(const Endpoint& local) {
  auto failure = [] {
    int code = WSAGetLastError();
    return std::unexpected(
        BindFailure{system_message(code), code == WSAEAFNOSUPPORT || code == WSAEADDRNOTAVAIL});
  };
  Socket s(socket(local.addr.ss_family, SOCK_DGRAM, IPPROTO_UDP));
  if (s.get() == INVALID_SOCKET) return failure();
  BOOL on = TRUE;
  if (local.addr.ss_family == AF_INET6) {
    setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  }
  setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
  int buffer = 1 << 20;
  setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
  setsockopt(s.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
  // A port-unreachable report from an earlier reply must not fail the next receive.
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(s.get(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
           nullptr);
  u_long nonblocking = 1;
  ioctlsocket(s.get(), FIONBIO, &nonblocking);
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&local.addr), local.size) != 0) {
    return failure();
  }
  return s;
}

class Worker {
 public:
  Worker(SOCKET s, Policy policy, DelayBudget& delay_budget)
      : s_(s), policy_(policy), queue_(delay_budget), buffer_(new char[kMaxDatagram]) {}

  void run(const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
      std::int64_t wait = std::chrono::nanoseconds(kStopCheck).count();
      if (auto due = queue_.next_due())
        wait = std::clamp<std::int64_t>(*due - steady_now(), 0, wait);
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(s_, &readable);
      timeval timeout{0, static_cast<long>(wait / 1000)};
      if (select(0, &readable, nullptr, nullptr, &timeout) > 0) receive_batch();
      send_due();
    }
    counters_[Drop::stopped] += queue_.clear();
  }

  const Counters& counters() const { return counters_; }

 private:
  // What has arrived, up to a batch, until the socket is empty (another worker may have taken it
  // first).
  void receive_batch() {
    for (int i = 0; i < kBatch; ++i) {
      Endpoint peer;
      peer.size = sizeof peer.addr;
      int length = recvfrom(s_, buffer_.get(), static_cast<int>(kMaxDatagram), 0,
                            reinterpret_cast<sockaddr*>(&peer.addr), &peer.size);
      if (length < 0) {
        int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK || code == WSAEINTR) return;
        continue;  // a report of an earlier send, or a datagram cut short: go on
      }
      std::int64_t now = steady_now();
      std::span<const char> datagram(buffer_.get(), static_cast<std::size_t>(length));
      int copies = policy_.copies(source_of(peer.addr), datagram, now, counters_);
      if (copies > 0 && policy_.impairments().delay.count() > 0) {
        hold_back(queue_, policy_, now, datagram, peer, copies, counters_);
        continue;
      }
      for (int c = 0; c < copies; ++c) send(datagram, peer);
    }
  }

  void send(std::span<const char> datagram, const Endpoint& peer) {
    int sent = sendto(s_, datagram.data(), static_cast<int>(datagram.size()), 0,
                      reinterpret_cast<const sockaddr*>(&peer.addr), peer.size);
    if (sent < 0) {
      counters_.send_failed();
    } else {
      counters_.sent(datagram.size());
    }
  }

  void send_due() {
    std::int64_t now = steady_now();
    while (const auto* reply = queue_.due(now)) {
      for (int c = 0; c < reply->copies; ++c) send(reply->datagram, reply->peer);
      queue_.pop();
    }
  }

  SOCKET s_;
  Policy policy_;
  DelayQueue<Endpoint> queue_;
  Counters counters_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

struct Server::Impl {
  LiveCounters live;
  ServerConfig config;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  bool loopback_only = true;
  std::vector<Socket> sockets;
  std::unique_ptr<Shared> shared;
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
  std::string listen_text = net::join_host_port(config.listen.host, config.listen.port);
  if (!net::start()) return fail("listen " + listen_text + ": cannot start Winsock");
  // From here a Ctrl-C is kept in the event until serve() waits for it.
  interrupt_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);

  auto impl = std::make_unique<Impl>();
  impl->config = config;
  auto locals = resolve(config.listen);
  if (!locals) return fail("listen " + listen_text + ": " + locals.error().text);
  auto listening = bind_all(*locals, bind_socket, [&](const Endpoint&, Socket s) -> Expected<void> {
    impl->sockets.push_back(std::move(s));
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
  for (const Socket& s : impl_->sockets) {
    for (int w = 0; w < impl_->config.workers; ++w) {
      Policy policy = impl_->shared->policy(impl_->config.impairments, impl_->port);
      workers.push_back(std::make_unique<Worker>(s.get(), policy, impl_->shared->delay_budget));
    }
  }
  return run_workers(workers, impl_->live, started,
                     [] { WaitForSingleObject(interrupt_event, INFINITE); });
}

}  // namespace udprtt::echo
