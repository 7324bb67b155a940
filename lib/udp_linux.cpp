// clang-format off
#include <time.h>  // before <linux/errqueue.h>, which uses timespec without including it
#include <linux/errqueue.h>
// clang-format on
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "io_base.h"
#include "net_sockaddr.h"
#include "system_error.h"
#include "udp.h"
#include "udp_internal.h"

namespace udprtt::udp {

struct Connection::Impl : ClosableHandles {
  io::Descriptor socket;
  std::optional<io::Waker> waker;  // close() wakes it, so that a send waiting in poll() returns
  // The error reports from the network taken off the socket's error queue so far, by either
  // thread: a failed call that sees the count move was failed by a report, not by this system.
  std::atomic<std::uint64_t> reports{0};
  std::mutex draining;  // one thread at a time empties the queue and counts what it took

  using ClosableHandles::ClosableHandles;
  ~Impl() override { release(); }

  void release() override {
    socket.reset();
    waker.reset();
  }

  void wake() override {
    if (waker) waker->wake();
    ::shutdown(socket.get(), SHUT_RD);  // ends a receive waiting inside recvmsg()
  }
};

namespace {

// Empties the socket's error queue, counting the reports that came from the network (ICMP or
// ICMPv6, whoever sent them) apart from the errors of this system's own making.
void drain_reports(Connection::Impl& c) {
  std::lock_guard lock(c.draining);
  for (;;) {
    alignas(cmsghdr) char control[256];
    msghdr message = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(c.socket.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: the queue is empty
    }
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
      const bool ipv4 = part->cmsg_level == SOL_IP && part->cmsg_type == IP_RECVERR;
      const bool ipv6 = part->cmsg_level == SOL_IPV6 && part->cmsg_type == IPV6_RECVERR;
      if (!ipv4 && !ipv6) continue;
      sock_extended_err report;
      std::memcpy(&report, CMSG_DATA(part), sizeof report);
      if (report.ee_origin == SO_EE_ORIGIN_ICMP || report.ee_origin == SO_EE_ORIGIN_ICMP6) {
        c.reports.fetch_add(1);
      }
    }
  }
}

// Whether a call that failed was failed by a report from the network: one taken off the queue
// since `before`, by this thread now or by the other meanwhile.
bool failed_by_report(Connection::Impl& c, std::uint64_t before) {
  drain_reports(c);
  return c.reports.load() != before;
}

// Waits until `fd` is ready for `events` or the connection is closed; false when it is closed.
// A report waiting on the error queue also ends the wait; it is taken, so that the next wait does
// not end at once for it again.
Expected<bool> wait(Connection::Impl& c, short events, std::string_view operation) {
  for (;;) {
    pollfd fds[2] = {{c.socket.get(), events, 0}, {c.waker->handle(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return c.error(operation, system_error_text(errno));
    }
    if ((fds[0].revents & POLLERR) != 0) drain_reports(c);
    return fds[1].revents == 0;
  }
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  close();
}

Expected<std::shared_ptr<Connection>> Connection::dial(const Address& addr) {
  const Address target = dial_target(addr);
  auto impl = std::make_unique<Impl>(target.text());
  bool ipv4 = target.family == Address::Family::ipv4;

  auto socket = io::above_standard_streams(
      io::Descriptor(::socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  if (!socket) return impl->error("dial", socket.error().text);
  impl->socket = std::move(*socket);
  const int fd = impl->socket.get();
  int on = 1;
  if (ipv4 && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return impl->error("dial", system_error_text(errno));
  }
  // Reports from the network come onto the error queue with their origin, which tells them from
  // this system's own refusals (see failed_by_report).
  if (::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0 ||
      (!ipv4 && ::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on) != 0)) {
    return impl->error("dial", system_error_text(errno));
  }
  sockaddr_storage storage;
  auto length = static_cast<socklen_t>(net::to_sockaddr(target, storage));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return impl->error("dial", system_error_text(errno));
  }
  auto waker = io::Waker::open();
  if (!waker) return impl->error("dial", waker.error().text);
  impl->waker = std::move(*waker);
  return std::make_shared<Connection>(std::move(impl));
}

// A report from the network for an earlier datagram (port, host or network unreachable,
// administratively prohibited, time exceeded, a parameter problem), from the server or from any
// router on the way, fails the next send or receive on a connected socket; it is taken off the
// error queue and the call is made again, so that the sender goes on once a second and the
// receiver goes on waiting. A send this system itself refuses (no route) has no report behind it
// and stays an error.

Expected<void> Connection::send(std::span<const char> datagram) {
  Impl& c = *impl_;
  CallGuard call(c);
  if (!call.open()) return c.closed_error("send to");
  for (;;) {
    const std::uint64_t reports = c.reports.load();
    if (::send(c.socket.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >=
        0) {
      return {};
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (failed_by_report(c, reports)) continue;
      return c.error("send to", system_error_text(err));
    }
    auto ready = wait(c, POLLOUT, "send to");
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return c.closed_error("send to");
  }
}

Expected<std::size_t> Connection::receive(std::span<char> buffer) {
  Impl& c = *impl_;
  CallGuard call(c);
  if (!call.open()) return c.closed_error("receive from");
  for (;;) {
    iovec part = {buffer.data(), buffer.size()};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Waits inside the one call, the cheapest road for a reply: close() shuts the socket's
    // receiving side, which ends the wait (with 0 bytes and no error).
    const std::uint64_t reports = c.reports.load();
    ssize_t n = ::recvmsg(c.socket.get(), &message, 0);
    if (c.is_closed()) return c.closed_error("receive from");
    if (n < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      if (failed_by_report(c, reports)) continue;
      return c.error("receive from", system_error_text(err));
    }
    if ((message.msg_flags & MSG_TRUNC) != 0) {
      return c.error("receive from",
                     "message too long for the " + std::to_string(buffer.size()) + "-byte buffer");
    }
    return static_cast<std::size_t>(n);
  }
}

void Connection::close() {
  if (impl_) impl_->close();
}

}  // namespace udprtt::udp
