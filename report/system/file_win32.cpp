#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "escape.h"
#include "file.h"
#include "system_error.h"
#include "wide_win32.h"

namespace udprtt::report {

const std::string_view kPathSeparators = "/\\";

namespace {

// The runtime keeps the system's own error code beside errno; its text is the system's. A
// call the runtime refused itself (no system call made) was given a descriptor it does not know.
std::string runtime_error_text() {
  return system_error_text(_doserrno != 0 ? _doserrno : ERROR_INVALID_HANDLE);
}

HANDLE handle_of(std::FILE* file) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
}

std::optional<FileIdentity> identity(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(handle, &information) == 0) {
    return std::nullopt;
  }
  return FileIdentity{
      information.dwVolumeSerialNumber,
      static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow};
}

// A handle of the report's own, closed on every way out.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

// Opens what `name` leads to without following a reparse point (a link) at it; no access asked
// beyond `access`, sharing everything, so a file another program holds open is seen too.
HANDLE open_handle(const std::string& name, DWORD access) {
  return ::CreateFileW(
      win32::utf16(name).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

FileKind kind(HANDLE handle) {
  switch (::GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      return FileKind::device;
    case FILE_TYPE_PIPE:
      return FileKind::pipe;
    case FILE_TYPE_DISK:
      break;
    default:
      return FileKind::other;
  }
  FILE_ATTRIBUTE_TAG_INFO information{};
  if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &information,
                                     sizeof information) == 0) {
    return FileKind::other;
  }
  // Links and junctions name another file; other reparse points (a cloud drive's placeholders,
  // deduplicated files) are the file itself.
  if ((information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      IsReparseTagNameSurrogate(information.ReparseTag)) {
    return FileKind::link;
  }
  if ((information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::folder;
  return FileKind::regular;
}

Expected<void> write_all(HANDLE handle, std::string_view content) {
  while (!content.empty()) {
    DWORD written = 0;
    const DWORD size = content.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(content.size());
    if (::WriteFile(handle, content.data(), size, &written, nullptr) == 0) {
      return fail(system_error_text(::GetLastError()));
    }
    content.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::FILE* standard_input() {
  _setmode(_fileno(stdin), _O_BINARY);
  return stdin;
}

bool standard_input_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

Expected<OpenedFile> open_file(const std::string& name) {
  std::FILE* file = _wfopen(win32::utf16(name).c_str(), L"rb");
  if (file == nullptr) return fail(system_error_text(_doserrno));
  return OpenedFile(file);
}

std::optional<FileIdentity> identity_of(std::FILE* file) {
  return identity(handle_of(file));
}

std::optional<FileIdentity> identity_of(const std::string& name) {
  Handle handle(::CreateFileW(win32::utf16(name).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return identity(handle.get());
}

std::optional<std::uint64_t> size_of(std::FILE* file) {
  struct _stat64 info {};
  if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFREG) == 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

Expected<std::size_t> read_some(std::FILE* file, char* buffer, std::size_t size) {
  // The runtime's _read() remembers that it met a file's end and answers 0 from then on, until a
  // seek: a log that grows would never be read further. A file on disk is asked directly.
  const HANDLE handle = handle_of(file);
  if (handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_DISK) {
    DWORD read = 0;
    const DWORD most = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    if (::ReadFile(handle, buffer, most, &read, nullptr) == 0) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) return 0;
      return fail(system_error_text(error));
    }
    return static_cast<std::size_t>(read);
  }
  _doserrno = 0;
  const int n =
      _read(_fileno(file), buffer, static_cast<unsigned>(size > INT_MAX ? INT_MAX : size));
  if (n < 0) return fail(runtime_error_text());
  return static_cast<std::size_t>(n);
}

Expected<std::size_t> read_at(std::FILE* file, std::uint64_t offset, char* buffer,
                              std::size_t size) {
  const int fd = _fileno(file);
  _doserrno = 0;
  const __int64 position = _telli64(fd);
  if (position < 0 || _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) {
    return fail(runtime_error_text());
  }
  auto n = read_some(file, buffer, size);
  if (_lseeki64(fd, position, SEEK_SET) < 0) return fail(runtime_error_text());
  return n;
}

Expected<void> rewind_file(std::FILE* file) {
  _doserrno = 0;
  if (_lseeki64(_fileno(file), 0, SEEK_SET) < 0) return fail(runtime_error_text());
  return {};
}

FileKind kind_of(const std::string& name) {
  Handle handle(open_handle(name, 0));
  // A name the system cannot look at counts as absent: creating it tells the reason.
  if (handle.get() == INVALID_HANDLE_VALUE) {
    return ::GetLastError() == ERROR_PIPE_BUSY ? FileKind::pipe : FileKind::absent;
  }
  return kind(handle.get());
}

Expected<OpenedFile> open_regular_file(const std::string& name) {
  Handle handle(open_handle(name, GENERIC_READ));
  if (handle.get() == INVALID_HANDLE_VALUE) return fail(system_error_text(::GetLastError()));
  if (kind(handle.get()) != FileKind::regular) return fail("not a regular file");
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return fail(runtime_error_text());
  handle.release();
  std::FILE* file = _fdopen(fd, "rb");
  if (file == nullptr) {
    _close(fd);
    return fail(runtime_error_text());
  }
  return OpenedFile(file);
}

std::expected<OpenedFile, OpenFailure> open_followed(const std::string& name) {
  const auto refused = [](DWORD error) {
    OpenRefusal reason = OpenRefusal::other;
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        reason = OpenRefusal::absent;
        break;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        reason = OpenRefusal::unreadable;
        break;
      case ERROR_TOO_MANY_OPEN_FILES:
        reason = OpenRefusal::too_many_open;
        break;
      case ERROR_CANT_RESOLVE_FILENAME:
        reason = OpenRefusal::link_loop;
        break;
    }
    return std::unexpected(OpenFailure{reason, system_error_text(error)});
  };
  // Links are followed; a folder opens too (backup semantics), to be told apart below.
  Handle handle(::CreateFileW(win32::utf16(name).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return refused(::GetLastError());
  if (kind(handle.get()) != FileKind::regular) {
    return std::unexpected(OpenFailure{OpenRefusal::not_a_file, "not a regular file"});
  }
  // The runtime's tables of descriptors and streams are the limit here, not the system's.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return refused(ERROR_TOO_MANY_OPEN_FILES);
  handle.release();
  std::FILE* file = _fdopen(fd, "rb");
  if (file == nullptr) {
    _close(fd);
    return refused(ERROR_TOO_MANY_OPEN_FILES);
  }
  return OpenedFile(file);
}

bool is_folder(const std::string& name) {
  const DWORD attributes = ::GetFileAttributesW(win32::utf16(name).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Expected<std::vector<std::string>> list_folder(const std::string& folder) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(win32::utf16(folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return fail(system_error_text(error));
  }
  std::vector<std::string> names;
  do {
    const std::string name = win32::utf8(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileW(search, &found) != 0);
  const DWORD error = ::GetLastError();
  ::FindClose(search);
  if (error != ERROR_NO_MORE_FILES) return fail(system_error_text(error));
  return names;
}

std::uint64_t raise_open_file_limit() {
  // The runtime's table of streams holds 512 unless asked; its most depends on its version.
  if (_setmaxstdio(8192) >= 0) return 8192;
  if (_setmaxstdio(2048) >= 0) return 2048;
  return static_cast<std::uint64_t>(_getmaxstdio());
}

Expected<void> replace_file(const std::string& name, std::string_view content,
                            const TemporaryNames& temporary) {
  // Created new (CREATE_NEW never opens what is there, a link included), with a normal file's
  // permissions; then moved over the name, which replaces the name itself.
  std::string temporary_name;
  HANDLE created = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; created == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
    temporary_name = temporary(name);
    created = ::CreateFileW(win32::utf16(temporary_name).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  if (created == INVALID_HANDLE_VALUE) {
    return fail("cannot create " + escape_controls(name) + ": " + system_error_text(error));
  }
  Handle file(created);

  const auto removed = [&](Expected<void> failure) {
    ::DeleteFileW(win32::utf16(temporary_name).c_str());
    return failure;
  };
  auto written = write_all(file.get(), content);
  if (written && ::CloseHandle(file.release()) == 0) {
    written = fail(system_error_text(::GetLastError()));
  }
  if (!written)
    return removed(fail("cannot write " + escape_controls(name) + ": " + written.error().text));

  // Whatever was put at the name since it was looked at is replaced only if it is a regular file.
  if (const FileKind there = kind_of(name);
      there != FileKind::absent && there != FileKind::regular) {
    return removed(fail("cannot replace " + escape_controls(name) + ": not a regular file"));
  }
  if (::MoveFileExW(win32::utf16(temporary_name).c_str(), win32::utf16(name).c_str(),
                    MOVEFILE_REPLACE_EXISTING) == 0) {
    return removed(fail("cannot replace " + escape_controls(name) + ": " +
                        system_error_text(::GetLastError())));
  }
  return {};
}

}  // namespace udprtt::report
