// The echo server's sockets on Linux: for each address, one socket per worker on the same port
// (SO_REUSEPORT spreads the sources over them), with batched recvmmsg/sendmmsg. A worker blocks
// in recvmmsg, which returns whatever has arrived as soon as one datagram is there; a receive
// timeout lets it notice the stop flag. The interrupt is taken by sigwait() alone.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "clock.h"
#include "net_sockaddr.h"
#include "sockets.h"
#include "system_error.h"

namespace udprtt::echo {

namespace {

sigset_t interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int fd_of(const Socket& socket) {
  return static_cast<int>(socket.handle());
}

// A UDP socket bound to `local`. In a group (SO_REUSEPORT) every member shares the port; alone,
// the bind fails when anyone holds the port.
std::expected<Socket, BindFailure> bind_socket(const net::Address& local, bool group) {
  auto failure = [] {
    int code = errno;
    return std::unexpected(
        BindFailure{system_error_text(code), code == EAFNOSUPPORT || code == EADDRNOTAVAIL});
  };
  sockaddr_storage addr;
  auto size = static_cast<socklen_t>(net::to_sockaddr(local, addr));
  int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return failure();
  Socket socket{io::Descriptor(fd)};
  int on = 1;
  if (addr.ss_family == AF_INET6) {
    // "[::]" next to "0.0.0.0" on the same port, each for its own family.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (group) {
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return failure();
    int buffer = 1 << 20;  // room for a burst; the kernel caps it at its own limit
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    timeval timeout{0, std::chrono::microseconds(kStopCheck).count()};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0) return failure();
  return socket;
}

}  // namespace

Expected<void> prepare_platform() {
  // Held back from every thread started from here on, so that sigwait() alone takes them.
  sigset_t set = interrupts();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return {};
}

void wait_for_interrupt() {
  sigset_t set = interrupts();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
}

std::uint16_t Socket::port() const {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(fd_of(*this), reinterpret_cast<sockaddr*>(&bound), &size);
  auto addr = net::from_sockaddr(reinterpret_cast<const sockaddr*>(&bound));
  return addr ? addr->port : 0;
}

std::expected<Socket, BindFailure> bind_alone(const net::Address& local) {
  // Alone first: the group would quietly share the port with another instance of ours.
  return bind_socket(local, false);
}

Expected<std::vector<Socket>> bind_workers(const net::Address& local, Socket alone, int workers) {
  alone = Socket();  // the port is free again, for the group alone
  std::vector<Socket> sockets;
  for (int w = 0; w < workers; ++w) {
    auto socket = bind_socket(local, true);
    if (!socket) return fail(std::move(socket.error().text));
    sockets.push_back(std::move(*socket));
  }
  return sockets;
}

// The buffers are left uninitialised: only the pages that datagrams fill are ever touched.
struct Exchange::Batch {
  explicit Batch(const Socket& socket)
      : fd(fd_of(socket)), buffers(new char[kBatch * kMaxDatagram]) {
    for (int i = 0; i < kBatch; ++i) {
      iov_in[i] = {buffers.get() + i * kMaxDatagram, kMaxDatagram};
      in[i].msg_hdr = {};
      in[i].msg_hdr.msg_name = &names[i];
      in[i].msg_hdr.msg_iov = &iov_in[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
  }

  int fd;
  int filled = kBatch;  // headers of `in` the last receive wrote to, whose name lengths it changed
  std::unique_ptr<char[]> buffers;
  mmsghdr in[kBatch];
  iovec iov_in[kBatch];
  sockaddr_storage names[kBatch];
  Received taken[kBatch];  // the datagrams answered, each from in[origin[t]]
  int origin[kBatch];
  mmsghdr out[2 * kBatch];
  iovec iov_out[2 * kBatch];
};

Exchange::Exchange(const Socket& socket) : batch_(std::make_unique<Batch>(socket)) {}
Exchange::~Exchange() = default;

void Exchange::pass(std::optional<std::chrono::nanoseconds> wait, Reception& reception,
                    Counters& counters) {
  Batch& b = *batch_;
  int flags = MSG_WAITFORONE;
  if (wait) {
    // Replies are held back: sleep no longer than until the first falls due.
    timespec timeout{0, static_cast<long>(wait->count())};
    pollfd fd{b.fd, POLLIN, 0};
    ::ppoll(&fd, 1, &timeout, nullptr);
    flags = MSG_DONTWAIT;
  }
  for (int i = 0; i < b.filled; ++i) b.in[i].msg_hdr.msg_namelen = sizeof b.names[i];
  int received = ::recvmmsg(b.fd, b.in, kBatch, flags, nullptr);
  b.filled = std::max(received, 0);
  if (received <= 0) return;  // timeout, interrupt, or an error report of an earlier send
  std::size_t taken = 0;
  for (int i = 0; i < received; ++i) {
    if (b.in[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // cannot be: the buffer fits any
    Received& datagram = b.taken[taken];
    datagram.datagram = {static_cast<const char*>(b.iov_in[i].iov_base), b.in[i].msg_len};
    // Another family cannot come to these sockets; were it to, the policy refuses it.
    datagram.peer =
        net::from_sockaddr(reinterpret_cast<const sockaddr*>(&b.names[i])).value_or(net::Address{});
    datagram.copies = 0;
    b.origin[taken++] = i;
  }
  reception.answer(std::span(b.taken, taken), steady_now());
  unsigned replies = 0;
  for (std::size_t t = 0; t < taken; ++t) {
    int i = b.origin[t];
    for (int c = 0; c < b.taken[t].copies; ++c) {
      b.iov_out[replies] = {b.iov_in[i].iov_base, b.in[i].msg_len};
      b.out[replies].msg_hdr = {};
      b.out[replies].msg_hdr.msg_name = &b.names[i];
      b.out[replies].msg_hdr.msg_namelen = b.in[i].msg_hdr.msg_namelen;
      b.out[replies].msg_hdr.msg_iov = &b.iov_out[replies];
      b.out[replies].msg_hdr.msg_iovlen = 1;
      ++replies;
    }
  }
  unsigned next = 0;
  while (next < replies) {
    int sent = ::sendmmsg(b.fd, b.out + next, replies - next, 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      counters.send_failed();  // this one cannot go; the rest may
      ++next;
      continue;
    }
    for (int i = 0; i < sent; ++i) counters.sent(b.out[next + i].msg_len);
    next += static_cast<unsigned>(sent);
  }
}

void Exchange::send(std::span<const char> datagram, const net::Address& peer, Counters& counters) {
  sockaddr_storage addr;
  auto size = static_cast<socklen_t>(net::to_sockaddr(peer, addr));
  ssize_t sent = ::sendto(batch_->fd, datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const sockaddr*>(&addr), size);
  if (sent < 0) {
    counters.send_failed();
  } else {
    counters.sent(datagram.size());
  }
}

}  // namespace udprtt::echo
