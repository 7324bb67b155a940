#include <windows.h>

#include "system_error.h"
#include "wide_win32.h"

namespace udprtt {

std::string system_error_text(unsigned long code) {
  wchar_t* text = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                        text[length - 1] == L' ' || text[length - 1] == L'.')) {
    --length;
  }
  std::string message = win32::utf8(std::wstring_view(text != nullptr ? text : L"", length));
  if (text != nullptr) ::LocalFree(text);
  if (message.empty()) message = "error " + std::to_string(code);
  return message;
}

}  // namespace udprtt
