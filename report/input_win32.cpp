#include <fcntl.h>
#include <io.h>

#include <cstdlib>

#include "input.h"
#include "wide_win32.h"

namespace udprtt::report {

std::FILE* standard_input() {
  _setmode(_fileno(stdin), _O_BINARY);
  return stdin;
}

Expected<std::FILE*> open_file(const std::string& name, const char* mode) {
  std::FILE* file = _wfopen(win32::utf16(name).c_str(), win32::utf16(mode).c_str());
  // The runtime keeps the system's own error code beside errno; its text is the system's.
  if (file == nullptr) return fail(win32::system_message(_doserrno));
  return file;
}

}  // namespace udprtt::report
