#include <utility>

#include "net.h"
#include "net_sockaddr.h"
#include "system_error.h"
#include "wide_win32.h"

namespace udprtt::net {

// Winsock must be started once per process before any socket or look-up call. It is never shut
// down: a program's thread may still be sending while the process exits, and a send after
// WSACleanup would fail with an error line of its own.
Expected<void> start() {
  static const int failure = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (failure != 0) return fail("Winsock start-up: " + system_error_text(failure));
  return {};
}

Expected<std::vector<Address>> lookup(const std::string& host, const std::string& port,
                                      Purpose purpose) {
  if (auto started = start(); !started) return std::unexpected(started.error());
  // The wide call: the name goes to the system as typed, not through the ANSI code page. It gives
  // a Winsock error code itself; gai_strerror would share one static buffer.
  const ADDRINFOW hints = lookup_hints<ADDRINFOW>(purpose);
  const std::wstring name = win32::utf16(host);
  const std::wstring service = win32::utf16(port);
  ADDRINFOW* list = nullptr;
  if (int rc = ::GetAddrInfoW(host.empty() ? nullptr : name.c_str(),
                              port.empty() ? nullptr : service.c_str(), &hints, &list);
      rc != 0) {
    return fail(system_error_text(rc));
  }
  std::vector<Address> found = addresses_of(list);
  ::FreeAddrInfoW(list);
  return found;
}

std::optional<std::uint16_t> lookup_service(const std::string& name) {
  if (!start()) return std::nullopt;
  // Winsock keeps the result in storage of the calling thread.
  const servent* entry = ::getservbyname(name.c_str(), "udp");
  if (entry == nullptr) return std::nullopt;
  return ntohs(static_cast<std::uint16_t>(entry->s_port));
}

}  // namespace udprtt::net
