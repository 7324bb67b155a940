/// What the platform sides of udp.h share: the client's reading of an address text, and the
/// closing of a connection while another thread is inside a call on it.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "udp.h"

namespace udprtt::udp {

/// The port that `port` names: a decimal number with an optional sign (0..65535), empty for 0,
/// or a UDP service name known to the system or to our own small table.
Expected<std::uint16_t> parse_port(std::string_view port);

/// The address to use among those a host name gave: the first IPv4 one, or the first one that is
/// not IPv4 when the address text held "["; the first of all when there is none of that kind.
Address choose(std::span<const Address> addresses, bool bracketed);

/// The address a connection is opened to: an unspecified one means 127.0.0.1, same port.
Address dial_target(const Address& addr);

/// The part of each side's Connection::Impl that makes close() safe while a call is under way on
/// another thread: close() only marks the connection closed and wakes the waiting call; the last
/// call out releases the system's handles, so that no call ever uses a handle that the system has
/// meanwhile handed out again.
class ClosableHandles {
 public:
  explicit ClosableHandles(std::string remote) : remote_(std::move(remote)) {}
  virtual ~ClosableHandles() = default;
  ClosableHandles(const ClosableHandles&) = delete;
  ClosableHandles& operator=(const ClosableHandles&) = delete;

  /// Marks the connection closed, wakes a waiting call and, when no call is under way, releases
  /// the handles. Safe to call twice.
  void close();

  /// Whether close() has been called.
  bool is_closed();

  /// "<operation> <server address>: <why>", the form of every error of a connection.
  std::unexpected<Error> error(std::string_view operation, std::string_view why) const;
  std::unexpected<Error> closed_error(std::string_view operation) const {
    return error(operation, "use of closed network connection");
  }

 protected:
  /// Closes the system's handles; called once, with no call under way (or from the destructor).
  virtual void release() = 0;
  /// Makes a waiting call return; called under the lock, at most once.
  virtual void wake() = 0;

 private:
  friend class CallGuard;
  std::string remote_;
  std::mutex mutex_;
  bool closed_ = false;
  int users_ = 0;  // calls under way, which keep the handles open
};

/// One call's hold on the handles, for the length of the call: while any is held, close() leaves
/// the handles open for the last one out to release.
class CallGuard {
 public:
  explicit CallGuard(ClosableHandles& handles);
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  /// False when the connection was closed before the call began.
  bool open() const { return open_; }

 private:
  ClosableHandles& handles_;
  bool open_;
};

}  // namespace udprtt::udp
