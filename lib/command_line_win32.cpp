#include "command_line.h"
#include "wide_win32.h"

// The C runtime's own parse of the wide command line: the same quoting rules that gave argv,
// with the text in UTF-16. (CommandLineToArgvW would do as well, but its library takes longer to
// load than the client's whole start-up.) No header of the runtime declares it.
namespace {
struct StartupInfo {
  int new_mode;
};
}  // namespace
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment,
                              int expand_wildcards, StartupInfo* info);

namespace udprtt {

std::vector<std::string> command_line(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  StartupInfo info{0};
  // Fails only when out of memory: the code page's bytes are better than nothing.
  if (__wgetmainargs(&count, &wide, &environment, 0, &info) < 0 || wide == nullptr) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win32::utf8(wide[i]));
  return args;
}

}  // namespace udprtt
