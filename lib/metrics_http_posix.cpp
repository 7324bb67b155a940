// The metrics server on POSIX sockets: one thread polls the listening socket and every
// connection, and each connection has a fixed deadline and one of a fixed number of places, so
// that no number of idle or slow clients keeps a scrape waiting.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "metrics_http.h"
#include "net.h"
#include "net_sockaddr.h"

namespace udprtt::metrics::http {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// After its response, a connection is read and dropped for this long at most, so that a request's
// unread bytes do not make the close a reset that could destroy the response on its way.
constexpr auto kDrain = 1s;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Connection {
  enum class Stage { reading, writing, draining };
  Descriptor socket;
  Held held;
  Stage stage = Stage::reading;
  std::string data;          // the request so far
  std::size_t searched = 0;  // how much of the request head_length() has seen
  Blocks response;           // the response, sent from block `sending`, byte `sent` on
  std::size_t sending = 0, sent = 0;
  Clock::time_point deadline;
};

// The peer's IPv4 address or IPv6 /64, folded into one number.
std::uint64_t peer_group(const sockaddr_storage& peer) {
  const std::optional<net::Address> address =
      net::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
  if (!address) return 0;
  std::uint64_t group = 0;
  const std::size_t bytes = address->family == net::Address::Family::ipv6 ? 8 : 4;
  for (std::size_t i = 0; i < bytes; ++i) group = group << 8 | address->ip[i];
  return group;
}

class PollServer : public Server {
 public:
  PollServer(Descriptor listener, std::uint16_t port, Descriptor wake_in, Descriptor wake_out,
             Serve serve)
      : listener_(std::move(listener)),
        port_(port),
        wake_in_(std::move(wake_in)),
        wake_out_(std::move(wake_out)),
        serve_(std::move(serve)) {}

  ~PollServer() override {
    if (thread_.joinable()) {
      const char stop = 0;
      while (::write(wake_out_.get(), &stop, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
  }

  Expected<void> start() {
    // The thread takes no signals: the program's main thread deals with them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    Expected<void> started;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      started = fail(std::string("cannot start its thread: ") + error.what());
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
  }

  std::uint16_t port() const override { return port_; }

 private:
  void run() {
    std::vector<pollfd> polled;
    Clock::time_point accept_again{};  // out of descriptors: accepting waits a moment
    for (;;) {
      Clock::time_point now = Clock::now();
      expire(now);
      const bool accepting = now >= accept_again;
      Clock::time_point wake = accepting ? Clock::time_point::max() : accept_again;
      polled.assign({{wake_in_.get(), POLLIN, 0}, {accepting ? listener_.get() : -1, POLLIN, 0}});
      for (const Connection& connection : connections_) {
        polled.push_back(
            {connection.socket.get(),
             connection.stage == Connection::Stage::writing ? short{POLLOUT} : short{POLLIN}, 0});
        wake = std::min(wake, connection.deadline);
      }
      int timeout = -1;
      if (wake != Clock::time_point::max()) {
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration{}))
                .count());
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0) continue;  // EINTR, or ENOMEM
      if (polled[0].revents != 0) return;
      now = Clock::now();
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (polled[i + 2].revents != 0) step(connections_[i], now);
      }
      std::erase_if(connections_, [](const Connection& c) { return c.socket.get() < 0; });
      if ((polled[1].revents & POLLIN) != 0 && !accept_all(now)) accept_again = now + 100ms;
    }
  }

  // Takes every pending connection; false when the process is out of descriptors.
  bool accept_all(Clock::time_point now) {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) &&
            !connections_.empty()) {
          close_one();
          continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (connections_.size() >= kMaxConnections) close_one();
      Connection& connection = connections_.emplace_back();
      connection.socket = Descriptor(fd);
      connection.held = {peer_group(peer), now};
      connection.deadline = now + kRequestDeadline;
    }
  }

  void close_one() {
    std::vector<Held> held;
    for (const Connection& connection : connections_) held.push_back(connection.held);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(evict(held)));
  }

  // A request not whole by its deadline is told so, as far as its socket takes it at once.
  void expire(Clock::time_point now) {
    for (Connection& connection : connections_) {
      if (connection.deadline > now) continue;
      if (connection.stage == Connection::Stage::reading) {
        const std::string text = timed_out();
        [[maybe_unused]] const ssize_t sent =
            ::send(connection.socket.get(), text.data(), text.size(), MSG_NOSIGNAL);
      }
      connection.socket.reset();
    }
    std::erase_if(connections_, [](const Connection& c) { return c.socket.get() < 0; });
  }

  void step(Connection& connection, Clock::time_point now) {
    switch (connection.stage) {
      case Connection::Stage::reading:
        return read_request(connection, now);
      case Connection::Stage::writing:
        return write_response(connection, now);
      case Connection::Stage::draining: {
        char scratch[4096];
        const ssize_t got = ::recv(connection.socket.get(), scratch, sizeof scratch, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          connection.socket.reset();
        }
        return;
      }
    }
  }

  void read_request(Connection& connection, Clock::time_point now) {
    std::string& data = connection.data;
    const std::size_t before = data.size();
    data.resize(kMaxHead + 1);  // one byte past the longest head tells a head too long
    const ssize_t got =
        ::recv(connection.socket.get(), data.data() + before, data.size() - before, 0);
    data.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      connection.socket.reset();  // the peer left before its request was whole
      return;
    }
    const std::size_t head = head_length(data, connection.searched);
    connection.searched = data.size();
    if (head > kMaxHead || (head == 0 && data.size() > kMaxHead)) {
      respond(connection, {head_too_large()}, now);
    } else if (head > 0) {
      Blocks response = answer(std::string_view(data).substr(0, head), serve_, std::move(spare_));
      spare_.clear();
      most_spare_ = response.size();
      respond(connection, std::move(response), now);
    }
  }

  // The response has a deadline of its own, as long as the request's, for a peer that reads
  // slowly.
  void respond(Connection& connection, Blocks response, Clock::time_point now) {
    connection.data = {};
    connection.response = std::move(response);
    connection.stage = Connection::Stage::writing;
    connection.deadline = now + kRequestDeadline;
    write_response(connection, now);
  }

  // As much of the response as the socket takes now, its blocks gathered into one send.
  void write_response(Connection& connection, Clock::time_point now) {
    const Blocks& blocks = connection.response;
    std::array<iovec, 16> parts;
    std::size_t count = 0;
    for (std::size_t i = connection.sending; i < blocks.size() && count < parts.size(); ++i) {
      const std::size_t from = i == connection.sending ? connection.sent : 0;
      parts[count++] = {const_cast<char*>(blocks[i].data()) + from, blocks[i].size() - from};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    ssize_t sent = count == 0 ? 0 : ::sendmsg(connection.socket.get(), &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) connection.socket.reset();
      return;
    }
    // A block sent in full is kept for the next page (as many as this one had) or let go.
    while (connection.sending < blocks.size()) {
      std::string& block = connection.response[connection.sending];
      const std::size_t left = block.size() - connection.sent;
      if (static_cast<std::size_t>(sent) < left) {
        connection.sent += static_cast<std::size_t>(sent);
        return;
      }
      sent -= static_cast<ssize_t>(left);
      if (spare_.size() < most_spare_) spare_.push_back(std::move(block));
      block = {};
      ++connection.sending;
      connection.sent = 0;
    }
    ::shutdown(connection.socket.get(), SHUT_WR);
    connection.stage = Connection::Stage::draining;
    connection.deadline = std::min(connection.deadline, now + kDrain);
  }

  Descriptor listener_;
  std::uint16_t port_;
  Descriptor wake_in_, wake_out_;
  Serve serve_;
  Blocks spare_;                // blocks sent, for the next page
  std::size_t most_spare_ = 0;  // as many as the latest response had
  std::vector<Connection> connections_;
  std::thread thread_;
};

// The system's text for a failed bind or listen, with what it means for a port below 1024.
std::string bind_failure(int error, std::uint16_t port) {
  std::string text = net::system_message(error);
  if (error == EACCES && port != 0 && port < 1024) text += " (ports below 1024 need privileges)";
  return text;
}

}  // namespace

Expected<std::unique_ptr<Server>> Server::open(const net::Address& local, Serve serve) {
  sockaddr_storage storage;
  const int length = net::to_sockaddr(local, storage);

  Descriptor listener(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(net::system_message(errno));
  // A restarted program takes its port back while the old connections linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (local.family == net::Address::Family::ipv6) {
    ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&storage),
             static_cast<socklen_t>(length)) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return fail(bind_failure(errno, local.port));
  }
  socklen_t bound_length = sizeof storage;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&storage), &bound_length);
  const std::optional<net::Address> bound =
      net::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage));

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(net::system_message(errno));
  auto server =
      std::make_unique<PollServer>(std::move(listener), bound ? bound->port : 0,
                                   Descriptor(wake[0]), Descriptor(wake[1]), std::move(serve));
  if (auto started = server->start(); !started) return std::unexpected(started.error());
  return server;
}

}  // namespace udprtt::metrics::http
