/// The I/O layer's base: a handle of the system owned by one object and closed on every way out,
/// and a waker that ends another thread's wait in poll() or select(). The platform lives behind
/// this face (io_descriptor_posix.cpp, io_descriptor_win32.cpp).
#pragma once

#include <cstdint>
#include <utility>

#include "error.h"

namespace udprtt::io {

#if defined(_WIN32)
using Handle = std::uintptr_t;                   // a SOCKET
inline constexpr Handle kNoHandle = ~Handle{0};  // INVALID_SOCKET
#else
using Handle = int;  // a file descriptor: a file, a folder held open, a socket, a pipe's end
inline constexpr Handle kNoHandle = -1;
#endif

/// Closes `handle` (close(), or closesocket() on Windows); kNoHandle is left alone.
void close_handle(Handle handle) noexcept;

/// A handle owned by one object: a file, a socket, a pipe's end (a socket alone on Windows).
class Descriptor {
 public:
  explicit Descriptor(Handle handle = kNoHandle) : handle_(handle) {}
  Descriptor(Descriptor&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  ~Descriptor() { reset(); }

  Handle get() const { return handle_; }
  bool valid() const { return handle_ != kNoHandle; }
  /// Hands the handle on (to a stream, or to a close whose failure counts); kNoHandle is left.
  Handle release() { return std::exchange(handle_, kNoHandle); }
  void reset() { close_handle(std::exchange(handle_, kNoHandle)); }

 private:
  Handle handle_;
};

/// `descriptor` moved off the numbers of the standard streams (0, 1, 2). One of those numbers is
/// free when the program was started with that stream closed; a socket or pipe given it would
/// take every message meant for that stream. The system's error when it cannot be moved; on
/// Windows, where sockets are not numbered so, `descriptor` as it is.
Expected<Descriptor> above_standard_streams(Descriptor descriptor);

/// Ends a wait of another thread: wake() makes handle() readable until drain(). A pipe on POSIX,
/// a loopback UDP socket connected to itself on Windows. wake() may be called from any thread.
class Waker {
 public:
  static Expected<Waker> open();

  /// Makes handle() readable; wakes that come before the next drain() are one.
  void wake() const;
  /// Takes the wakes so far, so that handle() waits again; by the thread that waits on it.
  void drain() const;
  /// What to wait on for reading, among the waiting thread's other handles.
  Handle handle() const { return read_.get(); }

 private:
  Waker(Descriptor read, Descriptor write) : read_(std::move(read)), write_(std::move(write)) {}
  Descriptor read_, write_;  // the same socket on Windows: write_ is left empty
};

}  // namespace udprtt::io
