// Change notifications on Linux: one inotify watch on each followed file (its inode, whatever
// name leads to it), taken through /proc/self/fd so that it is the file open and not whatever
// the name leads to a moment later.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "file_posix.h"
#include "io_base.h"

namespace udprtt::report {

namespace {

constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

// File systems whose files change on other machines, which tell this one nothing: NFS, SMB and
// CIFS, FUSE, AFS, 9P, Ceph, Coda.
bool remote(decltype(statfs::f_type) type) {
  constexpr std::array<unsigned long, 9> kRemote = {0x6969,     0x517B,     0xFF534D42,
                                                    0xFE534D42, 0x65735546, 0x5346414F,
                                                    0x01021997, 0x00C36400, 0x73757245};
  for (const unsigned long magic : kRemote) {
    if (static_cast<unsigned long>(type) == magic) return true;
  }
  return false;
}

class Inotify : public Watch {
 public:
  explicit Inotify(io::Descriptor fd) : fd_(std::move(fd)) {}

  std::optional<Token> add(File& file) override {
    const int descriptor = static_cast<PosixFile&>(file).descriptor();
    struct statfs system;
    if (::fstatfs(descriptor, &system) != 0 || remote(system.f_type)) return std::nullopt;
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kEvents);
    if (wd < 0) return std::nullopt;  // no watches left, or no /proc
    ++uses_[wd];
    return wd;
  }

  void remove(Token token) override {
    const auto it = uses_.find(token);
    if (it == uses_.end() || --it->second > 0) return;  // the system dropped it, or still used
    ::inotify_rm_watch(fd_.get(), token);
    uses_.erase(it);
  }

  Changes take() override {
    read_events();
    return std::exchange(changes_, {});
  }

  void wait(std::chrono::milliseconds most) override {
    // Woken at once by a move; writes are gathered for a while, so that ten thousand logs
    // written each second cost a few wakes a second, not one each.
    constexpr auto kGather = std::chrono::milliseconds(20);
    const auto end = std::chrono::steady_clock::now() + most;
    for (auto left = most; left.count() > 0;) {
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) > 0) {
        read_events();
        if (!changes_.moved.empty() || !changes_.dropped.empty() || changes_.lost) return;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kGather, left));
      }
      left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
    }
  }

 private:
  // Adds what the system has told since the last read to changes_.
  void read_events() {
    Changes& changes = changes_;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // nothing more for now
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        at += static_cast<ssize_t>(sizeof event + event.len);
        if (event.mask & IN_Q_OVERFLOW) changes.lost = true;
        const auto it = uses_.find(event.wd);
        if (it == uses_.end()) continue;  // removed already
        if (event.mask & (IN_IGNORED | IN_UNMOUNT)) {
          if (event.mask & IN_IGNORED) uses_.erase(it);
          changes.dropped.push_back(event.wd);
        } else if (event.mask & (IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF)) {
          changes.moved.push_back(event.wd);
        } else {
          changes.written.push_back(event.wd);
        }
      }
    }
  }

  const io::Descriptor fd_;
  Changes changes_;                    // read, not yet taken
  std::unordered_map<int, int> uses_;  // watch -> add()s not yet removed
};

}  // namespace

std::unique_ptr<Watch> system_watch() {
  io::Descriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return no_watch();
  return std::make_unique<Inotify>(std::move(fd));
}

}  // namespace udprtt::report
