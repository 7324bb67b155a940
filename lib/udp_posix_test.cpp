// The connection against error reports from the network, forged on loopback through a raw socket
// (root only): a report waiting for the next send or receive fails neither.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "udp.h"

namespace udprtt::udp {
namespace {

using namespace std::chrono_literals;

std::uint16_t checksum(const std::vector<std::uint8_t>& data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    sum += static_cast<std::uint32_t>(data[i] << 8) + (i + 1 < data.size() ? data[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

// An IPv4 header from `source` to `destination` (network order) for `length` bytes in all.
std::vector<std::uint8_t> ipv4_header(std::uint32_t source, std::uint32_t destination,
                                      std::uint8_t protocol, std::size_t length) {
  std::vector<std::uint8_t> header(20, 0);
  header[0] = 0x45;
  put16(header, 2, static_cast<std::uint16_t>(length));
  header[8] = 64;
  header[9] = protocol;
  std::memcpy(&header[12], &source, 4);
  std::memcpy(&header[16], &destination, 4);
  put16(header, 10, checksum(header));
  return header;
}

// Sends `client` an ICMP error of `type` and `code` from 127.0.0.2, a router on the way, quoting
// the head of the datagram it sent to `server`.
void send_report(int raw, int type, int code, const sockaddr_in& client,
                 const sockaddr_in& server) {
  std::vector<std::uint8_t> udp(16, 'x');
  std::memcpy(&udp[0], &client.sin_port, 2);
  std::memcpy(&udp[2], &server.sin_port, 2);
  put16(udp, 4, 16);
  put16(udp, 6, 0);
  std::vector<std::uint8_t> icmp = {
      static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(code), 0, 0, 0, 0, 0, 0};
  auto quoted = ipv4_header(client.sin_addr.s_addr, server.sin_addr.s_addr, IPPROTO_UDP, 36);
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  icmp.insert(icmp.end(), udp.begin(), udp.end());
  put16(icmp, 2, checksum(icmp));
  auto packet =
      ipv4_header(htonl(0x7F000002), client.sin_addr.s_addr, IPPROTO_ICMP, 20 + icmp.size());
  packet.insert(packet.end(), icmp.begin(), icmp.end());
  ASSERT_EQ(::sendto(raw, packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr*>(&client), sizeof client),
            static_cast<ssize_t>(packet.size()))
      << std::strerror(errno);
}

TEST(ConnectionReports, NeverFailTheNextSendOrReceive) {
  const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (raw < 0) GTEST_SKIP() << "raw sockets are not allowed here: run as root";
  const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in server_address = {};
  server_address.sin_family = AF_INET;
  server_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof server_address;
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&server_address), length), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&server_address), &length), 0);
  timeval patience = {10, 0};
  ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  auto conn = Connection::dial(Address{.family = Address::Family::ipv4,
                                       .ip = {127, 0, 0, 1},
                                       .port = ntohs(server_address.sin_port)});
  ASSERT_TRUE(conn.has_value()) << conn.error().text;

  // Type and code: communication administratively prohibited, protocol and port unreachable,
  // time exceeded, parameter problem.
  for (auto [type, code] :
       std::array<std::pair<int, int>, 5>{{{3, 13}, {3, 2}, {3, 3}, {11, 0}, {12, 0}}}) {
    SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(code));
    ASSERT_TRUE((*conn)->send(std::string_view("ping")).has_value());
    char buffer[1024];
    sockaddr_in client = {};
    socklen_t client_length = sizeof client;
    // Until it is connected to the client, the server's socket hears anyone on the host: pass
    // over what did not come from the client, then hear the client alone.
    ssize_t got = -1;
    do {
      client_length = sizeof client;
      got = ::recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client),
                       &client_length);
    } while (got >= 0 && (client.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
                          std::string_view(buffer, static_cast<std::size_t>(got)) != "ping"));
    ASSERT_EQ(got, 4);
    ASSERT_EQ(::connect(server, reinterpret_cast<const sockaddr*>(&client), client_length), 0);
    // Reports for the send, and then for the receive; each left time to arrive, so that the
    // call finds it waiting.
    for (bool sending : {true, false}) {
      for (int i = 0; i < 3; ++i) send_report(raw, type, code, client, server_address);
      std::this_thread::sleep_for(50ms);
      if (sending) {
        auto sent = (*conn)->send(std::string_view("again"));
        ASSERT_TRUE(sent.has_value()) << sent.error().text;
        ASSERT_EQ(::recv(server, buffer, sizeof buffer, 0), 5);
      } else {
        ASSERT_EQ(::sendto(server, "pong", 4, 0, reinterpret_cast<const sockaddr*>(&client),
                           client_length),
                  4);
        auto n = (*conn)->receive(buffer);
        ASSERT_TRUE(n.has_value()) << n.error().text;
        EXPECT_EQ(std::string_view(buffer, *n), "pong");
      }
    }
  }
  ::close(server);
  ::close(raw);
}

}  // namespace
}  // namespace udprtt::udp
