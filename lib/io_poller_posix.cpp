/*
 * Waits in one poll() over the waker's pipe and the watched sockets, then turns the returned bits
 * into Events, kept for ready() until the next wait. The waker sits at index 0, so watched socket
 * i is entry i + 1.
 */
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include "io_poller.h"

namespace udprtt::io {

bool Poller::wait(Clock::time_point until) {
  std::vector<pollfd> polled;
  polled.reserve(watched_.size() + 1);
  polled.push_back({waker_.handle(), POLLIN, 0});
  for (const Watched& one : watched_) {
    short events = 0;
    if ((one.events & readable) != 0) events |= POLLIN;
    if ((one.events & writable) != 0) events |= POLLOUT;
    polled.push_back({one.handle, events, 0});
  }
  // Cleared before the wait, so that after a failed poll() ready() gives none and not the findings
  // of the wait before.
  found_.assign(watched_.size(), none);
  if (::poll(polled.data(), polled.size(), poll_timeout(Clock::now(), until)) < 0) {
    return false;  // EINTR, or ENOMEM: the caller looks again
  }
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    const short got = polled[i + 1].revents;
    found_[i] = ((got & POLLIN) != 0 ? readable : none) | ((got & POLLOUT) != 0 ? writable : none) |
                ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? broken : none);
  }
  if (polled[0].revents == 0) return false;
  waker_.drain();
  return true;
}

std::thread start_thread(std::function<void()> run) {
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so signals are blocked around the creation and the
  // caller's mask is restored on both ways out.
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    std::thread thread(std::move(run));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
}

Expected<Poller> Poller::open() {
  Expected<Waker> waker = Waker::open();
  if (!waker) return std::unexpected(waker.error());
  return Poller(std::move(*waker));
}

}  // namespace udprtt::io
