#include "command_line.h"

namespace udprtt {

// The bytes as the shell gave them: UTF-8 wherever the user's locale is.
std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace udprtt
