/*
 * Makes the special files through POSIX calls, with a refusal by the system coming back as false.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "test_files.h"

namespace udprtt::report::test {

bool make_pipe(const std::string& name) {
  return ::mkfifo(name.c_str(), 0600) == 0;
}

bool make_socket(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The closing NUL must fit too, so a name exactly as long as sun_path is refused.
  if (name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(fd, 1) == 0;
}

std::string device_name() {
  return "/dev/null";
}

std::optional<unsigned> new_file_permissions() {
  // The mask can be read only by setting it, so the next call puts it back; 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666u & ~static_cast<unsigned>(mask);
}

}  // namespace udprtt::report::test
