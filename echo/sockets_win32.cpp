// The echo server's sockets on Windows: one socket for each address, shared by its worker
// threads, each of which waits in select() and answers with recvfrom/sendto. The wait is bounded
// so that a worker notices the stop flag; a console control handler (Ctrl-C, Ctrl-Break, closing
// the console) ends the wait for the interrupt.
#include "clock.h"
#include "net_sockaddr.h"
#include "sockets.h"
#include "system_error.h"

namespace udprtt::echo {

namespace {

// Set by the console control handler; wait_for_interrupt() waits on it.
HANDLE interrupt_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  SetEvent(interrupt_event);
  return TRUE;
}

SOCKET socket_of(const Socket& socket) {
  return static_cast<SOCKET>(socket.handle());
}

}  // namespace

Expected<void> prepare_platform() {
  if (!net::start()) return fail("cannot start Winsock");
  // From here a Ctrl-C is kept in the event until wait_for_interrupt() waits for it.
  interrupt_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  return {};
}

void wait_for_interrupt() {
  WaitForSingleObject(interrupt_event, INFINITE);
}

std::uint16_t Socket::port() const {
  sockaddr_storage bound{};
  int size = sizeof bound;
  getsockname(socket_of(*this), reinterpret_cast<sockaddr*>(&bound), &size);
  auto addr = net::from_sockaddr(reinterpret_cast<const sockaddr*>(&bound));
  return addr ? addr->port : 0;
}

// A non-blocking UDP socket that nobody else may bind to as well.
std::expected<Socket, BindFailure> bind_alone(const net::Address& local) {
  auto failure = [] {
    int code = WSAGetLastError();
    return std::unexpected(
        BindFailure{system_error_text(code), code == WSAEAFNOSUPPORT || code == WSAEADDRNOTAVAIL});
  };
  sockaddr_storage addr;
  int size = net::to_sockaddr(local, addr);
  SOCKET s = socket(addr.ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return failure();
  Socket socket{io::Descriptor(static_cast<io::Handle>(s))};
  BOOL on = TRUE;
  if (addr.ss_family == AF_INET6) {
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  }
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  int buffer = 1 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
  // A port-unreachable report from an earlier reply must not fail the next receive.
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), size) != 0) return failure();
  return socket;
}

Expected<std::vector<Socket>> bind_workers(const net::Address&, Socket alone, int) {
  std::vector<Socket> sockets;
  sockets.push_back(std::move(alone));
  return sockets;
}

struct Exchange::Batch {
  explicit Batch(const Socket& socket) : s(socket_of(socket)), buffer(new char[kMaxDatagram]) {}

  void send(std::span<const char> datagram, const sockaddr* peer, int size, Counters& counters) {
    int sent = sendto(s, datagram.data(), static_cast<int>(datagram.size()), 0, peer, size);
    if (sent < 0) {
      counters.send_failed();
    } else {
      counters.sent(datagram.size());
    }
  }

  SOCKET s;
  std::unique_ptr<char[]> buffer;
};

Exchange::Exchange(const Socket& socket) : batch_(std::make_unique<Batch>(socket)) {}
Exchange::~Exchange() = default;

// What has arrived, up to a batch, until the socket is empty (another worker may have taken it
// first).
void Exchange::pass(std::optional<std::chrono::nanoseconds> wait, Reception& reception,
                    Counters& counters) {
  Batch& b = *batch_;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(b.s, &readable);
  timeval timeout{0, static_cast<long>(wait.value_or(kStopCheck).count() / 1000)};
  if (select(0, &readable, nullptr, nullptr, &timeout) <= 0) return;
  for (int i = 0; i < kBatch; ++i) {
    sockaddr_storage from;
    int size = sizeof from;
    int length = recvfrom(b.s, b.buffer.get(), static_cast<int>(kMaxDatagram), 0,
                          reinterpret_cast<sockaddr*>(&from), &size);
    if (length < 0) {
      int code = WSAGetLastError();
      if (code == WSAEWOULDBLOCK || code == WSAEINTR) return;
      continue;  // a report of an earlier send, or a datagram cut short: go on
    }
    // Another family cannot come to these sockets; were it to, the policy refuses it.
    Received datagram{
        {b.buffer.get(), static_cast<std::size_t>(length)},
        net::from_sockaddr(reinterpret_cast<const sockaddr*>(&from)).value_or(net::Address{})};
    reception.answer(std::span(&datagram, 1), steady_now());
    for (int c = 0; c < datagram.copies; ++c) {
      b.send(datagram.datagram, reinterpret_cast<const sockaddr*>(&from), size, counters);
    }
  }
}

void Exchange::send(std::span<const char> datagram, const net::Address& peer, Counters& counters) {
  sockaddr_storage addr;
  int size = net::to_sockaddr(peer, addr);
  batch_->send(datagram, reinterpret_cast<const sockaddr*>(&addr), size, counters);
}

}  // namespace udprtt::echo
