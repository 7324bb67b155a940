#include "io_poller.h"
#include "net_sockaddr.h"

namespace udprtt::io {

namespace {

// WSAPoll() watches sockets alone, so the waker is a loopback UDP socket that wake() sends a
// datagram to and the wait reads empty.
class WsaPoller : public Poller {
 public:
  explicit WsaPoller(Socket waker) : waker_(std::move(waker)) {}

  bool wait(Clock::time_point until) override {
    polled_.clear();
    polled_.push_back({static_cast<SOCKET>(waker_.get()), POLLRDNORM, 0});
    for (const Watched& one : watched_) {
      short events = 0;
      if ((one.events & readable) != 0) events |= POLLRDNORM;
      if ((one.events & writable) != 0) events |= POLLWRNORM;
      polled_.push_back({static_cast<SOCKET>(one.handle), events, 0});
    }
    found_.assign(watched_.size(), none);
    if (::WSAPoll(polled_.data(), static_cast<ULONG>(polled_.size()),
                  poll_timeout(Clock::now(), until)) == SOCKET_ERROR) {
      ::Sleep(10);  // out of resources: the caller looks again, a moment later
      return false;
    }
    for (std::size_t i = 0; i < watched_.size(); ++i) {
      const short got = polled_[i + 1].revents;
      found_[i] = ((got & POLLRDNORM) != 0 ? readable : none) |
                  ((got & POLLWRNORM) != 0 ? writable : none) |
                  ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? broken : none);
    }
    if (polled_[0].revents == 0) return false;
    char bytes[64];
    while (::recv(static_cast<SOCKET>(waker_.get()), bytes, sizeof bytes, 0) > 0) {
    }
    return true;
  }

  void wake() override {
    const char byte = 0;
    ::send(static_cast<SOCKET>(waker_.get()), &byte, 1, 0);
  }

 private:
  Socket waker_;
  std::vector<WSAPOLLFD> polled_;
};

}  // namespace

std::thread start_thread(std::function<void()> run) {
  return std::thread(std::move(run));
}

Expected<std::unique_ptr<Poller>> Poller::open() {
  Socket waker(
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!waker.open()) return fail(last_error_text());
  const SOCKET native = static_cast<SOCKET>(waker.get());
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  u_long non_blocking = 1;
  if (::bind(native, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(native, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      ::connect(native, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::ioctlsocket(native, FIONBIO, &non_blocking) != 0) {
    return fail(last_error_text());
  }
  return std::make_unique<WsaPoller>(std::move(waker));
}

}  // namespace udprtt::io
