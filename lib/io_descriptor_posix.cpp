/*
 * Keeps descriptors clear of the standard streams and builds the waker from a non-blocking,
 * close-on-exec pipe: wake() writes a byte at one end, and the other stays readable until drain()
 * has emptied it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "io_descriptor.h"
#include "system_error.h"

namespace udprtt::io {

void close_handle(Handle handle) noexcept {
  if (handle != kNoHandle) ::close(handle);
}

Expected<Descriptor> above_standard_streams(Descriptor descriptor) {
  if (descriptor.get() > STDERR_FILENO) return descriptor;
  // Gives the lowest free number from 3 up; the old one closes with `descriptor` on return.
  const int moved = ::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return fail(system_error_text(errno));
  return Descriptor(moved);
}

Expected<Waker> Waker::open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return fail(system_error_text(errno));
  // Both ends are owned before either result is checked, so a failure of one still closes the
  // other.
  auto read = above_standard_streams(Descriptor(ends[0]));
  auto write = above_standard_streams(Descriptor(ends[1]));
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Waker(std::move(*read), std::move(*write));
}

void Waker::wake() const {
  const char byte = 0;
  // A full pipe is readable already: the wake is not lost.
  while (::write(write_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

void Waker::drain() const {
  char bytes[64];
  for (;;) {
    const ssize_t n = ::read(read_.get(), bytes, sizeof bytes);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

}  // namespace udprtt::io
