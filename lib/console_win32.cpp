#include "console_win32.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "console.h"
#include "wide_win32.h"

namespace udprtt::console {

namespace {

Sink redirected = nullptr;

HANDLE handle(Stream stream) {
  return ::GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// One call per message; only a partial write makes us go on with the rest.
template <typename Char, typename WriteOnce>
void write_all(std::basic_string_view<Char> text, WriteOnce write_once) {
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!write_once(text.data(), chunk, &written) || written == 0) return;  // ignored
    text.remove_prefix(written);
  }
}

}  // namespace

void redirect(Sink sink) {
  redirected = sink;
}

void write(Stream stream, std::string_view message) {
  if (redirected != nullptr) {
    redirected(message);
    return;
  }
  HANDLE h = handle(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  if (is_console(h)) {
    // A console shows UTF-8 right only when given UTF-16, whatever its code page.
    std::wstring wide = win32::utf16(message);
    write_all(std::wstring_view(wide), [&](const wchar_t* data, DWORD size, DWORD* written) {
      return ::WriteConsoleW(h, data, size, written, nullptr) != 0;
    });
    return;
  }
  // A pipe or a file gets the bytes unchanged.
  write_all(message, [&](const char* data, DWORD size, DWORD* written) {
    return ::WriteFile(h, data, size, written, nullptr) != 0;
  });
}

}  // namespace udprtt::console
