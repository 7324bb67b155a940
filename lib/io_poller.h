/// Poller: waits for any of a set of sockets to be ready, for a deadline, or for wake() from
/// another thread (its io::Waker), whichever comes first. poll() on POSIX (io_poller_posix.cpp),
/// WSAPoll() on Windows (io_poller_win32.cpp). The set is given afresh before each wait: a server
/// of a few hundred connections rebuilds it for less than a wait costs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "error.h"
#include "io_base.h"
#include "io_socket.h"

namespace udprtt::io {

class Poller {
 public:
  /// What a socket is watched for, and what it was found to be.
  enum Events : unsigned {
    none = 0,
    readable = 1,  // bytes, a connection to accept, or the peer's end
    writable = 2,
    broken = 4,  // an error or a hang-up: reported whatever was asked
  };
  using Clock = std::chrono::steady_clock;

  static Expected<Poller> open();

  /// The sockets of the next wait(), each with what it is watched for; its place in the
  /// order is how ready() names it.
  void clear() { watched_.clear(); }
  void watch(const Socket& socket, unsigned events) { watched_.push_back({socket.get(), events}); }

  /// Waits until a watched socket is ready, `until` passes (Clock::time_point::max(): no
  /// deadline) or wake() is called; true when woken.
  bool wait(Clock::time_point until);
  /// What the socket watched `index`-th was found to be in the last wait().
  unsigned ready(std::size_t index) const { return index < found_.size() ? found_[index] : 0; }

  /// Ends a wait() now or the next one; any thread may call it.
  void wake() const { waker_.wake(); }

 private:
  explicit Poller(Waker waker) : waker_(std::move(waker)) {}

  struct Watched {
    Handle handle;
    unsigned events;
  };
  Waker waker_;
  std::vector<Watched> watched_;
  std::vector<unsigned> found_;
};

/// Starts a thread of a server's: on POSIX it takes no signals, which the program's main thread
/// deals with. Throws std::system_error as std::thread does.
std::thread start_thread(std::function<void()> run);

/// The milliseconds from `now` to `until` for a system's poll, -1 for no deadline.
inline int poll_timeout(Poller::Clock::time_point now, Poller::Clock::time_point until) {
  if (until == Poller::Clock::time_point::max()) return -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(until - now, Poller::Clock::duration{}));
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 1 << 30));
}

}  // namespace udprtt::io
