// A batched echo loop, as a yardstick: recvmmsg of up to 64 (returning once one is there), then
// sendmmsg of them all, one thread.
//   echo_batched PORT    listens on 127.0.0.1:PORT until killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

constexpr int kBatch = 64;
constexpr std::size_t kSize = 65536;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: echo_batched PORT\n");
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("echo_batched: bind");
    return 1;
  }
  static char buffers[kBatch][kSize];
  static sockaddr_storage peers[kBatch];
  static iovec iov[kBatch];
  static mmsghdr msgs[kBatch];
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {buffers[i], kSize};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
    for (int sent = 0; sent < n;) {
      int r = sendmmsg(fd, msgs + sent, static_cast<unsigned>(n - sent), 0);
      sent += r > 0 ? r : 1;
    }
  }
}
