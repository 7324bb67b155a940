#include "service.h"

namespace udprtt::service {

// A service manager here starts a program as it is and gives it its standard output.
int run(const std::vector<std::string>& command_line, Program program, Output) {
  return program(command_line);
}

}  // namespace udprtt::service
