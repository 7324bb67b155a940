/// The stream sockets our servers hold (the metrics endpoint's listener and connections), owned as
/// every handle is (io::Descriptor) and never blocking. One face; io_socket_linux.cpp and
/// io_socket_win32.cpp are its two sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "error.h"
#include "io_base.h"
#include "net.h"

namespace udprtt::io {

using Socket = Descriptor;

/// A listening TCP socket on `local` (an IPv6 one takes IPv6 alone), which a restarted program
/// can take back while its old connections linger; the port bound comes with it.
struct Listener {
  Socket socket;
  std::uint16_t port = 0;
};
Expected<Listener> listen(const net::Address& local);

/// What a call that moves bytes did: `bytes` moved, or why none were.
struct Moved {
  enum class Status { moved, again, ended, failed };  // ended: the peer closed (receive only)
  Status status = Status::moved;
  std::size_t bytes = 0;
};

/// A connection waiting on `listener`, made non-blocking; `again` when none waits, `failed`
/// (with the system's code in `error`) when it cannot be taken, as when out of descriptors.
struct Accepted {
  Moved::Status status = Moved::Status::again;
  Socket socket;
  std::optional<net::Address> peer;
  int error = 0;
};
Accepted accept(const Socket& listener);

Moved receive(const Socket& socket, std::span<char> into);
/// As much of `parts`, in order, as the socket takes now, in one call.
Moved send(const Socket& socket, std::span<const std::string_view> parts);
/// Tells the peer that nothing more is sent; what it sends is still read.
void shutdown_send(const Socket& socket);
/// Bounds what the system holds for the socket's unsent and unacknowledged bytes.
void limit_send_buffer(const Socket& socket, int bytes);
/// Bytes handed to the socket that the peer has not acknowledged yet; 0 where the system does
/// not tell.
std::size_t unacknowledged(const Socket& socket);

/// The system's text for the last failed socket call.
std::string last_error_text();

}  // namespace udprtt::io
