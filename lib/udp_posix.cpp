#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "net_sockaddr.h"
#include "udp.h"
#include "udp_internal.h"

namespace udprtt::udp {

namespace {

using net::system_message;

// Moves a new descriptor off the numbers of the standard streams. One of those numbers is free
// when the program was started with that stream closed; a socket given it would receive, and send
// to the server, every message meant for standard output. -1 (errno set) when it cannot.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

}  // namespace

struct Connection::Impl : ClosableHandles {
  int socket = -1;
  int wake_read = -1;  // a pipe: close() writes to it, so that a send waiting in poll() returns
  int wake_write = -1;

  using ClosableHandles::ClosableHandles;
  ~Impl() override { release(); }

  void release() override {
    for (int* fd : {&socket, &wake_read, &wake_write}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  void wake() override {
    char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_write, &byte, 1);
    ::shutdown(socket, SHUT_RD);  // ends a receive waiting inside recvmsg()
  }
};

namespace {

// Waits until `fd` is ready for `events` or the connection is closed; false when it is closed.
Expected<bool> wait(const Connection::Impl& c, short events, std::string_view operation) {
  for (;;) {
    pollfd fds[2] = {{c.socket, events, 0}, {c.wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return c.error(operation, system_message(errno));
    }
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

  impl->socket =
      above_standard_streams(::socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (impl->socket < 0) return impl->error("dial", system_message(errno));
  int on = 1;
  if (ipv4 && ::setsockopt(impl->socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return impl->error("dial", system_message(errno));
  }
  sockaddr_storage storage;
  auto length = static_cast<socklen_t>(net::to_sockaddr(target, storage));
  if (::connect(impl->socket, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return impl->error("dial", system_message(errno));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return impl->error("dial", system_message(errno));
  impl->wake_read = above_standard_streams(wake[0]);
  impl->wake_write = above_standard_streams(wake[1]);
  if (impl->wake_read < 0 || impl->wake_write < 0) {
    return impl->error("dial", system_message(errno));
  }
  return std::make_shared<Connection>(std::move(impl));
}

// A port-unreachable report for an earlier datagram makes the system fail the next send or
// receive on a connected socket with ECONNREFUSED; the report is consumed by that, so the call
// is simply made again.

Expected<void> Connection::send(std::span<const char> datagram) {
  Impl& c = *impl_;
  CallGuard call(c);
  if (!call.open()) return c.closed_error("send to");
  for (;;) {
    if (::send(c.socket, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      return {};
    }
    int err = errno;
    if (err == EINTR || err == ECONNREFUSED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return c.error("send to", system_message(err));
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
    ssize_t n = ::recvmsg(c.socket, &message, 0);
    if (c.is_closed()) return c.closed_error("receive from");
    if (n < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNREFUSED) continue;
      return c.error("receive from", system_message(err));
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
