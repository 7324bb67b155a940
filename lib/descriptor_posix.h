/// Descriptor: a POSIX file descriptor owned by one object and closed on every way out (a file,
/// a folder held open, a socket, a pipe's end). For the *_posix.cpp files of every program.
#pragma once

#include <unistd.h>

#include <utility>

namespace udprtt {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  /// Hands the descriptor on (to a stream, or to a close whose failure counts); -1 is left.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace udprtt
