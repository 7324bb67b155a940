/*
 * Wraps the system's stream socket calls so that none of them blocks and each outcome becomes a
 * Moved status. listen() makes the listener, accept() takes connections from it, and receive() and
 * send() move their bytes; `again` sends the caller back to waiting. Errors are read from errno,
 * so it must be looked at before another call can change it.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <array>

#include "io_socket.h"
#include "net_sockaddr.h"
#include "system_error.h"

namespace udprtt::io {

namespace {

// An interrupted call counts as one that would block: nothing was moved, and the caller may simply
// repeat it.
bool again(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Reads errno when `result` is negative, so it takes the result straight from the system call.
Moved moved(ssize_t result) {
  if (result >= 0) return {Moved::Status::moved, static_cast<std::size_t>(result)};
  return {again(errno) ? Moved::Status::again : Moved::Status::failed, 0};
}

}  // namespace

std::string last_error_text() {
  return system_error_text(errno);
}

Expected<Listener> listen(const net::Address& local) {
  sockaddr_storage storage;
  const int length = net::to_sockaddr(local, storage);
  // Both flags are set as the socket is made, which leaves no moment in which another thread's
  // fork and exec could pass it on.
  Socket socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fail(last_error_text());
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (local.family == net::Address::Family::ipv6) {
    ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&storage),
             static_cast<socklen_t>(length)) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    std::string text = last_error_text();
    if (errno == EACCES && local.port != 0 && local.port < 1024) {
      text += " (ports below 1024 need privileges)";
    }
    return fail(text);
  }
  // With port 0 the system picks the port, so the bound address is read back, over the one given.
  socklen_t bound_length = sizeof storage;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&storage), &bound_length);
  const std::optional<net::Address> bound =
      net::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage));
  return Listener{std::move(socket), bound ? bound->port : std::uint16_t{0}};
}

Accepted accept(const Socket& listener) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  Accepted out;
  // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is asked
  // for here.
  const int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // A connection reset before it was taken is one fewer waiting: the caller tries again.
    out.status = again(errno) ? Moved::Status::again : Moved::Status::failed;
    if (errno == ECONNABORTED) out.status = Moved::Status::ended;
    out.error = errno;
    return out;
  }
  out.status = Moved::Status::moved;
  out.socket = Socket(fd);
  out.peer = net::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
  return out;
}

Moved receive(const Socket& socket, std::span<char> into) {
  const ssize_t got = ::recv(socket.get(), into.data(), into.size(), 0);
  // Zero bytes mean that the peer closed, unless there was no room to read into: an empty `into`
  // must not look like the end.
  if (got == 0 && !into.empty()) return {Moved::Status::ended, 0};
  return moved(got);
}

Moved send(const Socket& socket, std::span<const std::string_view> parts) {
  std::array<iovec, 16> vectors;
  std::size_t count = 0;
  for (const std::string_view part : parts) {
    // Takes at most 16 non-empty parts a call; `bytes` counts only what was sent, so the caller
    // can go on from there.
    if (count == vectors.size()) break;
    if (!part.empty()) vectors[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  if (count == 0) return {};
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which ends the
  // program by default; this way it comes back as `failed`.
  return moved(::sendmsg(socket.get(), &message, MSG_NOSIGNAL));
}

void shutdown_send(const Socket& socket) {
  ::shutdown(socket.get(), SHUT_WR);
}

void limit_send_buffer(const Socket& socket, int bytes) {
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::size_t unacknowledged(const Socket& socket) {
#ifdef SIOCOUTQ
  // For TCP this counts bytes not yet sent as well as those sent and not acknowledged.
  int queued = 0;
  if (::ioctl(socket.get(), SIOCOUTQ, &queued) == 0 && queued > 0) {
    return static_cast<std::size_t>(queued);
  }
#endif
  (void)socket;
  return 0;
}

}  // namespace udprtt::io
