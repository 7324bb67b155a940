#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "console_win32.h"
#include "flags.h"
#include "log_rotation.h"
#include "service.h"
#include "wide_win32.h"

namespace udprtt::service {

namespace {

// The log a service's console lines go to, appended to and rotated by its own writer: every line
// whole, and none once the service has stopped.
class Log {
 public:
  // Opens (or makes) the log, and the folders above it; the error is the system's code.
  DWORD open(std::wstring path) {
    path_ = std::move(path);
    for (std::size_t at = path_.find(L'\\', 3); at != std::wstring::npos;
         at = path_.find(L'\\', at + 1)) {
      ::CreateDirectoryW(path_.substr(0, at).c_str(), nullptr);  // an existing one is fine
    }
    return reopen();
  }

  void write(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (log_rotation::due(size_, line.size())) rotate();
    while (!line.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(line.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(file_, line.data(), chunk, &written, nullptr) || written == 0) return;
      line.remove_prefix(written);
      size_ += written;
    }
  }

  // No line is written after this, nor is one left half-written: the process may end.
  void close() {
    mutex_.lock();  // held for good
    closed_ = true;
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

 private:
  DWORD reopen() {
    // Shared for deleting too, so that a reader's handle never stops a rotation, and appended to
    // by the system, whatever else writes to it.
    file_ = ::CreateFileW(path_.c_str(), FILE_APPEND_DATA,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return ::GetLastError();
    LARGE_INTEGER size{};
    size_ = ::GetFileSizeEx(file_, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
    return ERROR_SUCCESS;
  }

  // Renames the log to NAME.log.1 (the older ones one further) and starts a new one. The live log
  // is moved aside first: should it not move (a reader that does not share deleting holds it),
  // the older ones stay where they are, the log grows on and the next line tries again; a line
  // is never dropped for a rotation.
  void rotate() {
    ::CloseHandle(file_);
    const std::wstring aside = path_ + L".rotating";
    if (::MoveFileExW(path_.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      auto steps = log_rotation::renames(win32::utf8(path_));
      steps.back().first = win32::utf8(aside);
      for (const auto& [from, to] : steps) {
        ::MoveFileExW(win32::utf16(from).c_str(), win32::utf16(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING);
      }
    }
    if (reopen() != ERROR_SUCCESS) file_ = INVALID_HANDLE_VALUE;
  }

  std::mutex mutex_;
  std::wstring path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::uint64_t size_ = 0;
  bool closed_ = false;
};

// What the manager's callbacks need; ServiceMain takes no context, so it is found here.
struct Service {
  Program program = nullptr;
  const std::vector<std::string>* command_line = nullptr;
  Output output = Output::program_log;
  SERVICE_STATUS_HANDLE handle = nullptr;
  Log log;
  std::atomic<bool> stopped{false};
  int exit_status = kExitSuccess;
};
Service* the_service = nullptr;

void report(Service& service, DWORD state, DWORD win32_exit = NO_ERROR, DWORD own_exit = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = win32_exit;
  status.dwServiceSpecificExitCode = own_exit;
  status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 1000 : 0;
  ::SetServiceStatus(service.handle, &status);
}

// Reports the service stopped, once, with every line already whole in the log; the dispatcher
// then returns and ends the process, whatever the program's threads are waiting on.
void stop(Service& service, int exit_status, DWORD win32_exit = NO_ERROR) {
  if (service.stopped.exchange(true)) return;
  service.log.close();
  service.exit_status = exit_status;
  if (exit_status != kExitSuccess && win32_exit == NO_ERROR) {
    win32_exit = ERROR_SERVICE_SPECIFIC_ERROR;
  }
  report(service, SERVICE_STOPPED, win32_exit, static_cast<DWORD>(exit_status));
}

DWORD WINAPI control(DWORD code, DWORD, void*, void* context) {
  auto& service = *static_cast<Service*>(context);
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Stopped from another thread, a moment after this handler has answered (long enough on a
      // loaded machine): reported stopped from here, the process could end before the answer
      // went out, and `net stop` would tell of a broken pipe.
      report(service, SERVICE_STOP_PENDING);
      std::thread([&service] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        stop(service, kExitSuccess);
      }).detach();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The ProgramData folder: from the environment, or where the system keeps it for making the
// environment (Wine's service manager gives its services none of it).
std::wstring program_data() {
  wchar_t folder[MAX_PATH];
  DWORD length = ::GetEnvironmentVariableW(L"ProgramData", folder, MAX_PATH);
  if (length > 0 && length < MAX_PATH) return std::wstring(folder, length);
  DWORD size = sizeof folder;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE,
                     L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                     L"ProgramData", RRF_RT_REG_SZ, nullptr, folder, &size) != ERROR_SUCCESS) {
    return {};
  }
  return folder;
}

// %ProgramData%\udprtt\logs\NAME.log or %ProgramData%\udprtt\NAME.log; empty when the system
// names no ProgramData folder. A service named udprtt@NAME (as the installer names a target's,
// after the Linux units) writes NAME.log, so that its log is named for the target alone.
std::wstring log_path(Output output, std::wstring_view name) {
  if (name.starts_with(L"udprtt@") && name.size() > 7) name.remove_prefix(7);
  std::wstring path = program_data();
  if (path.empty()) return {};
  path += output == Output::target_log ? L"\\udprtt\\logs\\" : L"\\udprtt\\";
  return path.append(name) + L".log";
}

void WINAPI service_main(DWORD argc, wchar_t** argv) {
  Service& service = *the_service;
  // An own-process service is given its name first, whatever the table said.
  std::wstring name = argc > 0 && argv[0] != nullptr ? argv[0] : L"udprtt";
  service.handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), control, &service);
  if (service.handle == nullptr) std::_Exit(kExitError);
  report(service, SERVICE_START_PENDING);

  std::wstring path = log_path(service.output, name);
  if (path.empty()) return stop(service, kExitError, ERROR_PATH_NOT_FOUND);
  if (DWORD error = service.log.open(path); error != ERROR_SUCCESS) {
    return stop(service, kExitError, error);
  }
  console::redirect([](std::string_view message) { the_service->log.write(message); });

  report(service, SERVICE_RUNNING);
  stop(service, service.program(*service.command_line));
}

// Whether the service manager may have started this process: it gives a service no standard
// handles, while a console, a pipe or a file gives every other start at least one. The check
// spares a console start the dispatcher's call, so that it stays exactly as it was.
bool may_be_service() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) return false;
  }
  return true;
}

}  // namespace

int run(const std::vector<std::string>& command_line, Program program, Output output) {
  if (!may_be_service()) return program(command_line);
  static Service service;
  service.program = program;
  service.command_line = &command_line;
  service.output = output;
  the_service = &service;
  wchar_t no_name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{no_name, service_main}, {nullptr, nullptr}};
  // Fails at once when this is no service after all; otherwise returns once the service has
  // stopped, and the process ends then, without waiting for the program's threads.
  if (!::StartServiceCtrlDispatcherW(table)) return program(command_line);
  std::_Exit(service.exit_status);
}

}  // namespace udprtt::service
