// The road of one ping over loopback, through our own units (encode, udp send, udp receive,
// decode, difference of instants) against fixed bytes through bare sockets, both against the same
// echo thread in this process, in interleaved rounds.
//   pingpong_bench [-rounds 10] [-pings 1000]
// Prints key=value pairs: the median round trip of each side over all pings, in microseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "instant.h"
#include "packet.h"
#include "udp.h"

namespace {

using Clock = std::chrono::steady_clock;

// recvfrom then sendto, for ever: the plainest echo there is.
void echo(int fd) {
  char buffer[2048];
  for (;;) {
    sockaddr_storage peer;
    socklen_t size = sizeof peer;
    const ssize_t n =
        recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &size);
    if (n >= 0) {
      sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), size);
    }
  }
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Starts the echo thread on 127.0.0.1 and gives its port.
std::uint16_t start_echo() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    die("pingpong_bench: echo socket");
  }
  std::thread(echo, fd).detach();
  return ntohs(addr.sin_port);
}

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// What the client does for one ping, both of its threads' parts in a row.
void ours(udprtt::udp::Connection& conn, int pings, std::vector<double>& rtts) {
  char buffer[1024];
  for (int i = 0; i < pings; ++i) {
    const auto start = Clock::now();
    const auto message = udprtt::encode({.Timestamp = udprtt::Instant::now(), .Id = i});
    if (!message || !conn.send(*message)) die("pingpong_bench: ours: send");
    const auto n = conn.receive(buffer);
    if (!n) die("pingpong_bench: ours: receive");
    const auto pong = udprtt::decode({buffer, *n});
    if (!pong || pong->Id != i) die("pingpong_bench: ours: decode");
    volatile std::int64_t duration =
        udprtt::nanoseconds_between(pong->Timestamp, udprtt::Instant::now()) / 1'000'000;
    (void)duration;
    rtts.push_back(microseconds(Clock::now() - start));
  }
}

// The same size of datagram through a bare connected socket: send, then a blocking recv.
void bare(int fd, int pings, std::vector<double>& rtts) {
  constexpr std::string_view kDatagram =
      R"({"timestamp":"2024-05-01T12:00:00.1234567+02:00","id":0})";
  char buffer[1024];
  for (int i = 0; i < pings; ++i) {
    const auto start = Clock::now();
    if (send(fd, kDatagram.data(), kDatagram.size(), 0) < 0) die("pingpong_bench: bare: send");
    if (recv(fd, buffer, sizeof buffer, 0) < 0) die("pingpong_bench: bare: recv");
    rtts.push_back(microseconds(Clock::now() - start));
  }
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  int pings = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "-pings") == 0) pings = std::atoi(argv[i + 1]);
  }
  const std::uint16_t port = start_echo();

  auto addr = udprtt::udp::resolve("127.0.0.1:" + std::to_string(port));
  if (!addr) die("pingpong_bench: resolve");
  auto conn = udprtt::udp::Connection::dial(*addr);
  if (!conn) die("pingpong_bench: dial");

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    die("pingpong_bench: bare socket");
  }

  std::vector<double> ours_rtts, bare_rtts;
  for (int round = 0; round < rounds; ++round) {
    // Each side goes first in every other round, so that neither always meets a warmer cache.
    if (round % 2 == 0) {
      ours(**conn, pings, ours_rtts);
      bare(fd, pings, bare_rtts);
    } else {
      bare(fd, pings, bare_rtts);
      ours(**conn, pings, ours_rtts);
    }
  }
  std::printf("pings=%zu ours_median_rtt_us=%.2f bare_median_rtt_us=%.2f\n", ours_rtts.size(),
              median(ours_rtts), median(bare_rtts));
  close(fd);
  return 0;
}
