// The metrics server on POSIX sockets: one thread polls the listening socket and every
// connection, and another writes the pages, so that a page that takes a while to write keeps no
// connection from being read, answered or closed on time. Each connection has a deadline and
// one of a fixed number of places, and at most kMaxPages pages are held, so that no number of
// idle, slow or non-reading clients keeps a scrape waiting or the memory growing.
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "io_descriptor.h"
#include "metrics_http.h"
#include "net.h"
#include "net_sockaddr.h"
#include "system_error.h"

namespace udprtt::metrics::http {

namespace {

using io::Descriptor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// After its response, a connection is read and dropped for this long at most, so that a request's
// unread bytes do not make the close a reset that could destroy the response on its way.
constexpr auto kDrain = 1s;

struct Connection {
  enum class Stage { reading, waiting, writing, draining };
  Descriptor socket;
  Held held;
  Stage stage = Stage::reading;
  std::string data;                   // the request so far
  std::size_t searched = 0;           // how much of the request head_length() has seen
  Request request;                    // once whole: what it asks
  Clock::time_point asked;            // when it was whole
  std::string head;                   // the response's head, or a whole refusal
  Page page;                          // the body, when a page is sent
  Clock::time_point built;            // when that page was written
  std::size_t sending = 0, sent = 0;  // the part (0 the head, then the page's blocks), its byte
  std::size_t written = 0;            // bytes of the response handed to the socket
  std::size_t taken = 0;              // bytes the peer had taken when the deadline was last moved
  Clock::time_point deadline;
};

// The pages are written here, one at a time, as the poll thread asks.
class Builder {
 public:
  explicit Builder(Serve serve) : serve_(std::move(serve)) {}

  // Runs until stop(); `built` is called, from this thread, after each page.
  void run(const std::function<void()>& built) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wanted_.wait(lock, [this] { return stopping_ || asked_.has_value(); });
      if (stopping_) return;
      const std::size_t type = *asked_;
      lock.unlock();
      Page page;
      try {
        page = serve_(type);
      } catch (const std::exception&) {
        page = nullptr;  // answered 500; the next scrape tries again
      }
      lock.lock();
      asked_.reset();
      done_ = std::pair(type, std::move(page));
      lock.unlock();
      built();
      lock.lock();
    }
  }

  void ask(std::size_t type) {
    {
      std::scoped_lock lock(mutex_);
      asked_ = type;
    }
    wanted_.notify_one();
  }

  // The page written since the last call, with its type: nothing while it is being written.
  std::optional<std::pair<std::size_t, Page>> take() {
    std::scoped_lock lock(mutex_);
    return std::exchange(done_, std::nullopt);
  }

  void stop() {
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    wanted_.notify_one();
  }

 private:
  Serve serve_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::optional<std::size_t> asked_;
  std::optional<std::pair<std::size_t, Page>> done_;
  bool stopping_ = false;
};

Held held_of(const sockaddr_storage& peer, Clock::time_point now) {
  const std::optional<net::Address> address =
      net::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
  Held held = address ? peer_of(*address) : Held{};
  held.accepted = now;
  return held;
}

class PollServer : public Server {
 public:
  PollServer(Descriptor listener, std::uint16_t port, io::Waker waker,
             std::vector<std::string> types, Serve serve)
      : listener_(std::move(listener)),
        port_(port),
        waker_(std::move(waker)),
        types_(std::move(types)),
        builder_(std::move(serve)) {}

  ~PollServer() override {
    stopping_ = true;
    waker_.wake();
    builder_.stop();
    if (thread_.joinable()) thread_.join();
    if (build_thread_.joinable()) build_thread_.join();
  }

  Expected<void> start() {
    // The threads take no signals: the program's main thread deals with them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    Expected<void> started;
    try {
      build_thread_ = std::thread([this] { builder_.run([this] { waker_.wake(); }); });
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      started = fail(std::string("cannot start its threads: ") + error.what());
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
      schedule(now);
      const bool accepting = now >= accept_again;
      Clock::time_point wake = accepting ? Clock::time_point::max() : accept_again;
      polled.assign({{waker_.handle(), POLLIN, 0}, {accepting ? listener_.get() : -1, POLLIN, 0}});
      for (const Connection& connection : connections_) {
        short events = POLLIN;
        if (connection.stage == Connection::Stage::writing) events = POLLOUT;
        if (connection.stage == Connection::Stage::waiting) events = 0;  // errors only
        polled.push_back({connection.socket.get(), events, 0});
        if (connection.deadline > now) wake = std::min(wake, connection.deadline);
      }
      int timeout = -1;
      if (wake != Clock::time_point::max()) {
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration{}))
                .count());
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0) continue;  // EINTR, or ENOMEM
      if (polled[0].revents != 0) {
        waker_.drain();
        if (stopping_) return;
      }
      // The clock is read after the page is taken, so that a page that took long to write
      // leaves its readers the whole of their deadlines.
      std::optional<std::pair<std::size_t, Page>> built = builder_.take();
      now = Clock::now();
      if (built) hand_out(built->first, std::move(built->second), now);
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (polled[i + 2].revents != 0) step(connections_[i], now);
      }
      std::erase_if(connections_, [](const Connection& c) { return c.socket.get() < 0; });
      if ((polled[1].revents & POLLIN) != 0 && !accept_all(now)) accept_again = now + 100ms;
    }
  }

  // Takes the pending connections, a quarter of the places at most, so that one accepted in a
  // flood has its request read before as many newcomers could push it out; false when the
  // process is out of descriptors.
  bool accept_all(Clock::time_point now) {
    for (std::size_t taken = 0; taken < kMaxConnections / 4; ++taken) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) &&
            close_one()) {
          continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      Descriptor socket(fd);
      const Held held = held_of(peer, now);
      const Admission admission = admit(helds(), held);
      if (admission.close) connections_[*admission.close].socket.reset();
      std::erase_if(connections_, [](const Connection& c) { return c.socket.get() < 0; });
      if (!admission.admit) continue;  // every place is taken by a request already made
      Connection& connection = connections_.emplace_back();
      connection.socket = std::move(socket);
      connection.held = held;
      connection.deadline = now + kRequestDeadline;
      // A scraper's request is often there as soon as its connection: once read, it is one
      // that has asked, which a flood of new connections cannot push out.
      receive(connection, now);
    }
    return true;
  }

  std::vector<Held> helds() const {
    std::vector<Held> out;
    out.reserve(connections_.size());
    for (const Connection& connection : connections_) out.push_back(connection.held);
    return out;
  }

  // Out of descriptors: closes a connection that has not asked yet, as a newcomer would.
  bool close_one() {
    const std::optional<std::size_t> chosen = evict(helds());
    if (!chosen) return false;
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(*chosen));
    return true;
  }

  // A request not whole by its deadline is told so, as far as its socket takes it at once; a
  // response not taken on time, or a drain past its time, ends.
  void expire(Clock::time_point now) {
    for (Connection& connection : connections_) {
      if (connection.stage == Connection::Stage::waiting || connection.deadline > now) continue;
      if (connection.stage == Connection::Stage::writing && kept_taking(connection)) {
        connection.deadline = now + kSendStall;
        continue;
      }
      if (connection.stage == Connection::Stage::reading) {
        const std::string text = timed_out();
        [[maybe_unused]] const ssize_t sent =
            ::send(connection.socket.get(), text.data(), text.size(), MSG_NOSIGNAL);
      }
      connection.socket.reset();
    }
    std::erase_if(connections_, [](const Connection& c) { return c.socket.get() < 0; });
  }

  // Whether the peer has taken kProgressBytes of the response since the deadline was last moved.
  // Counted from what its acknowledgements took off the socket's queue, not from what was
  // handed to it: a queue of megabytes may not take more for many seconds of steady reading.
  static bool kept_taking(Connection& connection) {
    int queued = 0;
    if (::ioctl(connection.socket.get(), SIOCOUTQ, &queued) != 0 || queued < 0) return false;
    const std::size_t taken =
        connection.written - std::min<std::size_t>(queued, connection.written);
    if (taken - std::min(taken, connection.taken) < kProgressBytes) return false;
    connection.taken = taken;
    return true;
  }

  // Asks for the page the longest-waiting request wants, when none is being written and a page
  // more may be held. When both are held by readers while a request has waited its deadline,
  // the older page's readers are closed: they have had it for as long.
  void schedule(Clock::time_point now) {
    if (building_) return;
    const Connection* first = nullptr;
    for (const Connection& connection : connections_) {
      if (connection.stage == Connection::Stage::waiting &&
          (first == nullptr || connection.asked < first->asked)) {
        first = &connection;
      }
    }
    if (first == nullptr) return;
    const std::size_t type = first->request.type;
    const Clock::duration waited = now - first->asked;
    std::set<const Blocks*> held;
    const Blocks* oldest = nullptr;
    Clock::time_point oldest_built = Clock::time_point::max();
    for (const Connection& connection : connections_) {
      if (!connection.page) continue;
      held.insert(connection.page.get());
      if (connection.built < oldest_built) {
        oldest_built = connection.built;
        oldest = connection.page.get();
      }
    }
    if (held.size() >= kMaxPages) {
      if (waited < kRequestDeadline) return;
      for (Connection& connection : connections_) {
        if (connection.page.get() == oldest) connection.socket.reset();
      }
      std::erase_if(connections_, [](const Connection& c) { return c.socket.get() < 0; });
    }
    building_ = true;
    builder_.ask(type);
  }

  // A page written: every request waiting for its type is sent it.
  void hand_out(std::size_t type, Page page, Clock::time_point now) {
    building_ = false;
    std::size_t length = 0;
    if (page) {
      for (const std::string& block : *page) length += block.size();
    }
    for (Connection& connection : connections_) {
      if (connection.stage != Connection::Stage::waiting || connection.request.type != type) {
        continue;
      }
      if (!page) {
        respond(connection, build_failed(), nullptr, now);
        continue;
      }
      connection.built = now;
      respond(connection, page_head(types_[type], length),
              connection.request.head_only ? nullptr : page, now);
    }
  }

  void step(Connection& connection, Clock::time_point now) {
    switch (connection.stage) {
      case Connection::Stage::reading:
        return receive(connection, now);
      case Connection::Stage::writing:
        return write_response(connection, now);
      case Connection::Stage::waiting:
        connection.socket.reset();  // an error or a hang-up: nobody to send the page to
        return;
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

  void receive(Connection& connection, Clock::time_point now) {
    std::string& data = connection.data;
    const std::size_t before = data.size();
    data.resize(kMaxHead + 1);  // one byte past the longest head tells a head too long
    const ssize_t got =
        ::recv(connection.socket.get(), data.data() + before, data.size() - before, 0);
    data.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
      connection.socket.reset();  // the peer left before its request was whole
      return;
    }
    const std::size_t head = head_length(data, connection.searched);
    connection.searched = data.size();
    if (head > kMaxHead || (head == 0 && data.size() > kMaxHead)) {
      respond(connection, head_too_large(), nullptr, now);
      return;
    }
    if (head == 0) return;
    connection.request = read_request(std::string_view(data).substr(0, head), types_);
    connection.held.asked = true;
    if (!connection.request.refusal.empty()) {
      respond(connection, std::move(connection.request.refusal), nullptr, now);
      return;
    }
    connection.data = {};
    connection.stage = Connection::Stage::waiting;
    connection.asked = now;
    connection.deadline = now + kRequestDeadline;  // when it may claim an older page's place
  }

  void respond(Connection& connection, std::string head, Page page, Clock::time_point now) {
    connection.data = {};
    connection.held.asked = true;
    connection.head = std::move(head);
    connection.page = std::move(page);
    connection.sending = connection.sent = connection.written = connection.taken = 0;
    connection.stage = Connection::Stage::writing;
    connection.deadline = now + kSendStall;
    write_response(connection, now);
  }

  // As much of the response as the socket takes now, its parts gathered into one send.
  void write_response(Connection& connection, Clock::time_point now) {
    const std::size_t parts_in_all = 1 + (connection.page ? connection.page->size() : 0);
    const auto part = [&connection](std::size_t i) -> const std::string& {
      return i == 0 ? connection.head : (*connection.page)[i - 1];
    };
    std::array<iovec, 16> parts;
    std::size_t count = 0;
    for (std::size_t i = connection.sending; i < parts_in_all && count < parts.size(); ++i) {
      const std::size_t from = i == connection.sending ? connection.sent : 0;
      if (part(i).size() == from) continue;
      parts[count++] = {const_cast<char*>(part(i).data()) + from, part(i).size() - from};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    ssize_t sent = count == 0 ? 0 : ::sendmsg(connection.socket.get(), &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) connection.socket.reset();
      return;
    }
    connection.written += static_cast<std::size_t>(sent);
    while (connection.sending < parts_in_all) {
      const std::size_t left = part(connection.sending).size() - connection.sent;
      if (static_cast<std::size_t>(sent) < left) {
        connection.sent += static_cast<std::size_t>(sent);
        return;
      }
      sent -= static_cast<ssize_t>(left);
      ++connection.sending;
      connection.sent = 0;
    }
    connection.page = nullptr;  // sent: the page may go back to its writer
    ::shutdown(connection.socket.get(), SHUT_WR);
    connection.stage = Connection::Stage::draining;
    connection.deadline = now + kDrain;
  }

  Descriptor listener_;
  std::uint16_t port_;
  io::Waker waker_;
  std::vector<std::string> types_;
  Builder builder_;
  bool building_ = false;  // a page is asked of the builder and not yet handed out
  std::atomic<bool> stopping_ = false;
  std::vector<Connection> connections_;
  std::thread thread_, build_thread_;
};

// The system's text for a failed bind or listen, with what it means for a port below 1024.
std::string bind_failure(int error, std::uint16_t port) {
  std::string text = system_error_text(error);
  if (error == EACCES && port != 0 && port < 1024) text += " (ports below 1024 need privileges)";
  return text;
}

}  // namespace

Expected<std::unique_ptr<Server>> Server::open(const net::Address& local,
                                               std::vector<std::string> types, Serve serve) {
  sockaddr_storage storage;
  const int length = net::to_sockaddr(local, storage);

  Descriptor listener(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(system_error_text(errno));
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

  auto waker = io::Waker::open();
  if (!waker) return std::unexpected(waker.error());
  auto server = std::make_unique<PollServer>(std::move(listener), bound ? bound->port : 0,
                                             std::move(*waker), std::move(types), std::move(serve));
  if (auto started = server->start(); !started) return std::unexpected(started.error());
  return server;
}

}  // namespace udprtt::metrics::http
