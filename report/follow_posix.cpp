/*
 * Identifies, measures and reads files through the descriptor beneath a stdio stream. read_some
 * and rewind_file both move the descriptor's offset and bypass the stream's buffer, so they must
 * not be mixed with fread.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "follow.h"

namespace udprtt::report {

namespace {
std::optional<FileIdentity> identity(const struct stat& info) {
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}
}  // namespace

std::optional<FileIdentity> identity_of(std::FILE* file) {
  struct stat info {};
  if (::fstat(::fileno(file), &info) != 0) return std::nullopt;
  return identity(info);
}

std::optional<FileIdentity> identity_of(const std::string& name) {
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) return std::nullopt;
  return identity(info);
}

std::optional<std::uint64_t> size_of(std::FILE* file) {
  struct stat info {};
  if (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

Expected<std::size_t> read_some(std::FILE* file, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(::fileno(file), buffer, size);
    // Zero means the end of the file as it stands now; a later call can return bytes appended
    // since.
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that interrupts the read before any data arrives is no failure, so the read is
    // tried again.
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

Expected<void> rewind_file(std::FILE* file) {
  if (::lseek(::fileno(file), 0, SEEK_SET) < 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace udprtt::report
