#include <cstring>

#include "system_error.h"

namespace udprtt {

namespace {

// strerror_r comes in two kinds (GNU and XSI); both are served here.
[[maybe_unused]] const char* message_of(int rc, const char* buffer) {
  return rc == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* message_of(const char* text, const char*) {
  return text;
}

}  // namespace

std::string system_error_text(unsigned long code) {
  char buffer[256] = {};
  return message_of(strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer);
}

}  // namespace udprtt
