#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "descriptor_posix.h"
#include "escape.h"
#include "file.h"
#include "system_error.h"

namespace udprtt::report {

const std::string_view kPathSeparators = "/";

namespace {

std::string system_text() {
  return system_error_text(errno);
}

FileIdentity identity(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

FileKind kind(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISLNK(mode)) return FileKind::link;
  if (S_ISDIR(mode)) return FileKind::folder;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::device;
  if (S_ISFIFO(mode)) return FileKind::pipe;
  if (S_ISSOCK(mode)) return FileKind::socket;
  return FileKind::other;
}

// The folder part of a name and its last part: "a/b" gives "a" and "b", "b" gives "." and "b".
std::pair<std::string, std::string> split_name(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {".", name};
  return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}

Expected<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_text());
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::FILE* standard_input() {
  return stdin;
}

bool standard_input_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

Expected<OpenedFile> open_file(const std::string& name) {
  std::FILE* file = std::fopen(name.c_str(), "rb");
  if (file == nullptr) return fail(system_text());
  return OpenedFile(file);
}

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
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(system_text());
  }
}

Expected<std::size_t> read_at(std::FILE* file, std::uint64_t offset, char* buffer,
                              std::size_t size) {
  for (;;) {
    const ssize_t n = ::pread(::fileno(file), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(system_text());
  }
}

Expected<void> rewind_file(std::FILE* file) {
  if (::lseek(::fileno(file), 0, SEEK_SET) < 0) return fail(system_text());
  return {};
}

FileKind kind_of(const std::string& name) {
  struct stat info {};
  // A name the system cannot look at counts as absent: creating it tells the reason.
  if (::lstat(name.c_str(), &info) != 0) return FileKind::absent;
  return kind(info.st_mode);
}

Expected<OpenedFile> open_regular_file(const std::string& name) {
  // Not blocking: a pipe put there in the meantime would wait for a writer.
  Descriptor fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_text());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(system_text());
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  std::FILE* file = ::fdopen(fd.get(), "rb");
  if (file == nullptr) return fail(system_text());
  fd.release();
  return OpenedFile(file);
}

std::expected<OpenedFile, OpenFailure> open_followed(const std::string& name) {
  const auto refused = [](int error) {
    OpenRefusal reason = OpenRefusal::other;
    switch (error) {
      case ENOENT:
      case ENOTDIR:
        reason = OpenRefusal::absent;
        break;
      case EACCES:
      case EPERM:
        reason = OpenRefusal::unreadable;
        break;
      case EMFILE:
      case ENFILE:
        reason = OpenRefusal::too_many_open;
        break;
      case ELOOP:
        reason = OpenRefusal::link_loop;
        break;
      case ENXIO:  // a socket at the name
        reason = OpenRefusal::not_a_file;
        break;
    }
    return std::unexpected(OpenFailure{reason, system_error_text(error)});
  };
  // Looked at before it is opened, and never opened unless a regular file: opening a FIFO
  // releases a writer waiting for a reader (which the close then kills with SIGPIPE), and
  // opening a device can act on it. A link is looked through, as the open would.
  struct stat info {};
  if (::lstat(name.c_str(), &info) != 0) return refused(errno);
  if (S_ISLNK(info.st_mode) && ::stat(name.c_str(), &info) != 0) return refused(errno);
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(OpenFailure{OpenRefusal::not_a_file, "not a regular file"});
  }
  // Not blocking, and checked again once open: the name may lead elsewhere by now.
  Descriptor fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return refused(errno);
  if (::fstat(fd.get(), &info) != 0) return refused(errno);
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(OpenFailure{OpenRefusal::not_a_file, "not a regular file"});
  }
  std::FILE* file = ::fdopen(fd.get(), "rb");
  if (file == nullptr) return refused(errno);
  fd.release();
  return OpenedFile(file);
}

bool is_folder(const std::string& name) {
  struct stat info {};
  return ::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Expected<std::vector<std::string>> list_folder(const std::string& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return fail(system_text());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return fail(system_error_text(error));
  return names;
}

std::uint64_t raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = was;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

Expected<void> replace_file(const std::string& name, std::string_view content,
                            const TemporaryNames& temporary) {
  // The temporary file and the rename act in one folder, held open, whatever its path becomes.
  const auto [folder_name, last] = split_name(name);
  Descriptor folder(::open(folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0)
    return fail("cannot create " + escape_controls(name) + ": " + system_text());

  // Created new, never through a link or over a file that is there; a normal file's permissions
  // (what the umask leaves of 0666).
  std::string temporary_last;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary_last = split_name(temporary(name)).second;
    fd = ::openat(folder.get(), temporary_last.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail("cannot create " + escape_controls(name) + ": " + system_text());
  Descriptor file(fd);

  const auto removed = [&](Expected<void> failure) {
    ::unlinkat(folder.get(), temporary_last.c_str(), 0);
    return failure;
  };
  auto written = write_all(file.get(), content);
  if (written && ::close(file.release()) != 0) written = fail(system_text());
  if (!written)
    return removed(fail("cannot write " + escape_controls(name) + ": " + written.error().text));

  // Whatever was put at the name since it was looked at is replaced only if it is a regular file;
  // rename() replaces the name itself and never follows a link.
  struct stat info {};
  if (::fstatat(folder.get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(info.st_mode)) {
    return removed(fail("cannot replace " + escape_controls(name) + ": not a regular file"));
  }
  if (::renameat(folder.get(), temporary_last.c_str(), folder.get(), last.c_str()) != 0) {
    return removed(fail("cannot replace " + escape_controls(name) + ": " + system_text()));
  }
  return {};
}

}  // namespace udprtt::report
