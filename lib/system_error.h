/// System error: the system's own text for the code a failed call left, the one text of failures
/// for the messages of every program's platform side (system_error_posix.cpp,
/// system_error_win32.cpp).
#pragma once

#include <string>

namespace udprtt {

/// The text for `code` (errno on POSIX; a Win32 or Winsock code, or the C runtime's _doserrno,
/// on Windows), in UTF-8, without a line end or full stop. Where the system has none, "error N",
/// or on Windows ours for a common Winsock code with the number kept: "address already in use
/// (error 10048)".
std::string system_error_text(unsigned long code);

}  // namespace udprtt
