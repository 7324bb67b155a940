/*
 * Does the same socket work through Winsock, where errors come from WSAGetLastError() and not
 * errno. A listener is bound and made non-blocking before it is handed out, and each accepted
 * connection is made non-blocking in a call of its own. The outcomes map to the Moved statuses, so
 * callers need not know the platform; `again` means to wait and repeat.
 */
#include <array>

#include "io_socket.h"
#include "net_sockaddr.h"
#include "system_error.h"

namespace udprtt::io {

namespace {

SOCKET native(const Socket& socket) {
  return static_cast<SOCKET>(socket.get());
}

// Must follow the failed call directly, since another Winsock call could replace the error it
// reads.
Moved moved(int result) {
  if (result != SOCKET_ERROR) return {Moved::Status::moved, static_cast<std::size_t>(result)};
  const int error = ::WSAGetLastError();
  return {
      error == WSAEWOULDBLOCK || error == WSAEINTR ? Moved::Status::again : Moved::Status::failed,
      0};
}

}  // namespace

std::string last_error_text() {
  return system_error_text(::WSAGetLastError());
}

Expected<Listener> listen(const net::Address& local) {
  // Comes before the first socket call; its error is handed on and no socket is made.
  if (auto started = net::start(); !started) return std::unexpected(started.error());
  sockaddr_storage storage;
  const int length = net::to_sockaddr(local, storage);
  // The flag keeps child processes from inheriting the socket, which would hold the port after
  // this program has closed it.
  Socket socket(::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket.valid()) return fail(last_error_text());
  // Windows lets another socket take a port in use with SO_REUSEADDR; this keeps it ours alone,
  // while a restarted program still binds past its old connections' TIME_WAIT.
  const BOOL on = TRUE;
  ::setsockopt(native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
  if (local.family == net::Address::Family::ipv6) {
    const DWORD only = 1;
    ::setsockopt(native(socket), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
                 sizeof only);
  }
  u_long non_blocking = 1;
  // The chain stops at the first call that fails, so the error text is that call's; `socket`
  // closes on the way out.
  if (::ioctlsocket(native(socket), FIONBIO, &non_blocking) != 0 ||
      ::bind(native(socket), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(native(socket), SOMAXCONN) != 0) {
    return fail(last_error_text());
  }
  // Reads the address back, since binding to port 0 leaves the choice of port to the system.
  int bound_length = sizeof storage;
  ::getsockname(native(socket), reinterpret_cast<sockaddr*>(&storage), &bound_length);
  const std::optional<net::Address> bound =
      net::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage));
  return Listener{std::move(socket), bound ? bound->port : std::uint16_t{0}};
}

Accepted accept(const Socket& listener) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  Accepted out;
  const SOCKET taken = ::accept(native(listener), reinterpret_cast<sockaddr*>(&peer), &length);
  if (taken == INVALID_SOCKET) {
    // Saved once, and the status is chosen from the saved code. A connection reset while it waited
    // gives `ended`, which concerns that connection alone and not the listener.
    out.error = ::WSAGetLastError();
    out.status = out.error == WSAEWOULDBLOCK || out.error == WSAEINTR ? Moved::Status::again
                 : out.error == WSAECONNRESET                         ? Moved::Status::ended
                                                                      : Moved::Status::failed;
    return out;
  }
  // Owned before the next call can fail, so that reset() closes it on that path.
  out.socket = Socket(static_cast<Handle>(taken));
  u_long non_blocking = 1;
  if (::ioctlsocket(taken, FIONBIO, &non_blocking) != 0) {
    out.status = Moved::Status::ended;  // closed: a socket that would block the loop is no use
    out.socket.reset();
    return out;
  }
  out.status = Moved::Status::moved;
  out.peer = net::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
  return out;
}

Moved receive(const Socket& socket, std::span<char> into) {
  const int got = ::recv(native(socket), into.data(), static_cast<int>(into.size()), 0);
  // A result of 0 is the peer's end only if there was room for bytes; with an empty `into` it is
  // passed on as 0 bytes moved.
  if (got == 0 && !into.empty()) return {Moved::Status::ended, 0};
  return moved(got);
}

Moved send(const Socket& socket, std::span<const std::string_view> parts) {
  std::array<WSABUF, 16> buffers;
  DWORD count = 0;
  for (const std::string_view part : parts) {
    // A call takes at most 16 non-empty parts; those left over are not in `bytes`, and the caller
    // sends them later.
    if (count == buffers.size()) break;
    if (!part.empty()) {
      // WSABUF holds the length first and the pointer second, the reverse of iovec.
      buffers[count++] = {static_cast<ULONG>(part.size()), const_cast<char*>(part.data())};
    }
  }
  if (count == 0) return {};
  DWORD sent = 0;
  // WSASend() returns only success or SOCKET_ERROR and puts the count in `sent`, so moved() serves
  // the failure alone.
  if (::WSASend(native(socket), buffers.data(), count, &sent, 0, nullptr, nullptr) != 0) {
    return moved(SOCKET_ERROR);
  }
  return {Moved::Status::moved, sent};
}

void shutdown_send(const Socket& socket) {
  ::shutdown(native(socket), SD_SEND);
}

void limit_send_buffer(const Socket& socket, int bytes) {
  ::setsockopt(native(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
               sizeof bytes);
}

// The system is not asked, so 0 here does not show that the peer has received everything.
std::size_t unacknowledged(const Socket&) {
  return 0;
}

}  // namespace udprtt::io
