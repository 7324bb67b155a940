/*
 * Checks that wakes merge until drained and end another thread's wait and, off Windows, that a
 * moved descriptor closes the right handle and that one numbered 0 is moved above the standard
 * streams. readable() is the probe: 0ms asks for the state now, while a longer wait is a bound
 * that ends as soon as the handle is readable.
 */
#include "io_descriptor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net_sockaddr.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace udprtt::io {
namespace {

using namespace std::chrono_literals;

// Whether `handle` becomes readable within `wait`.
bool readable(Handle handle, std::chrono::milliseconds wait) {
#if defined(_WIN32)
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(handle), &set);
  timeval timeout = {0, static_cast<long>(wait.count() * 1000)};
  return ::select(0, &set, nullptr, nullptr, &timeout) > 0;
#else
  pollfd polled = {handle, POLLIN, 0};
  return ::poll(&polled, 1, static_cast<int>(wait.count())) > 0;
#endif
}

TEST(WakerTest, WakesAreTakenTogetherByOneDrain) {
  auto waker = Waker::open();
  ASSERT_TRUE(waker) << waker.error().text;
  EXPECT_FALSE(readable(waker->handle(), 0ms));
  for (int i = 0; i < 3; ++i) waker->wake();
  EXPECT_TRUE(readable(waker->handle(), 1000ms));
  waker->drain();
  EXPECT_FALSE(readable(waker->handle(), 0ms));
  waker->wake();  // a drained waker wakes again
  EXPECT_TRUE(readable(waker->handle(), 1000ms));
}

TEST(WakerTest, EndsAnotherThreadsWait) {
  auto waker = Waker::open();
  ASSERT_TRUE(waker) << waker.error().text;
  std::thread waking([&waker] {
    // Gives the main thread time to be waiting already; an earlier wake would still be seen, as
    // the handle stays readable until drained.
    std::this_thread::sleep_for(50ms);
    waker->wake();
  });
  EXPECT_TRUE(readable(waker->handle(), 10000ms));
  waking.join();
}

#if !defined(_WIN32)
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(DescriptorTest, MovedOntoAnotherClosesItsOwnOnce) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Descriptor kept(ends[0]);
  {
    Descriptor replaced(ends[1]);
    // Closes ends[1] at once and empties `kept`, so that ends[0] has a single owner and closes
    // with the block.
    replaced = std::move(kept);
    EXPECT_FALSE(is_open(ends[1]));
    EXPECT_EQ(replaced.get(), ends[0]);
    EXPECT_FALSE(kept.valid());
  }
  EXPECT_FALSE(is_open(ends[0]));
}

// A program started with standard input closed: the first descriptor it opens is 0.
TEST(DescriptorTest, AboveStandardStreamsMovesOffAFreedStream) {
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDIN_FILENO);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // POSIX hands out the lowest free number, so the pipe's read end lands on the 0 just closed.
  ASSERT_EQ(ends[0], STDIN_FILENO);
  Descriptor write_end(ends[1]);
  auto moved = above_standard_streams(Descriptor(ends[0]));
  // Noted before dup2() puts the saved input back on 0, after which it would be open either way.
  const bool stdin_taken = is_open(STDIN_FILENO);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_GT(moved->get(), STDERR_FILENO);
  EXPECT_FALSE(stdin_taken);
  EXPECT_EQ(::fcntl(moved->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);  // still the pipe's read end
  EXPECT_TRUE(readable(moved->get(), 1000ms));
}
#endif

}  // namespace
}  // namespace udprtt::io
