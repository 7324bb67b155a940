#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "io_poller.h"

namespace udprtt::io {

namespace {

// The waker is a pipe that wake() writes a byte to and the wait reads empty.
class PosixPoller : public Poller {
 public:
  PosixPoller(Socket in, Socket out) : in_(std::move(in)), out_(std::move(out)) {}

  bool wait(Clock::time_point until) override {
    polled_.clear();
    polled_.push_back({in_.get(), POLLIN, 0});
    for (const Watched& one : watched_) {
      short events = 0;
      if ((one.events & readable) != 0) events |= POLLIN;
      if ((one.events & writable) != 0) events |= POLLOUT;
      polled_.push_back({one.handle, events, 0});
    }
    found_.assign(watched_.size(), none);
    if (::poll(polled_.data(), polled_.size(), poll_timeout(Clock::now(), until)) < 0) {
      return false;  // EINTR, or ENOMEM: the caller looks again
    }
    for (std::size_t i = 0; i < watched_.size(); ++i) {
      const short got = polled_[i + 1].revents;
      found_[i] = ((got & POLLIN) != 0 ? readable : none) |
                  ((got & POLLOUT) != 0 ? writable : none) |
                  ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? broken : none);
    }
    if (polled_[0].revents == 0) return false;
    char bytes[64];
    while (::read(in_.get(), bytes, sizeof bytes) > 0) {
    }
    return true;
  }

  void wake() override {
    const char byte = 0;
    while (::write(out_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  Socket in_, out_;
  std::vector<pollfd> polled_;
};

}  // namespace

std::thread start_thread(std::function<void()> run) {
  sigset_t all, before;
  sigfillset(&all);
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

Expected<std::unique_ptr<Poller>> Poller::open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return fail(last_error_text());
  return std::make_unique<PosixPoller>(Socket(ends[0]), Socket(ends[1]));
}

}  // namespace udprtt::io
