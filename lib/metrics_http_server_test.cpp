// The server against clients that do not read, read slowly or all at once: a scrape from
// elsewhere gets its whole page, and no more than kMaxPages pages are ever held.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics_http.h"

namespace udprtt::metrics::http {
namespace {

using namespace std::chrono_literals;

// The thread sanitizer's shadow memory adds to every page's resident size, and the address
// sanitizer keeps what is freed resident a while (its quarantine), so under either the process's
// peak says nothing of the pages held: the pages alive are counted instead.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakTellsThePages = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kPeakTellsThePages = false;
#else
constexpr bool kPeakTellsThePages = true;
#endif
#else
constexpr bool kPeakTellsThePages = true;
#endif

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kBlocks = 64;  // a page of 16 MiB, past what the sockets' buffers hold

// A page of bytes that do not compress, so that its gzip is as big as its text.
const PageData& noise_page() {
  static const Page page = [] {
    std::string text(kBlock * kBlocks, '\0');
    std::uint64_t state = 88172645463325252u;
    for (char& c : text) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      c = static_cast<char>(state);
    }
    return page_of(text);
  }();
  return *page;
}

// A page that takes 300 ms to write, counting the pages alive at once.
struct SlowPages {
  std::atomic<int> alive = 0, most_alive = 0, built = 0;

  Serve serve() {
    noise_page();
    return [this](std::size_t) {
      std::this_thread::sleep_for(300ms);
      ++built;
      const int now = ++alive;
      for (int seen = most_alive; now > seen && !most_alive.compare_exchange_weak(seen, now);) {
      }
      return Page(new PageData(noise_page()), [this](const PageData* page) {
        --alive;
        delete page;
      });
    };
  }
};

std::size_t peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// A client socket from 127.0.`host`.1, a /24 of its own, its receive buffer small when
// `small_buffer`, which has sent a GET.
int request_from(int host, std::uint16_t port, bool small_buffer = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (small_buffer) {
    const int size = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000001 | static_cast<std::uint32_t>(host) << 8);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  sockaddr_in server = local;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  timeval patience{60, 0};  // a server that never answers fails the test, not hangs it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
    const std::string_view get = "GET /metrics HTTP/1.1\r\n\r\n";
    [[maybe_unused]] const ssize_t sent = ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  }
  return fd;
}

// Reads the response to its end, at most `rate` bytes a second (0: as fast as it comes). Gives
// the body's length when the whole of what the head announced came, else -1.
long long read_page(int fd, std::size_t rate = 0) {
  std::string head;
  std::size_t body = 0;
  char buffer[64 * 1024];
  const auto started = std::chrono::steady_clock::now();
  std::size_t total = 0;
  for (;;) {
    const std::size_t want = rate == 0 ? sizeof buffer : std::min(sizeof buffer, rate / 20);
    const ssize_t got = ::recv(fd, buffer, want, 0);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
    if (const std::size_t end = head.find("\r\n\r\n"); end == std::string::npos) {
      head.append(buffer, static_cast<std::size_t>(got));
      if (const std::size_t at = head.find("\r\n\r\n"); at != std::string::npos) {
        body = head.size() - at - 4;
        head.resize(at + 4);
      }
    } else {
      body += static_cast<std::size_t>(got);
    }
    if (rate != 0) {
      std::this_thread::sleep_until(started + std::chrono::microseconds(total * 1'000'000 / rate));
    }
  }
  ::close(fd);
  const std::size_t at = head.find("Content-Length: ");
  if (!head.starts_with("HTTP/1.1 200 OK\r\n") || at == std::string::npos ||
      std::stoull(head.substr(at + 16)) != body) {
    return -1;
  }
  return static_cast<long long>(body);
}

std::unique_ptr<Server> open_server(SlowPages& pages) {
  auto server =
      Server::open(net::Address{.family = net::Address::Family::ipv4, .ip = {127, 0, 0, 1}},
                   {"text/plain"}, pages.serve());
  EXPECT_TRUE(server.has_value());
  return server ? std::move(*server) : nullptr;
}

TEST(Server, AScrapeFromElsewhereIsWholeWhileOthersCrowdAndDoNotRead) {
  SlowPages pages;
  const std::size_t before = peak_kib();
  std::unique_ptr<Server> server = open_server(pages);
  ASSERT_TRUE(server);
  // 64 that ask and never read: once their page starts to come, it is theirs and held.
  std::vector<int> stalled;
  for (int i = 0; i < 64; ++i) stalled.push_back(request_from(1, server->port(), true));
  pollfd first{stalled[0], POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 30'000), 1);
  // 20 at once from one address, and one from another, while those hold their page.
  std::vector<long long> crowd(20);
  std::vector<std::thread> readers;
  for (long long& length : crowd) {
    readers.emplace_back(
        [&length, &server] { length = read_page(request_from(3, server->port())); });
  }
  const long long other = read_page(request_from(2, server->port()));
  for (std::thread& reader : readers) reader.join();
  for (const int fd : stalled) ::close(fd);

  EXPECT_EQ(other, static_cast<long long>(kBlock * kBlocks));
  for (const long long length : crowd) EXPECT_EQ(length, static_cast<long long>(kBlock * kBlocks));
  EXPECT_LE(pages.most_alive, static_cast<int>(kMaxPages));
  EXPECT_LE(pages.built, 3);  // the crowd and the other share a page, or two
  // The process's peak: the pages held, a copy of one in the test's making, little else.
  if (kPeakTellsThePages) {
    EXPECT_LT(peak_kib() - before, (kMaxPages + 2) * kBlock * kBlocks / 1024);
  }
}

TEST(Server, AReaderThatKeepsReadingSlowlyGetsTheWholePage) {
  SlowPages pages;
  std::unique_ptr<Server> server = open_server(pages);
  ASSERT_TRUE(server);
  // 2 MB/s: the page takes some seconds past the stall limit, with progress throughout.
  EXPECT_EQ(read_page(request_from(1, server->port(), true), 2'000'000),
            static_cast<long long>(kBlock * kBlocks));
}

TEST(Server, AScrapeWaitsNoLongerThanItsDeadlineForSlowReadersThatHoldBothPages) {
  // Two readers that keep taking a little each second, from pages of their own: a third
  // request waits its deadline, then the older page's reader is closed to make room.
  SlowPages pages;
  std::unique_ptr<Server> server = open_server(pages);
  ASSERT_TRUE(server);
  std::atomic<bool> done = false;
  std::vector<std::thread> tricklers;
  for (const int host : {1, 4}) {
    const int fd = request_from(host, server->port(), true);
    pollfd started{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&started, 1, 30'000), 1);
    tricklers.emplace_back([fd, &done] {
      std::vector<char> buffer(kProgressBytes);
      while (!done) {
        [[maybe_unused]] const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        std::this_thread::sleep_for(500ms);
      }
      ::close(fd);
    });
  }
  EXPECT_EQ(read_page(request_from(2, server->port())), static_cast<long long>(kBlock * kBlocks));
  done = true;
  for (std::thread& trickler : tricklers) trickler.join();
  EXPECT_LE(pages.most_alive, static_cast<int>(kMaxPages));
}

// Whether the response has begun to come: the connection holds a page (or a refusal).
void wait_for_response(int fd) {
  pollfd started{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&started, 1, 30'000), 1);
}

TEST(Server, ReadersThatHoldEveryPlaceTheyMayGiveWayToANewScrape) {
  SlowPages pages;
  std::unique_ptr<Server> server = open_server(pages);
  ASSERT_TRUE(server);
  // Readers that asked and take nothing, from four /24s, as many as each may hold: a source's
  // share keeps two of them from holding every place, and the last sixteen places are kept
  // for new requests, which the ones past 112 are told to retry.
  std::vector<int> holders;
  for (int host = 1; host <= 4; ++host) {
    for (std::size_t i = 0; i < kMaxPerSource; ++i) {
      holders.push_back(request_from(host, server->port(), true));
    }
  }
  for (const int fd : holders) wait_for_response(fd);
  std::size_t refused = 0;
  for (const int fd : holders) {
    char status[13] = {};
    if (::recv(fd, status, 12, MSG_PEEK) == 12 && std::string_view(status) == "HTTP/1.1 503") {
      ++refused;
    }
  }
  EXPECT_EQ(refused, 4 * kMaxPerSource - kMaxAsked);
  // Once they have had their page a while, the one that has held it longest makes room.
  std::this_thread::sleep_for(kHeldBeforeGivingWay);
  EXPECT_EQ(read_page(request_from(5, server->port())), static_cast<long long>(kBlock * kBlocks));
  for (const int fd : holders) ::close(fd);
}

}  // namespace
}  // namespace udprtt::metrics::http
