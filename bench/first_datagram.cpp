// Start-up time: from starting a program to the arrival of its first datagram on loopback.
//   first_datagram -runs N -udp PORT -- COMMAND...   waits for a UDP datagram to 127.0.0.1:PORT
//   first_datagram -runs N -icmp -- COMMAND...       waits for an ICMP echo request (needs root)
// Each run takes the clock, spawns COMMAND (output discarded), waits for the datagram, stamped by
// the kernel on arrival, and kills COMMAND. Prints every time and the median, in milliseconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

double seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int open_listener(bool icmp, std::uint16_t port) {
  const int fd = icmp ? socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) : socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("first_datagram: socket");
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (!icmp) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("first_datagram: bind");
  }
  return fd;
}

// Drops whatever is queued, so that a run sees only its own datagram.
void drain(int fd) {
  char buffer[2048];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
  }
}

// The arrival stamp of the next datagram that counts (for ICMP, an echo request), or a negative
// value after five seconds without one.
double arrival(int fd, bool icmp) {
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) return -1;
    unsigned char packet[2048];
    alignas(cmsghdr) char control[256];
    iovec part{packet, sizeof packet};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &message, 0);
    if (n < 0) continue;
    if (icmp) {
      const std::size_t header = (packet[0] & 0x0F) * 4u;
      if (static_cast<std::size_t>(n) <= header || packet[header] != 8) continue;  // not a request
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        return seconds(stamp);
      }
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return seconds(now);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  bool icmp = false;
  std::uint16_t port = 0;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "-runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "-udp") == 0 && i + 1 < argc) port = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "-icmp") == 0) icmp = true;
  }
  if (i + 1 >= argc || (!icmp && port == 0)) {
    std::fprintf(stderr, "usage: first_datagram -runs N (-udp PORT | -icmp) -- COMMAND...\n");
    return 2;
  }
  char** command = argv + i + 1;
  const int fd = open_listener(icmp, port);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    drain(fd);
    timespec start;
    clock_gettime(CLOCK_REALTIME, &start);
    pid_t pid;
    if (posix_spawn(&pid, command[0], &actions, nullptr, command, environ) != 0) {
      die("first_datagram: spawn");
    }
    const double arrived = arrival(fd, icmp);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (arrived < 0) {
      std::fprintf(stderr, "first_datagram: no datagram from %s\n", command[0]);
      return 1;
    }
    times.push_back((arrived - seconds(start)) * 1e3);
  }
  std::printf("times_ms=");
  for (std::size_t t = 0; t < times.size(); ++t) std::printf(t ? ",%.3f" : "%.3f", times[t]);
  std::sort(times.begin(), times.end());
  std::printf(" median_ms=%.3f\n", times[times.size() / 2]);
  return 0;
}
