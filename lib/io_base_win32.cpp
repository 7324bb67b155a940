#include "io_base.h"
#include "net.h"
#include "net_sockaddr.h"
#include "system_error.h"

namespace udprtt::io {

void close_handle(Handle handle) noexcept {
  if (handle != kNoHandle) ::closesocket(static_cast<SOCKET>(handle));
}

Expected<Descriptor> above_standard_streams(Descriptor descriptor) {
  return descriptor;
}

// A loopback UDP socket connected to itself, non-blocking: what it sends itself makes it
// readable. (Closing a socket under a waiting select() would race with Winsock reusing the
// handle.)
Expected<Waker> Waker::open() {
  if (auto started = net::start(); !started) return std::unexpected(started.error());
  Descriptor socket(
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket.valid()) return fail(system_error_text(::WSAGetLastError()));
  const SOCKET s = static_cast<SOCKET>(socket.get());
  u_long on = 1;
  sockaddr_in self = {};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  if (::ioctlsocket(s, FIONBIO, &on) != 0 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    return fail(system_error_text(::WSAGetLastError()));
  }
  return Waker(std::move(socket), Descriptor());
}

void Waker::wake() const {
  ::send(static_cast<SOCKET>(read_.get()), "x", 1, 0);
}

void Waker::drain() const {
  char bytes[64];
  while (::recv(static_cast<SOCKET>(read_.get()), bytes, sizeof bytes, 0) > 0) {
  }
}

}  // namespace udprtt::io
