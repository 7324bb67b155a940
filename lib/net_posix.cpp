#include <cerrno>

#include "net.h"
#include "net_sockaddr.h"
#include "system_error.h"

namespace udprtt::net {

Expected<void> start() {
  return {};  // nothing to start here
}

Expected<std::vector<Address>> lookup(const std::string& host, const std::string& port,
                                      Purpose purpose) {
  const addrinfo hints = lookup_hints<addrinfo>(purpose);
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                             port.empty() ? nullptr : port.c_str(), &hints, &list);
      rc != 0) {
    // errno where the status says the system failed.
    return fail(rc == EAI_SYSTEM ? system_error_text(errno) : ::gai_strerror(rc));
  }
  std::vector<Address> found = addresses_of(list);
  ::freeaddrinfo(list);
  return found;
}

std::optional<std::uint16_t> lookup_service(const std::string& name) {
  // The reentrant form: the services database is never read from two threads through one buffer.
  servent entry = {};
  servent* result = nullptr;
  char buffer[1024];
  if (::getservbyname_r(name.c_str(), "udp", &entry, buffer, sizeof buffer, &result) != 0 ||
      result == nullptr) {
    return std::nullopt;
  }
  return ntohs(static_cast<std::uint16_t>(result->s_port));
}

}  // namespace udprtt::net
