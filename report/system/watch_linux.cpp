// Change notifications on Linux: one inotify watch on each followed file (its inode, whatever
// name leads to it), taken through /proc/self/fd so that it is the file open and not whatever
// the name leads to a moment later.
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "watch.h"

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
  explicit Inotify(int fd) : fd_(fd) {}
  ~Inotify() override { ::close(fd_); }
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  std::optional<Token> add(std::FILE* file) override {
    const int descriptor = ::fileno(file);
    struct statfs system;
    if (::fstatfs(descriptor, &system) != 0 || remote(system.f_type)) return std::nullopt;
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kEvents);
    if (wd < 0) return std::nullopt;  // no watches left, or no /proc
    ++uses_[wd];
    return wd;
  }

  void remove(Token token) override {
    const auto it = uses_.find(token);
    if (it == uses_.end() || --it->second > 0) return;  // the system dropped it, or still used
    ::inotify_rm_watch(fd_, token);
    uses_.erase(it);
  }

  Changes take() override {
    Changes changes;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // nothing more for now
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        at += static_cast<ssize_t>(sizeof event + event.len);
        if (event.mask & IN_Q_OVERFLOW) changes.lost = true;
        const auto it = uses_.find(event.wd);
        if (it == uses_.end()) continue;  // removed already
        if (event.mask & IN_IGNORED) uses_.erase(it);
        if (event.mask & (IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          changes.moved.push_back(event.wd);
        } else {
          changes.written.push_back(event.wd);
        }
      }
    }
    return changes;
  }

 private:
  const int fd_;
  std::unordered_map<int, int> uses_;  // watch -> add()s not yet removed
};

}  // namespace

std::unique_ptr<Watch> Watch::open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Watch::none();
  return std::make_unique<Inotify>(fd);
}

}  // namespace udprtt::report
