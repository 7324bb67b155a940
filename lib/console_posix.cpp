#include <unistd.h>

#include <cerrno>

#include "console.h"

namespace udprtt::console {

namespace {
int descriptor(Stream stream) { return stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

void write(Stream stream, std::string_view message) {
  // One write(2) per message; a pipe or terminal takes it whole. Only a signal or a partial write
  // to a nearly full pipe makes us go on with the rest.
  while (!message.empty()) {
    ssize_t written = ::write(descriptor(stream), message.data(), message.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a failure to write is ignored
    }
    message.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace udprtt::console
