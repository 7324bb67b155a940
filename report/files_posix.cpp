/*
 * Tells files apart by the device and inode numbers the system reports, so a stream and a name
 * that lead to one file give equal ids, and moves a finished file over another name.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files.h"

namespace udprtt::report {

namespace {
FileId id_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}
}  // namespace

std::optional<FileId> file_id(std::FILE* file) {
  struct stat status {};
  // A terminal or pipe has an inode too, so these are ruled out by type and give no id.
  if (::fstat(::fileno(file), &status) != 0 || S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode))
    return std::nullopt;
  return id_of(status);
}

std::optional<FileId> file_id(const std::string& name) {
  struct stat status {};
  if (::stat(name.c_str(), &status) != 0) return std::nullopt;
  return id_of(status);
}

bool standard_input_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

Expected<void> replace_file(const std::string& temporary, const std::string& name) {
  if (std::rename(temporary.c_str(), name.c_str()) != 0) {
    return fail("cannot replace " + name + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace udprtt::report
