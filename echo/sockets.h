/// Sockets: the echo server's side of the platform, under server.cpp: binding a listen address,
/// one worker's pass of receiving and sending, and the wait for the user's interrupt. Linux
/// (sockets_linux.cpp) gives each worker a socket of its own on the port (SO_REUSEPORT) and
/// batches with recvmmsg/sendmmsg; Windows (sockets_win32.cpp) has one socket for each address,
/// shared by its workers, with select() and recvfrom/sendto.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "counters.h"
#include "error.h"
#include "io_base.h"
#include "net.h"

namespace udprtt::echo {

constexpr std::size_t kMaxDatagram = 65536;  // more than any UDP payload over IPv4 or IPv6
constexpr int kBatch = 64;  // datagrams taken in one pass, so that a flood lets the rest run
constexpr auto kStopCheck = std::chrono::milliseconds(100);  // how soon a worker sees the stop flag

/// Readies the platform before the server's first socket or thread: starts the system's sockets
/// and holds the user's interrupt (SIGINT, SIGTERM; on Windows a console control event) back
/// until wait_for_interrupt() takes it.
Expected<void> prepare_platform();

/// Returns once the user's interrupt has come, or at once when it came before.
void wait_for_interrupt();

/// A bound UDP socket of the server; closed when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(io::Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

  /// The system's descriptor (a SOCKET on Windows).
  io::Handle handle() const { return descriptor_.get(); }

  /// The port the system bound it to.
  std::uint16_t port() const;

 private:
  io::Descriptor descriptor_;
};

/// Why an address could not be bound; `missing` when only because this machine lacks its family
/// or the address itself, so that it may be passed over.
struct BindFailure {
  std::string text;
  bool missing = false;
};

/// A socket bound to `local` that nobody else may bind to as well, nor another instance of ours.
std::expected<Socket, BindFailure> bind_alone(const net::Address& local);

/// The sockets that `workers` workers serve `local` with, given the socket bound alone there
/// (and `local` with its port): one each on Linux, which lets `alone` go and binds them as a
/// group on the port; on Windows, `alone` for all. Worker w takes socket w modulo their number.
Expected<std::vector<Socket>> bind_workers(const net::Address& local, Socket alone, int workers);

/// A datagram a pass has taken, and how many copies of it go back at once (0 until answered).
struct Received {
  std::span<const char> datagram;
  net::Address peer;
  int copies = 0;
};

/// What becomes of the datagrams a pass takes, received at `now` (clock.h): answer() sets the
/// copies of each that go back at once (any held back for later are the taker's to send).
class Reception {
 public:
  virtual void answer(std::span<Received> batch, std::int64_t now) = 0;

 protected:
  ~Reception() = default;
};

/// One worker's receiving and sending on its socket, with its buffers for a batch.
class Exchange {
 public:
  explicit Exchange(const Socket& socket);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  /// Waits at most `wait` for datagrams (nothing: until one comes, or kStopCheck), takes what
  /// has arrived, up to kBatch, and sends back the copies that `reception` asks for at once.
  void pass(std::optional<std::chrono::nanoseconds> wait, Reception& reception, Counters& counters);

  /// Sends one datagram to `peer` now (a reply held back).
  void send(std::span<const char> datagram, const net::Address& peer, Counters& counters);

 private:
  struct Batch;
  std::unique_ptr<Batch> batch_;
};

}  // namespace udprtt::echo
