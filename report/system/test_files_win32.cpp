#include "test_files.h"

namespace udprtt::report::test {

// Named pipes live in a namespace of their own, not among the files.
bool make_pipe(const std::string&) {
  return false;
}

bool make_socket(const std::string&) {
  return false;
}

std::string device_name() {
  return "NUL";
}

std::optional<unsigned> new_file_permissions() {
  return std::nullopt;
}

}  // namespace udprtt::report::test
