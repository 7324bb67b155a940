/*
 * Identifies files through Win32 handles: both file_id overloads end in id_of, so ids taken from a
 * stream and from a name can be compared.
 */
#include <io.h>
#include <windows.h>

#include "files.h"
#include "wide_win32.h"

namespace udprtt::report {

namespace {

std::optional<FileId> id_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(handle, &information) == 0) {
    return std::nullopt;
  }
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined:
  // high 1 and low 5 give 0x100000005.
  return FileId{
      information.dwVolumeSerialNumber,
      static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow};
}

HANDLE handle_of(std::FILE* file) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
}

}  // namespace

std::optional<FileId> file_id(std::FILE* file) {
  return id_of(handle_of(file));
}

std::optional<FileId> file_id(const std::string& name) {
  // No access asked: enough to read what identifies the file, even one opened by another program.
  HANDLE handle = ::CreateFileW(win32::utf16(name).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  auto id = id_of(handle);
  ::CloseHandle(handle);
  return id;
}

bool standard_input_is_terminal() {
  DWORD mode = 0;
  // The call succeeds only on a console handle, so input redirected from a file or pipe gives
  // false.
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

Expected<void> replace_file(const std::string& temporary, const std::string& name) {
  // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of turning into a copy.
  if (::MoveFileExW(win32::utf16(temporary).c_str(), win32::utf16(name).c_str(),
                    MOVEFILE_REPLACE_EXISTING) == 0) {
    return fail("cannot replace " + name + ": " + win32::system_message(::GetLastError()));
  }
  return {};
}

}  // namespace udprtt::report
