#include "follow_logs.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "escape.h"
#include "input.h"
#include "live.h"
#include "log_name.h"

namespace udprtt::report {

namespace {

// What one read of a log takes at most.
constexpr std::size_t kBlock = 64 * 1024;

// A live log of a folder: its rotations (b.log.1, b.log.2.gz, b-20261218.log) are done with.
bool is_log_name(std::string_view name) {
  return name.size() > 4 && name.ends_with(".log") &&
         log_name(name).rotation == LogName::Rotation::live;
}

}  // namespace

// One log followed. Its figures are shared under their lock with the threads that serve and
// write them; where the reading stands is the reading thread's alone.
class FollowedLogs::Log final : public Tail::Reader {
 public:
  Log(FollowedLogs& owner, std::string name, std::string folder)
      : name(std::move(name)),
        folder(std::move(folder)),
        tail(owner.files_, this->name, *this, owner.block_, owner.watch_.get()),
        owner_(owner) {}
  Log(const Log&) = delete;  // the decoder hands its lines to this log
  Log& operator=(const Log&) = delete;

  const std::string name;    // the `log` label: as named, or the folder's name and the file's
  const std::string folder;  // the folder it was found in; empty for a log named itself
  const std::int64_t found_seconds = Instant::now().unix_seconds();

  std::mutex mutex;
  // Made when the log is first opened: one waiting or skipped holds next to nothing.
  std::unique_ptr<LiveLog> live;

  Tail tail;
  bool told = false;      // watched, and changed since it was last looked at
  bool pending = false;   // more to read than the last poll took
  bool look_now = false;  // changed at its name: looked at wholly at the next poll
  int listings_absent = 0;
  bool said_waiting = false;
  std::optional<FileFault> skipped;  // the reason, said and counted once; set under logs_mutex_

  void feed(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    decoder_.feed(bytes);
  }

  void finish() override {
    std::lock_guard lock(mutex);
    decoder_.finish();
    live->settle();
  }

  // The client writes a decoding error, its datagram included, at once, so one read so far is
  // whole.
  void settle() override {
    std::lock_guard lock(mutex);
    live->settle();
  }

  void let_go(FileFault reason, const std::string& text) override {
    owner_.count_skip(*this, reason, text);
    --owner_.open_count_;
  }

  void rewatched(std::optional<Watch::Token> was, std::optional<Watch::Token> now) override {
    owner_.rewatched(*this, was, now);
  }

 private:
  FollowedLogs& owner_;
  LineSink sink_{[this](std::string_view line, bool too_long) { live->add(line, too_long); }};
  LogDecoder decoder_{sink_};
};

FollowedLogs::FollowedLogs(FileSystem& files, const std::vector<std::string>& names,
                           std::uint64_t most_open, Say say)
    : files_(files),
      most_open_(most_open),
      say_(std::move(say)),
      watch_(files.watch()),
      block_(kBlock) {
  std::vector<FileIdentity> folders;  // a folder named twice, spelt either way, is one
  for (const std::string& name : names) {
    if (name != "-" && files_.is_folder(name)) {
      const auto id = files_.identity(name);
      if (id && std::find(folders.begin(), folders.end(), *id) != folders.end()) continue;
      if (id) folders.push_back(*id);
      folders_.push_back({name, false});
    } else {
      add(name, "");
    }
  }
}

FollowedLogs::~FollowedLogs() = default;

FollowedLogs::Current FollowedLogs::current() {
  std::lock_guard lock(logs_mutex_);
  std::vector<std::shared_ptr<Log>> logs;
  logs.reserve(logs_.size());
  std::vector<std::pair<std::string, FileFault>> skipped;
  for (const auto& entry : logs_) {
    logs.push_back(entry.second);
    // Past the limit on open logs, thousands may be skipped at once for want of room, not for
    // their own sake: the count by reason tells of those.
    const auto reason = entry.second->skipped;
    if (reason && reason != FileFault::too_many_open && skipped.size() < kSkippedNamed) {
      skipped.emplace_back(escape_controls(entry.first), *reason);  // as the figures' `log`
    }
  }
  return {std::move(logs), counts_, std::move(skipped)};
}

FollowedLogs::Counts FollowedLogs::counts() {
  std::lock_guard lock(logs_mutex_);
  Counts counts = counts_;
  counts.open = open_count_.load();
  return counts;
}

std::map<std::string, std::uint64_t> FollowedLogs::lines_read() {
  std::map<std::string, std::uint64_t> read;
  const auto logs = current().logs;
  for (const auto& log : logs) {
    std::lock_guard lock(log->mutex);
    read[log->name] = log->live ? log->live->lines() : 0;
  }
  return read;
}

std::vector<std::pair<std::string, FileFault>> FollowedLogs::skipped_now() {
  return current().skipped;
}

void FollowedLogs::read_each(const std::function<void(const LogView& log)>& read) {
  const auto logs = current().logs;
  for (const auto& log : logs) {
    std::lock_guard lock(log->mutex);
    if (log->live) read({log->name, log->found_seconds, *log->live});
  }
}

bool FollowedLogs::several() {
  std::lock_guard lock(logs_mutex_);
  return logs_.size() > 1 || !folders_.empty();
}

Expected<void> FollowedLogs::follow_stdin() {
  Log& log = *logs_.begin()->second;
  const auto in = files_.standard_input();
  open_count_ = 1;
  {
    std::lock_guard lock(log.mutex);
    if (!log.live) log.live = std::make_unique<LiveLog>();
  }
  for (;;) {
    auto n = in->read(block_.data(), block_.size());
    if (!n) return fail("reading standard input: " + n.error().text);
    if (*n == 0) break;
    log.feed({block_.data(), *n});
    // A short read took all there was: a pipe gives whole writes of the client's size.
    if (*n < block_.size()) log.settle();
  }
  log.finish();
  {
    std::lock_guard lock(log.mutex);
    log.live->end_input();
  }
  return {};
}

void FollowedLogs::add(const std::string& name, const std::string& folder) {
  std::lock_guard lock(logs_mutex_);
  logs_.try_emplace(name, std::make_shared<Log>(*this, name, folder));
}

void FollowedLogs::count_skip(Log& log, FileFault reason, const std::string& text) {
  if (log.skipped == reason) return;
  const bool newly = !log.skipped;
  // Past the limit, thousands of logs may be skipped at once: the first tells for all.
  if (reason != FileFault::too_many_open) {
    say_("skipping " + escape_controls(log.name) + ": " + text);
  } else if (!said_too_many_) {
    say_("skipping " + escape_controls(log.name) +
         " and any more logs while too many are open: " + text);
    said_too_many_ = true;
  }
  std::lock_guard lock(logs_mutex_);
  log.skipped = reason;
  ++counts_[reason];
  if (newly) ++counts_.skipping;
}

void FollowedLogs::close(Log& log) {
  if (!log.tail.is_open()) return;
  log.tail.close();
  --open_count_;
}

void FollowedLogs::scan() {
  for (Folder& folder : folders_) {
    auto names = files_.list(folder.name);
    if (!names) {
      if (!folder.said)
        say_("cannot list " + escape_controls(folder.name) + ": " + names.error().text);
      folder.said = true;
      names = std::vector<std::string>{};
    } else {
      folder.said = false;
    }
    // Hashed: a folder of ten thousand logs is listed every few seconds.
    std::unordered_set<std::string> here;
    here.reserve(names->size());
    for (std::string& log : logs_in_folder(folder.name, *names, is_log_name)) {
      if (!logs_.contains(log)) add(log, folder.name);
      here.insert(std::move(log));
    }
    for (auto it = logs_.begin(); it != logs_.end();) {
      Log& log = *it->second;
      if (log.folder != folder.name || here.contains(log.name)) {
        if (log.folder == folder.name) log.listings_absent = 0;
        ++it;
        continue;
      }
      if (++log.listings_absent < kListingsAbsent) {
        ++it;
        continue;
      }
      if (log.tail.is_open()) log.tail.read(false);  // what was written before it went
      close(log);
      std::lock_guard lock(logs_mutex_);
      if (log.skipped) --counts_.skipping;
      it = logs_.erase(it);
    }
  }
  for (auto& [name, log] : logs_) {
    if (!log->tail.is_open()) open(*log);
  }
}

bool FollowedLogs::poll() {
  const bool lost = take_changes();
  const bool sweep = ++polls_ % kWatchedPollsPerLook == 0;
  // A log with more to read than one poll takes (a long one caught up with at start) is read on
  // at once, in turn with the others.
  bool more = false;
  const auto look = [&](Log& log) {
    if (!log.tail.is_open() || !due(log, lost || sweep)) return;
    log.pending = log.tail.poll(log.tail.is_watched(), std::exchange(log.look_now, false));
    if (log.pending) more = true;
  };
  // Every log while some are not watched or have more to read, else those told of alone.
  if (lost || sweep || more_ || open_count_.load() > std::ssize(watched_)) {
    for (auto& [name, log] : logs_) look(*log);
  } else {
    for (Log* log : told_) look(*log);
  }
  more_ = more;
  return more;
}

void FollowedLogs::rewatched(Log& log, std::optional<Watch::Token> was,
                             std::optional<Watch::Token> now) {
  if (was) {
    for (auto [it, end] = watched_.equal_range(*was); it != end; ++it) {
      if (it->second == &log) {
        watched_.erase(it);
        break;
      }
    }
  }
  if (now) watched_.emplace(*now, &log);
  log.told = false;
}

// Marks the watched logs the system told of. A log changed at its name is looked at now: its
// watch is kept while its name still leads to its file (an attribute changed, a link made), else
// it is looked at in turn, as one not watched, until its file is opened anew. Gives whether some
// changes went untold.
bool FollowedLogs::take_changes() {
  const Watch::Changes changes = watch_->take();
  told_.clear();
  const auto tell = [&](Watch::Token token) {
    for (auto [it, end] = watched_.equal_range(token); it != end; ++it) {
      it->second->told = true;
      told_.push_back(it->second);
    }
  };
  for (const Watch::Token token : changes.written) tell(token);
  const auto let_go = [&](Watch::Token token, bool unless_named) {
    std::vector<Log*> logs;
    for (auto [it, end] = watched_.equal_range(token); it != end; ++it) logs.push_back(it->second);
    for (Log* log : logs) {
      log->look_now = true;
      if (!unless_named || !log->tail.still_named()) log->tail.unwatch();
    }
    if (!logs.empty()) tell(token);
  };
  for (const Watch::Token token : changes.moved) let_go(token, true);
  for (const Watch::Token token : changes.dropped) let_go(token, false);
  return changes.lost;
}

void FollowedLogs::wait(std::chrono::milliseconds most) {
  // A log whose name has gone waits for its next file, which a fast rotation keeps for a moment.
  constexpr std::chrono::milliseconds kAwaiting(20);
  const bool awaiting = std::any_of(logs_.begin(), logs_.end(), [](const auto& entry) {
    return entry.second->tail.is_open() && entry.second->tail.awaiting();
  });
  watch_->wait(awaiting ? std::min(most, kAwaiting) : most);
}

// Whether to poll the log now: a watched one when told of, or with more to read, or at a look
// at every log.
bool FollowedLogs::due(Log& log, bool every) {
  if (!log.tail.is_watched()) return true;
  if (!log.told && !log.pending && !every) return false;
  log.told = false;
  return true;
}

void FollowedLogs::open(Log& log) {
  if (static_cast<std::uint64_t>(open_count_.load()) >= most_open_) {
    count_skip(log, FileFault::too_many_open,
               "too many open files (the most this process may hold)");
    return;
  }
  auto opened = log.tail.open();
  if (!opened) {
    if (opened.error().reason != FileFault::absent) {
      count_skip(log, opened.error().reason, opened.error().text);
    } else if (log.folder.empty() && !log.said_waiting) {
      say_("waiting for " + escape_controls(log.name) + " to appear: " + opened.error().text);
      log.said_waiting = true;
    }
    return;
  }
  if (log.skipped) {
    say_("following " + escape_controls(log.name) + " again");
    std::lock_guard lock(logs_mutex_);
    --counts_.skipping;
    log.skipped.reset();
  }
  ++open_count_;
  {
    std::lock_guard lock(log.mutex);
    if (!log.live) log.live = std::make_unique<LiveLog>();
  }
  log.pending = log.tail.read(true);
  if (log.pending) more_ = true;
}

}  // namespace udprtt::report
