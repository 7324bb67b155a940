#include "net_win32.h"

#include <utility>

#include "net.h"
#include "net_sockaddr.h"
#include "system_error.h"
#include "wide_win32.h"

namespace udprtt::net {

std::string_view winsock_text(int code) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {WSAEINTR, "interrupted function call"},
      {WSAEACCES, "permission denied"},
      {WSAEINVAL, "invalid argument"},
      {WSAEMFILE, "too many open sockets"},
      {WSAEWOULDBLOCK, "resource temporarily unavailable"},
      {WSAEMSGSIZE, "message too long"},
      {WSAEAFNOSUPPORT, "address family not supported"},
      {WSAEADDRINUSE, "address already in use"},
      {WSAEADDRNOTAVAIL, "cannot assign requested address"},
      {WSAENETDOWN, "network is down"},
      {WSAENETUNREACH, "network is unreachable"},
      {WSAENETRESET, "network dropped connection on reset"},
      {WSAECONNABORTED, "connection aborted"},
      {WSAECONNRESET, "connection reset by peer"},
      {WSAENOBUFS, "no buffer space available"},
      {WSAENOTCONN, "socket is not connected"},
      {WSAETIMEDOUT, "connection timed out"},
      {WSAECONNREFUSED, "connection refused"},
      {WSAEHOSTDOWN, "host is down"},
      {WSAEHOSTUNREACH, "no route to host"},
      {WSANOTINITIALISED, "Winsock not started"},
      {WSATYPE_NOT_FOUND, "service not found"},
      {WSAHOST_NOT_FOUND, "host not found"},
      {WSATRY_AGAIN, "temporary failure in name resolution"},
      {WSANO_RECOVERY, "non-recoverable failure in name resolution"},
      {WSANO_DATA, "no address of the requested kind for the name"},
  };
  for (const auto& [known, text] : kTexts) {
    if (known == code) return text;
  }
  return {};
}

// The system's text; where it has none (Wine has no Winsock texts), ours for the common codes,
// the number kept so that it can still be looked up.
std::string system_message(int code) {
  std::string text = system_error_text(static_cast<unsigned long>(code));
  const std::string bare = "error " + std::to_string(code);
  if (text == bare && !winsock_text(code).empty()) {
    text = std::string(winsock_text(code)) + " (" + bare + ")";
  }
  return text;
}

// Winsock must be started once per process before any socket or look-up call. It is never shut
// down: a program's thread may still be sending while the process exits, and a send after
// WSACleanup would fail with an error line of its own.
Expected<void> start() {
  static const int failure = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (failure != 0) return fail("Winsock start-up: " + system_message(failure));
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
    return fail(system_message(rc));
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
