#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "follow.h"

namespace udprtt::report {

// A file open here cannot be renamed or removed by others (it is not opened for sharing
// deletion), so a log is rotated by copying and truncating it, which the size tells.
std::optional<FileIdentity> identity_of(std::FILE*) {
  return std::nullopt;
}

std::optional<FileIdentity> identity_of(const std::string&) {
  return std::nullopt;
}

std::optional<std::uint64_t> size_of(std::FILE* file) {
  struct _stat64 info {};
  if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFREG) == 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

Expected<std::size_t> read_some(std::FILE* file, char* buffer, std::size_t size) {
  const int n =
      _read(_fileno(file), buffer, static_cast<unsigned>(size > INT_MAX ? INT_MAX : size));
  if (n < 0) return fail(std::strerror(errno));
  return static_cast<std::size_t>(n);
}

Expected<void> rewind_file(std::FILE* file) {
  if (_lseeki64(_fileno(file), 0, SEEK_SET) < 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace udprtt::report
