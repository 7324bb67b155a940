#include <algorithm>
#include <climits>
#include <optional>

#include "io_base.h"
#include "net_sockaddr.h"
#include "system_error.h"
#include "udp.h"
#include "udp_internal.h"

namespace udprtt::udp {

struct Connection::Impl : ClosableHandles {
  SOCKET socket = INVALID_SOCKET;
  // close() wakes it, so that a waiting select() returns. (Closing the socket under a waiting call
  // would race with Winsock reusing the handle.)
  std::optional<io::Waker> waker;

  using ClosableHandles::ClosableHandles;
  ~Impl() override { release(); }

  void release() override {
    if (socket != INVALID_SOCKET) ::closesocket(socket);
    socket = INVALID_SOCKET;
    waker.reset();
  }

  void wake() override {
    if (waker) waker->wake();
  }
};

namespace {

enum class Ready { read, write };

// Waits until the socket is ready or the connection is closed; false when it is closed.
//
// The wait is made in slices, each a fresh select(): under Wine, a wait that is under way when a
// port-unreachable report comes in may never see a later datagram, while a new one does. On
// Windows a slice that ends unready costs one call, and nothing else. Each slice also looks at the
// closed mark itself, since the wake-up byte travels over loopback, which a firewall rule may
// block: close() then still ends the wait.
Expected<bool> wait(Connection::Impl& c, Ready ready, std::string_view operation) {
  for (;;) {
    if (c.is_closed()) return false;
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    const SOCKET wake = static_cast<SOCKET>(c.waker->handle());
    FD_SET(wake, &readable);
    FD_SET(c.socket, ready == Ready::read ? &readable : &writable);
    timeval slice = {0, 100'000};
    // The first argument is ignored by Winsock; the sets name the sockets.
    int count = ::select(0, &readable, &writable, nullptr, &slice);
    if (count == SOCKET_ERROR) return c.error(operation, system_error_text(::WSAGetLastError()));
    if (count > 0) return !FD_ISSET(wake, &readable);
  }
}

// A report from the network for an earlier datagram, as Winsock fails the next call with it:
// port unreachable (WSAECONNRESET, where SIO_UDP_CONNRESET could not be switched off) and time to
// live exceeded (WSAENETRESET, SIO_UDP_NETRESET). Never an error of ours.
bool is_report(int err) {
  return err == WSAECONNRESET || err == WSAECONNREFUSED || err == WSAENETRESET;
}

// On a receive, a network or host that cannot be reached (unreachable or administratively
// prohibited, by a router or the server) is the network's word too: a receive asks the local
// routing nothing. On a send Winsock gives the same codes for its own routing's refusals and
// tells no origin, so there they stay errors.
bool is_receive_report(int err) {
  return is_report(err) || err == WSAENETUNREACH || err == WSAEHOSTUNREACH;
}

Expected<SOCKET> open_socket(int family) {
  SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(system_error_text(::WSAGetLastError()));
  // Non-blocking, so that every wait happens in select(), where close() can end it.
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return fail(system_error_text(err));
  }
  return s;
}

// Switches off the reports of earlier datagrams on a connected socket (see is_report).
void ignore_reports(SOCKET s) {
  for (DWORD control : {DWORD{SIO_UDP_CONNRESET}, DWORD{SIO_UDP_NETRESET}}) {
    BOOL report = FALSE;
    DWORD returned = 0;
    // Where the system lacks a control, the receive and send loops still skip the reports.
    ::WSAIoctl(s, control, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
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
  if (auto started = net::start(); !started) return impl->error("dial", started.error().text);
  bool ipv4 = target.family == Address::Family::ipv4;

  auto s = open_socket(ipv4 ? AF_INET : AF_INET6);
  if (!s) return impl->error("dial", s.error().text);
  impl->socket = *s;
  BOOL on = TRUE;
  if (ipv4 && ::setsockopt(impl->socket, SOL_SOCKET, SO_BROADCAST,
                           reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return impl->error("dial", system_error_text(::WSAGetLastError()));
  }
  sockaddr_storage storage;
  int length = net::to_sockaddr(target, storage);
  if (::connect(impl->socket, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return impl->error("dial", system_error_text(::WSAGetLastError()));
  }
  ignore_reports(impl->socket);

  auto waker = io::Waker::open();
  if (!waker) return impl->error("dial", waker.error().text);
  impl->waker = std::move(*waker);
  return std::make_shared<Connection>(std::move(impl));
}

Expected<void> Connection::send(std::span<const char> datagram) {
  Impl& c = *impl_;
  CallGuard call(c);
  if (!call.open()) return c.closed_error("send to");
  if (datagram.size() > INT_MAX) return c.error("send to", system_error_text(WSAEMSGSIZE));
  for (;;) {
    if (::send(c.socket, datagram.data(), static_cast<int>(datagram.size()), 0) != SOCKET_ERROR) {
      return {};
    }
    int err = ::WSAGetLastError();
    if (is_report(err)) continue;  // the report is consumed by the failed call
    if (err != WSAEWOULDBLOCK) return c.error("send to", system_error_text(err));
    auto ready = wait(c, Ready::write, "send to");
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return c.closed_error("send to");
  }
}

Expected<std::size_t> Connection::receive(std::span<char> buffer) {
  Impl& c = *impl_;
  CallGuard call(c);
  if (!call.open()) return c.closed_error("receive from");
  for (;;) {
    auto ready = wait(c, Ready::read, "receive from");
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return c.closed_error("receive from");
    int n = ::recv(c.socket, buffer.data(),
                   static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)), 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK || is_receive_report(err)) continue;
    // Winsock drops the rest of a datagram longer than the buffer and says so.
    if (err == WSAEMSGSIZE) {
      return c.error("receive from",
                     "message too long for the " + std::to_string(buffer.size()) + "-byte buffer");
    }
    return c.error("receive from", system_error_text(err));
  }
}

void Connection::close() {
  if (impl_) impl_->close();
}

}  // namespace udprtt::udp
