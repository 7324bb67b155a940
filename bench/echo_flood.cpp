// Load for echo servers on loopback: a flood (a window of datagrams kept in flight, batched with
// sendmmsg/recvmmsg, echoed datagrams per second counted over a fixed time) or a ping-pong (one
// datagram in flight, then a pause of -interval; median and 99th percentile of the round-trip
// time). Sources rotate over many loopback addresses from -first on (127.0.0.1, 127.0.0.2, ...),
// so that a per-source budget sees many senders. Every datagram is numbered, so that no source
// sends the same bytes twice (which an echo server's loop detection would take for a loop).
//   echo_flood -port N [-mode flood|pingpong] [-duration 3s] [-sources 1024] [-window 256]
//              [-first 127.0.0.1] [-interval 0s]
// One line out: "echoed_per_second=..." or "median_rtt_us=... p99_rtt_us=...", with the raw
// counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "flags.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 64;

struct Setup {
  int fd;
  sockaddr_in target;
  std::uint32_t first;  // the first source address, in host order
  int sources;
  std::size_t size;
};

// A datagram to the target from the `source`-th loopback address, chosen per datagram with
// IP_PKTINFO, numbered in its first bytes.
class Outgoing {
 public:
  explicit Outgoing(const Setup& setup)
      : setup_(setup), payloads_(kBatch, std::string(setup.size, 'x')) {}

  void prepare(mmsghdr& msg, int slot, int source) {
    std::string& payload = payloads_[slot];
    ++number_;
    std::memcpy(payload.data(), &number_, std::min(payload.size(), sizeof number_));
    iov_[slot] = {payload.data(), payload.size()};
    msg.msg_hdr = {};
    msg.msg_hdr.msg_name = const_cast<sockaddr_in*>(&setup_.target);
    msg.msg_hdr.msg_namelen = sizeof setup_.target;
    msg.msg_hdr.msg_iov = &iov_[slot];
    msg.msg_hdr.msg_iovlen = 1;
    msg.msg_hdr.msg_control = control_[slot];
    msg.msg_hdr.msg_controllen = sizeof control_[slot];
    cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr =
        htonl(setup_.first + static_cast<std::uint32_t>(source % setup_.sources));
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }

 private:
  const Setup& setup_;
  std::vector<std::string> payloads_;
  std::uint64_t number_ = 0;
  iovec iov_[kBatch];
  alignas(cmsghdr) char control_[kBatch][CMSG_SPACE(sizeof(in_pktinfo))];
};

// Waits up to `ms` for a datagram; true when one is there.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

int flood(const Setup& setup, Clock::duration duration, int window) {
  Outgoing out(setup);
  mmsghdr send_msgs[kBatch];
  static char buffers[kBatch][2048];
  iovec iov_in[kBatch];
  mmsghdr recv_msgs[kBatch];
  long long inflight = 0, sent = 0, received = 0, counted = 0, stalls = 0;
  int next_source = 0;
  auto start = Clock::now();
  auto measure_from = start + std::chrono::milliseconds(300);  // let the server warm up
  auto end = measure_from + duration;
  for (;;) {
    auto now = Clock::now();
    if (now >= end) break;
    while (inflight < window) {
      int n = static_cast<int>(std::min<long long>(kBatch, window - inflight));
      for (int i = 0; i < n; ++i) out.prepare(send_msgs[i], i, next_source++);
      int r = sendmmsg(setup.fd, send_msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
      if (r <= 0) break;
      inflight += r;
      sent += r;
    }
    for (int i = 0; i < kBatch; ++i) {
      iov_in[i] = {buffers[i], sizeof buffers[i]};
      recv_msgs[i].msg_hdr = {};
      recv_msgs[i].msg_hdr.msg_iov = &iov_in[i];
      recv_msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = recvmmsg(setup.fd, recv_msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (r > 0) {
      inflight = std::max(0LL, inflight - r);
      received += r;
      if (Clock::now() >= measure_from) counted += r;
    } else if (!wait_readable(setup.fd, 20)) {
      inflight = 0;  // what was in flight is lost (a full buffer, a rate limit): send anew
      ++stalls;
    }
  }
  double seconds = std::chrono::duration<double>(duration).count();
  std::printf("echoed_per_second=%.0f sent=%lld received=%lld stalls=%lld\n", counted / seconds,
              sent, received, stalls);
  return 0;
}

int pingpong(const Setup& setup, Clock::duration duration, Clock::duration interval) {
  Outgoing out(setup);
  mmsghdr msg;
  char buffer[2048];
  std::vector<double> rtts;
  long long lost = 0;
  int source = 0;
  auto end = Clock::now() + duration;
  while (Clock::now() < end && rtts.size() < 1'000'000) {
    out.prepare(msg, 0, source++);
    auto sent_at = Clock::now();
    if (sendmsg(setup.fd, &msg.msg_hdr, 0) < 0) return 1;
    if (!wait_readable(setup.fd, 200) || recv(setup.fd, buffer, sizeof buffer, 0) < 0) {
      ++lost;
      continue;
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent_at).count());
    if (interval.count() > 0) std::this_thread::sleep_until(sent_at + interval);
  }
  if (rtts.empty()) {
    std::printf("median_rtt_us=nan p99_rtt_us=nan round_trips=0 lost=%lld\n", lost);
    return 1;
  }
  // Nearest rank.
  auto percentile = [&rtts](std::size_t p) {
    std::size_t rank = std::max<std::size_t>(1, (p * rtts.size() + 99) / 100);
    std::nth_element(rtts.begin(), rtts.begin() + (rank - 1), rtts.end());
    return rtts[rank - 1];
  };
  double median = percentile(50);
  double p99 = percentile(99);
  std::printf("median_rtt_us=%.2f p99_rtt_us=%.2f round_trips=%zu lost=%lld\n", median, p99,
              rtts.size(), lost);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  udprtt::FlagSet flags("echo_flood");
  const auto& port = flags.integer("port", 0, "Port of the server on 127.0.0.1 (needed)", 0, 65535);
  const std::string& mode = flags.text("mode", "flood", "flood or pingpong");
  const auto& duration = flags.value<std::chrono::nanoseconds>(
      "duration", "3s", "How long to measure", "duration",
      [](std::string_view v) -> udprtt::Expected<std::chrono::nanoseconds> {
        auto d = udprtt::parse_duration(v);
        if (d && (*d > std::chrono::minutes(1) || d->count() == 0)) {
          return udprtt::fail("not in (0, 1m]");
        }
        return d;
      });
  const auto& sources =
      flags.integer("sources", 1024, "Loopback source addresses to rotate over", 1, 65536);
  const auto& window = flags.integer("window", 256, "Datagrams in flight (flood)", 1, 4096);
  const auto& size =
      flags.integer("size", 64, "Payload bytes (8 or more, to hold the number)", 8, 1400);
  const auto& first = flags.value<std::uint32_t>(
      "first", "127.0.0.1", "The first loopback source address", "address",
      [](std::string_view v) -> udprtt::Expected<std::uint32_t> {
        in_addr a{};
        if (inet_pton(AF_INET, std::string(v).c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
          return udprtt::fail("not an IPv4 loopback address");
        }
        return ntohl(a.s_addr);
      });
  const auto& interval = flags.duration("interval", "0s", "Pause after each round trip (pingpong)",
                                        std::chrono::minutes(1), "1m");
  if (auto status = udprtt::parse_command_line(flags, udprtt::command_line(argc, argv))) {
    return *status;
  }
  if (port == 0 || (mode != "flood" && mode != "pingpong")) {
    std::fprintf(stderr, "echo_flood: -port is needed; -mode is flood or pingpong\n");
    return 2;
  }

  Setup setup{};
  setup.fd = socket(AF_INET, SOCK_DGRAM, 0);
  setup.sources = static_cast<int>(sources);
  setup.size = static_cast<std::size_t>(size);
  setup.first = first;
  setup.target.sin_family = AF_INET;
  setup.target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  setup.target.sin_port = htons(static_cast<std::uint16_t>(port));
  // Replies come back to every source address, so the socket takes any address, but only from
  // the loopback interface.
  const char device[] = "lo";
  if (setsockopt(setup.fd, SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device) != 0 &&
      setup.sources > 1) {
    std::perror("echo_flood: SO_BINDTODEVICE lo (needs root; or use -sources 1)");
    return 1;
  }
  int buffer = 4 << 20;
  setsockopt(setup.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(setup.sources > 1 ? INADDR_ANY : setup.first);
  if (bind(setup.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::perror("echo_flood: bind");
    return 1;
  }
  if (mode == "pingpong") return pingpong(setup, duration, interval);
  return flood(setup, duration, static_cast<int>(window));
}
