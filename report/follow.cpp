#include "follow.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "console.h"
#include "file.h"
#include "input.h"
#include "instant.h"
#include "live.h"
#include "log_name.h"
#include "metrics.h"
#include "watch.h"

namespace udprtt::report {

namespace {

using namespace std::chrono_literals;

// How often the end of each log is looked at again: a log grows by a line a second.
constexpr auto kPollEvery = 200ms;
// An idle log is looked at for a rotation or a rewrite at every this many polls (a second): its
// size alone, at every poll, tells whether it grew or was cut short.
constexpr int kIdlePollsPerCheck = 5;
// A watched log is looked at when the system tells that it changed, and at every this many polls
// (ten seconds) all the same, should a change have gone untold.
constexpr int kWatchedPollsPerLook = 50;
// Folders are listed again, and logs that could not be opened tried again, this often.
constexpr auto kScanEvery = 2s;
// A folder's log whose name has gone goes after this many listings without it: a rotation that
// renames it and makes it anew leaves the name missing for a moment only.
constexpr int kListingsAbsent = 2;
// What one poll reads of one log at most, so that a log written faster than it is read keeps
// no other waiting.
constexpr std::size_t kBlock = 64 * 1024;
constexpr int kBlocksPerPoll = 16;
// Descriptors kept free of logs, for the metrics endpoint's connections and the system's needs.
constexpr std::uint64_t kSpareFiles = metrics::kMaxConnections + 64;

constexpr std::array<std::string_view, 7> kSkipReasons = {
    "unreadable",   "too_many_open", "link_loop", "not_a_file",
    "size_unknown", "read_error",    "other"};

std::string_view reason_name(OpenRefusal reason) {
  switch (reason) {
    case OpenRefusal::unreadable:
      return "unreadable";
    case OpenRefusal::too_many_open:
      return "too_many_open";
    case OpenRefusal::link_loop:
      return "link_loop";
    case OpenRefusal::not_a_file:
      return "not_a_file";
    case OpenRefusal::size_unknown:
      return "size_unknown";
    default:
      return "other";
  }
}

// Opens a log to follow whose size can be told: the follower reads a log by its size, and one
// that reports 0 while it reads data (a link to a kernel's pseudo-file) would be taken as cut
// short at every look, and read again from its start forever.
std::expected<OpenedFile, OpenFailure> open_log(const std::string& name) {
  auto opened = open_followed(name);
  if (!opened) return opened;
  const auto refused = [](const char* why) {
    return std::unexpected(OpenFailure{OpenRefusal::size_unknown, why});
  };
  std::FILE* file = opened->get();
  const auto size = size_of(file);
  if (!size) return refused("the system cannot tell its size");
  if (*size == 0) {
    char first;
    const auto n = read_at(file, 0, &first, 1);
    // Unless an empty log was written to just now, and has grown since.
    if (n && *n > 0 && size_of(file).value_or(0) == 0) {
      return refused("its size reads 0 while it holds data (a pseudo-file)");
    }
  }
  return opened;
}

// The first bytes of the file being read, kept to tell when it has been written anew in place
// (`cat new > log` within one look: the same file, no shorter, other content).
class LogStart {
 public:
  static constexpr std::size_t kKept = 256;

  // Keeps what is still missing of the first bytes; `offset` is where `bytes` begin in the file.
  void read(std::uint64_t offset, std::string_view bytes) {
    if (offset >= kKept || offset != kept_.size()) return;
    kept_.append(bytes.substr(0, kKept - kept_.size()));
  }

  // Whether the file still begins with the bytes kept. Only those are compared: a log still
  // being written its first line has fewer.
  Expected<bool> same(std::FILE* file) const {
    char now[kKept];
    std::size_t size = 0;
    while (size < kept_.size()) {
      auto n = read_at(file, size, now + size, kept_.size() - size);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return false;
      size += *n;
    }
    return std::string_view(now, size) == kept_;
  }

  void clear() { kept_.clear(); }

 private:
  std::string kept_;
};

// One log followed. Its figures are shared under their lock with the threads that serve and
// write them; where the reading stands is the reading thread's alone.
class Log {
 public:
  Log(std::string name, std::string folder) : name(std::move(name)), folder(std::move(folder)) {
    since.unix_seconds = Instant::now().unix_seconds();  // the first interval: since it was found
  }
  Log(const Log&) = delete;  // the decoder hands its lines to this log
  Log& operator=(const Log&) = delete;

  const std::string name;    // the `log` label: as named, or the folder's name and the file's
  const std::string folder;  // the folder it was found in; empty for a log named itself

  std::mutex mutex;
  // Made when the log is first opened: one waiting or skipped holds next to nothing.
  std::unique_ptr<LiveLog> live;
  LiveSnapshot since;  // of the last summary written

  OpenedFile file;
  std::uint64_t offset = 0;  // bytes of the open file read so far
  LogStart start;
  int idle_polls = 0;
  int listings_absent = 0;
  std::optional<Watch::Token> watched;
  bool told = false;     // watched, and changed since it was last looked at
  bool pending = false;  // more to read than the last poll took
  bool said_waiting = false;
  std::optional<std::string_view> skipped;  // the reason, said and counted once

  void feed(std::string_view bytes) {
    start.read(offset, bytes);
    offset += bytes.size();
    std::lock_guard lock(mutex);
    decoder_.feed(bytes);
  }

  // The file has ended for good (replaced, cut short, or standard input closed): its last
  // line counts even without a line end.
  void finish() {
    std::lock_guard lock(mutex);
    decoder_.finish();
    live->settle();
  }

  // Nothing more is there for now. The client writes a decoding error, its datagram included,
  // at once, so one read so far is whole.
  void settle() {
    std::lock_guard lock(mutex);
    live->settle();
  }

 private:
  LineSink sink_{[this](std::string_view line, bool too_long) { live->add(line, too_long); }};
  LogDecoder decoder_{sink_};
};

// The log's summary line (or JSON lines: its run boundaries, then the interval), counted from
// the last one written.
std::string log_lines(Log& log, const Instant& now, bool json, bool several) {
  if (!log.live) return {};
  std::string text;
  if (json) {
    text = log.live->take_run_events(log.name, now) + log.live->json_line(log.since, now, log.name);
  } else {
    text = (several ? log.name + ": " : "") + log.live->summary(log.since, now);
  }
  log.since = log.live->snapshot(now);
  return text;
}

void say(const std::string& text) {
  console::write(console::Stream::err, "udprtt-report: " + text + "\n");
}

// A live log of a folder: its rotations (b.log.1, b.log.2.gz, b-20261218.log) are done with.
bool is_log_name(std::string_view name) {
  return name.size() > 4 && name.ends_with(".log") &&
         log_name(name).rotation == LogName::Rotation::live;
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.ends_with('/') || folder.ends_with('\\')) return folder + name;
  return folder + "/" + name;
}

class Follower {
 public:
  explicit Follower(const FollowOptions& options) : json_(options.json) {
    const std::uint64_t limit = raise_open_file_limit();
    most_open_ = limit > 2 * kSpareFiles ? limit - kSpareFiles : limit / 2;
    for (const std::string& name : options.names) {
      if (name == "-") {
        add(name, "");
      } else if (is_folder(name)) {
        folders_.push_back({name, false});
      } else {
        add(name, "");
      }
    }
  }

  // The reading thread: follows every log, and lists the folders now and then. Never returns.
  [[noreturn]] void follow_files() {
    auto next_scan = std::chrono::steady_clock::now();
    for (;;) {
      if (std::chrono::steady_clock::now() >= next_scan) {
        scan();
        next_scan = std::chrono::steady_clock::now() + kScanEvery;
      }
      // A log with more to read than one poll takes (a long one caught up with at start) is
      // read on at once, in turn with the others.
      const bool lost = take_changes();
      const bool sweep = ++polls_ % kWatchedPollsPerLook == 0;
      bool more = false;
      const auto look = [&](Log& log) {
        if (!log.file || !due(log, lost || sweep)) return;
        log.pending = poll(log);
        if (log.pending) more = true;
      };
      // Every log while some are not watched or have more to read, else those told of alone.
      if (lost || sweep || more_ || open_count_.load() > std::ssize(watched_)) {
        for (auto& [name, log] : logs_) look(*log);
      } else {
        for (Log* log : told_) look(*log);
      }
      more_ = more;
      if (!more) std::this_thread::sleep_for(kPollEvery);
    }
  }

  // The reading thread on standard input, to its end.
  Expected<void> follow_stdin() {
    Log& log = *logs_.begin()->second;
    std::FILE* in = standard_input();
    open_count_ = 1;
    {
      std::lock_guard lock(log.mutex);
      if (!log.live) log.live = std::make_unique<LiveLog>();
    }
    for (;;) {
      auto n = read_some(in, block_.data(), block_.size());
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

  // Every log's figures, copied under its lock and written family after family without it,
  // then the follower's own.
  void collect(metrics::Exposition& out) {
    using Type = metrics::Family::Type;
    const auto [logs, skipped, skipping] = current();
    const Instant now = Instant::now();
    std::vector<LiveFigures> figures;
    figures.reserve(logs.size());
    for (const auto& log : logs) {
      std::lock_guard lock(log->mutex);
      if (log->live) figures.push_back(log->live->figures(log->name, now));
    }
    write_metrics(out, figures);
    out.family("udprtt_logs_followed", "Logs open and being read", Type::gauge);
    out.sample({}, static_cast<double>(open_count_.load()));
    out.family("udprtt_logs_skipped_total",
               "Logs that could not be opened or read, by reason (each once, until it is opened)",
               Type::counter);
    for (std::size_t i = 0; i < kSkipReasons.size(); ++i) {
      const metrics::LabelView labels[] = {{"reason", kSkipReasons[i]}};
      out.sample(labels, static_cast<double>(skipped[i]));
    }
    // What an alert needs: the skips above count from the exporter's start, so one there
    // already at its first scrape never shows as an increase.
    out.family("udprtt_logs_skipped", "Logs skipped now: not opened, or not read, since",
               Type::gauge);
    out.sample({}, static_cast<double>(skipping));
  }

  // One line per log, written at once.
  void write_lines() {
    const auto logs = current().logs;
    const Instant now = Instant::now();
    std::string text;
    for (const auto& log : logs) {
      std::lock_guard lock(log->mutex);
      text += log_lines(*log, now, json_, logs.size() > 1 || !folders_.empty());
    }
    if (!text.empty()) console::write(console::Stream::out, text);
  }

 private:
  struct Folder {
    std::string name;
    bool said = false;  // that it cannot be listed
  };

  // The logs and the skipped counts as they are now, for another thread.
  struct Current {
    std::vector<std::shared_ptr<Log>> logs;
    std::array<std::uint64_t, kSkipReasons.size()> skipped;
    std::uint64_t skipping;
  };
  Current current() {
    std::lock_guard lock(logs_mutex_);
    std::vector<std::shared_ptr<Log>> logs;
    logs.reserve(logs_.size());
    for (const auto& entry : logs_) logs.push_back(entry.second);
    return {std::move(logs), skipped_, skipping_};
  }

  void add(const std::string& name, const std::string& folder) {
    std::lock_guard lock(logs_mutex_);
    logs_.try_emplace(name, std::make_shared<Log>(name, folder));
  }

  void count_skip(Log& log, std::string_view reason, const std::string& text) {
    if (log.skipped == reason) return;
    const bool newly = !log.skipped;
    log.skipped = reason;
    // Past the limit, thousands of logs may be skipped at once: the first tells for all.
    if (reason != "too_many_open") {
      say("skipping " + log.name + ": " + text);
    } else if (!said_too_many_) {
      say("skipping " + log.name + " and any more logs while too many are open: " + text);
      said_too_many_ = true;
    }
    std::lock_guard lock(logs_mutex_);
    for (std::size_t i = 0; i < kSkipReasons.size(); ++i) {
      if (kSkipReasons[i] == reason) ++skipped_[i];
    }
    if (newly) ++skipping_;
  }

  void close(Log& log) {
    if (!log.file) return;
    unwatch(log);
    log.file.reset();
    --open_count_;
  }

  // Lists the folders (logs made and removed), and tries again the logs not open.
  void scan() {
    for (Folder& folder : folders_) {
      auto names = list_folder(folder.name);
      if (!names) {
        if (!folder.said) say("cannot list " + folder.name + ": " + names.error().text);
        folder.said = true;
        names = std::vector<std::string>{};
      } else {
        folder.said = false;
      }
      // Hashed: a folder of ten thousand logs is listed every few seconds.
      std::unordered_set<std::string> here;
      here.reserve(names->size());
      for (const std::string& name : *names) {
        if (!is_log_name(name)) continue;
        const std::string log = joined(folder.name, name);
        here.insert(log);
        if (!logs_.contains(log)) add(log, folder.name);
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
        if (log.file) drain(log, false);  // what was written before it went
        close(log);
        std::lock_guard lock(logs_mutex_);
        if (log.skipped) --skipping_;
        it = logs_.erase(it);
      }
    }
    for (auto& [name, log] : logs_) {
      if (!log->file) open(*log);
    }
  }

  void open(Log& log) {
    if (static_cast<std::uint64_t>(open_count_.load()) >= most_open_) {
      count_skip(log, "too_many_open", "too many open files (the most this process may hold)");
      return;
    }
    auto opened = open_log(log.name);
    if (!opened) {
      if (opened.error().reason != OpenRefusal::absent) {
        count_skip(log, reason_name(opened.error().reason), opened.error().text);
      } else if (log.folder.empty() && !log.said_waiting) {
        say("waiting for " + log.name + " to appear: " + opened.error().text);
        log.said_waiting = true;
      }
      return;
    }
    if (log.skipped) {
      say("following " + log.name + " again");
      std::lock_guard lock(logs_mutex_);
      --skipping_;
    }
    log.skipped.reset();
    log.file = std::move(*opened);
    ++open_count_;
    watch(log);
    {
      std::lock_guard lock(log.mutex);
      if (!log.live) log.live = std::make_unique<LiveLog>();
    }
    log.offset = 0;
    log.start.clear();
    log.idle_polls = 0;
    log.pending = drain(log, true);
    if (log.pending) more_ = true;
  }

  // Reads what is there now, at most a few blocks when `some`; gives whether there may be more.
  // A failure to read closes the log, said and counted.
  bool drain(Log& log, bool some) {
    for (int blocks = 0;; ++blocks) {
      if (some && blocks == kBlocksPerPoll) return true;
      auto n = read_some(log.file.get(), block_.data(), block_.size());
      if (!n) {
        count_skip(log, "read_error", "reading: " + n.error().text);
        log.finish();
        close(log);
        return false;
      }
      if (*n == 0) {
        if (blocks > 0) log.settle();
        return false;
      }
      log.feed({block_.data(), *n});
      // A short read of a file took all there was: one read fewer for each line a log grows.
      if (*n < block_.size()) {
        log.settle();
        return false;
      }
    }
  }

  // Reads what is new in the log; gives whether there may be more than was read.
  bool poll(Log& log) {
    const auto size = size_of(log.file.get());
    if (size && *size < log.offset) return restart(log);  // cut short
    if (size && *size > log.offset) {
      // Grown, or written anew in place and longer already (`cat new > log`): the first bytes
      // tell, before the new ones are taken for the old file's continuation.
      log.idle_polls = 0;
      return same_start(log) ? drain(log, true) : log.file && restart(log);
    }
    if (++log.idle_polls < kIdlePollsPerCheck) return false;
    log.idle_polls = 0;

    const auto now_named = identity_of(log.name);
    const auto open_one = identity_of(log.file.get());
    if (now_named && open_one && *now_named != *open_one) {
      // Rotated: what was written to the old file before it was let go comes first.
      drain(log, false);
      if (!log.file) return false;
      auto next = open_log(log.name);
      if (!next) {
        // Gone again already: the next look finds its successor. What cannot be followed at
        // the name now is skipped as it would be at the start, and tried again by the scan.
        const OpenRefusal reason = next.error().reason;
        if (reason == OpenRefusal::not_a_file || reason == OpenRefusal::size_unknown) {
          count_skip(log, reason_name(reason), next.error().text);
          log.finish();
          close(log);
        }
        return false;
      }
      log.finish();
      log.file = std::move(*next);
      watch(log);
      log.offset = 0;
      log.start.clear();
      return drain(log, true);
    }
    // Written anew in place, no longer than before: the content starts again.
    return !same_start(log) && log.file && restart(log);
  }

  // Whether the file still begins as it did; a failure to look closes the log.
  bool same_start(Log& log) {
    auto same = log.start.same(log.file.get());
    if (same) return *same;
    count_skip(log, "read_error", "reading: " + same.error().text);
    log.finish();
    close(log);
    return false;
  }

  // Reads the file again from its start; gives whether there may be more than was read.
  bool restart(Log& log) {
    log.finish();
    if (auto rewound = rewind_file(log.file.get()); !rewound) {
      count_skip(log, "read_error", "reading: " + rewound.error().text);
      close(log);
      return false;
    }
    log.offset = 0;
    log.start.clear();
    return drain(log, true);
  }

  // Watches the file open, where the system can (watch.h). A link at the name may be pointed at
  // another file, which tells the file open nothing: such a log is looked at as before.
  void watch(Log& log) {
    unwatch(log);
    if (kind_of(log.name) != FileKind::link) log.watched = watch_->add(log.file.get());
    if (log.watched) watched_.emplace(*log.watched, &log);
    log.told = false;
  }

  void unwatch(Log& log) {
    if (!log.watched) return;
    for (auto [it, end] = watched_.equal_range(*log.watched); it != end; ++it) {
      if (it->second == &log) {
        watched_.erase(it);
        break;
      }
    }
    watch_->remove(*log.watched);
    log.watched.reset();
  }

  // Marks the watched logs the system told of; a log moved at its name is looked at in turn
  // from now on, as one not watched, until its file is opened anew. Gives whether some changes
  // went untold.
  bool take_changes() {
    const Watch::Changes changes = watch_->take();
    told_.clear();
    for (const Watch::Token token : changes.written) {
      for (auto [it, end] = watched_.equal_range(token); it != end; ++it) {
        it->second->told = true;
        told_.push_back(it->second);
      }
    }
    for (const Watch::Token token : changes.moved) {
      std::vector<Log*> moved;
      for (auto [it, end] = watched_.equal_range(token); it != end; ++it)
        moved.push_back(it->second);
      for (Log* log : moved) unwatch(*log);
    }
    return changes.lost;
  }

  // Whether to poll the log now. A watched one is looked at whole when it is (a rotation or a
  // rewrite has no other word than the one that told it).
  bool due(Log& log, bool every) {
    if (!log.watched) return true;
    if (!log.told && !log.pending && !every) return false;
    log.told = false;
    log.idle_polls = kIdlePollsPerCheck - 1;
    return true;
  }

  const bool json_;
  std::unique_ptr<Watch> watch_ = Watch::open();
  std::unordered_multimap<Watch::Token, Log*> watched_;  // the logs whose file is watched
  std::vector<Log*> told_;  // at this poll, the logs the system told of (some more than once)
  std::uint64_t polls_ = 0;
  bool more_ = false;  // the last poll left more to read
  std::uint64_t most_open_ = 0;
  bool said_too_many_ = false;
  std::vector<Folder> folders_;
  std::vector<char> block_ = std::vector<char>(kBlock);  // one for every log: read, then handed on

  // The reading thread changes the set of logs under this lock; the other threads take a copy.
  std::mutex logs_mutex_;
  std::map<std::string, std::shared_ptr<Log>> logs_;
  std::array<std::uint64_t, kSkipReasons.size()> skipped_{};
  std::uint64_t skipping_ = 0;  // logs skipped now, not open since
  std::atomic<std::int64_t> open_count_{0};
};

}  // namespace

Expected<void> follow(const FollowOptions& options) {
  Follower follower(options);
  std::unique_ptr<metrics::Exporter> endpoint;
  if (options.metrics_address) {
    auto opened = metrics::Exporter::open(
        *options.metrics_address, [&follower](metrics::Exposition& out) { follower.collect(out); });
    if (!opened) return std::unexpected(opened.error());
    endpoint = std::move(*opened);
    say("serving metrics on " + endpoint->url());
  }

  // Without metrics (or with -json), a line per log now and then tells how the runs go.
  const bool lines = !endpoint || options.json;
  std::jthread writer;
  if (lines) {
    writer = std::jthread([&follower, every = options.summary_every](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      while (!wake.wait_for(lock, stop, every, [] { return false; }) && !stop.stop_requested()) {
        follower.write_lines();
      }
    });
  }

  const bool from_stdin = options.names.size() == 1 && options.names.front() == "-";
  if (!from_stdin) follower.follow_files();
  if (auto read = follower.follow_stdin(); !read) return read;
  if (!endpoint) {
    writer = {};
    follower.write_lines();
    return {};
  }
  // The figures stay there to be scraped until the process is ended.
  for (;;) std::this_thread::sleep_for(1h);
}

}  // namespace udprtt::report
