/*
 * Runs the wait on WSAPoll(), with the waker's socket in entry 0 and watched socket i in entry i +
 * 1, and translates the results into Events for ready(). Threads start plainly here, with no
 * signal mask to arrange.
 */
#include "io_poller.h"
#include "net_sockaddr.h"

namespace udprtt::io {

bool Poller::wait(Clock::time_point until) {
  std::vector<WSAPOLLFD> polled;
  polled.reserve(watched_.size() + 1);
  polled.push_back({static_cast<SOCKET>(waker_.handle()), POLLRDNORM, 0});
  for (const Watched& one : watched_) {
    // Stays 0 for a socket watched for nothing, which can still be found broken.
    short events = 0;
    if ((one.events & readable) != 0) events |= POLLRDNORM;
    if ((one.events & writable) != 0) events |= POLLWRNORM;
    polled.push_back({static_cast<SOCKET>(one.handle), events, 0});
  }
  found_.assign(watched_.size(), none);
  if (::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()),
                poll_timeout(Clock::now(), until)) == SOCKET_ERROR) {
    ::Sleep(10);  // out of resources: the caller looks again, a moment later
    return false;
  }
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    const short got = polled[i + 1].revents;
    found_[i] = ((got & POLLRDNORM) != 0 ? readable : none) |
                ((got & POLLWRNORM) != 0 ? writable : none) |
                ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? broken : none);
  }
  // found_ is filled by now, so a woken caller can read ready() too; draining lets the next wait()
  // block again.
  if (polled[0].revents == 0) return false;
  waker_.drain();
  return true;
}

std::thread start_thread(std::function<void()> run) {
  return std::thread(std::move(run));
}

Expected<Poller> Poller::open() {
  Expected<Waker> waker = Waker::open();
  if (!waker) return std::unexpected(waker.error());
  return Poller(std::move(*waker));
}

}  // namespace udprtt::io
