#include "follow_logs.h"

#include <string_view>
#include <unordered_set>

#include "escape.h"
#include "input.h"
#include "live.h"
#include "live_metrics.h"
#include "log_name.h"
#include "output_follow.h"

namespace udprtt::report {

namespace {

// What one read of a log takes at most.
constexpr std::size_t kBlock = 64 * 1024;

// A live log of a folder: its rotations (b.log.1, b.log.2.gz, b-20261218.log) are done with.
bool is_log_name(std::string_view name) {
  return name.size() > 4 && name.ends_with(".log") &&
         log_name(name).rotation == LogName::Rotation::live;
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.ends_with('/') || folder.ends_with('\\')) return folder + name;
  return folder + "/" + name;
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
        owner_(owner) {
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

  Tail tail;
  bool told = false;     // watched, and changed since it was last looked at
  bool pending = false;  // more to read than the last poll took
  int listings_absent = 0;
  bool said_waiting = false;
  std::optional<Skip> skipped;  // the reason, said and counted once; set under logs_mutex_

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

  void let_go(Skip reason, const std::string& text) override {
    owner_.count_skip(*this, reason, text);
    --owner_.open_count_;
  }

  void rewatched(std::optional<FileWatch::Token> was,
                 std::optional<FileWatch::Token> now) override {
    owner_.rewatched(*this, was, now);
  }

  // The summary line (or JSON lines: its run boundaries, then the interval), counted from the
  // last one written.
  std::string lines(const Instant& now, bool json, bool several) {
    if (!live) return {};
    std::string text;
    if (json) {
      text = follow_run_events_json(live->take_run_events(), name, now) +
             follow_interval_json(*live, since, now, name);
    } else {
      text = (several ? name + ": " : "") + follow_summary(*live, since, now);
    }
    since = live->snapshot(now);
    return text;
  }

 private:
  FollowedLogs& owner_;
  LineSink sink_{[this](std::string_view line, bool too_long) { live->add(line, too_long); }};
  LogDecoder decoder_{sink_};
};

FollowedLogs::FollowedLogs(FileSystem& files, const std::vector<std::string>& names, bool json,
                           std::uint64_t most_open, Say say)
    : files_(files),
      json_(json),
      most_open_(most_open),
      say_(std::move(say)),
      watch_(files.watch()),
      block_(kBlock) {
  for (const std::string& name : names) {
    if (name != "-" && files_.is_folder(name)) {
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
  std::vector<std::pair<std::string, Skip>> skipped;
  for (const auto& entry : logs_) {
    logs.push_back(entry.second);
    // Past the limit on open logs, thousands may be skipped at once for want of room, not for
    // their own sake: the count by reason tells of those.
    const auto reason = entry.second->skipped;
    if (reason && reason != Skip::too_many_open && skipped.size() < kSkippedNamed) {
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

void FollowedLogs::collect(metrics::Exposition& out) {
  using Type = metrics::Family::Type;
  const auto [logs, counts, skipped] = current();
  const Instant now = Instant::now();
  std::vector<LiveFigures> figures;
  figures.reserve(logs.size());
  for (const auto& log : logs) {
    std::lock_guard lock(log->mutex);
    if (log->live) figures.push_back(log->live->figures(log->name, now));
  }
  write_metrics(out, figures);
  out.family("udprtt_logs_followed", "Logs open and being read", Type::gauge);
  // Read after the figures: a log opened meanwhile is counted whenever its figures are there.
  out.sample({}, static_cast<double>(open_count_.load()));
  out.family("udprtt_logs_skipped_total",
             "Logs that could not be opened or read, by reason (each once, until it is opened)",
             Type::counter);
  for (std::size_t i = 0; i < kSkipReasons.size(); ++i) {
    const metrics::LabelView labels[] = {{"reason", kSkipReasons[i]}};
    out.sample(labels, static_cast<double>(counts.skipped[i]));
  }
  // What an alert needs: the skips above count from the exporter's start, so one there
  // already at its first scrape never shows as an increase.
  out.family("udprtt_logs_skipped", "Logs skipped now: not opened, or not read, since",
             Type::gauge);
  out.sample({}, static_cast<double>(counts.skipping));
  // Which they are, for the alert to name.
  out.family("udprtt_log_skipped", "A log skipped now, by its path and the reason", Type::gauge);
  for (const auto& [name, reason] : skipped) {
    const metrics::LabelView labels[] = {
        {"log", name}, {"reason", kSkipReasons[static_cast<std::size_t>(reason)]}};
    out.sample(labels, 1);
  }
}

std::string FollowedLogs::lines(const Instant& now) {
  const auto logs = current().logs;
  std::string text;
  for (const auto& log : logs) {
    std::lock_guard lock(log->mutex);
    text += log->lines(now, json_, logs.size() > 1 || !folders_.empty());
  }
  return text;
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

void FollowedLogs::count_skip(Log& log, Skip reason, const std::string& text) {
  if (log.skipped == reason) return;
  const bool newly = !log.skipped;
  // Past the limit, thousands of logs may be skipped at once: the first tells for all.
  if (reason != Skip::too_many_open) {
    say_("skipping " + log.name + ": " + text);
  } else if (!said_too_many_) {
    say_("skipping " + log.name + " and any more logs while too many are open: " + text);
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
      if (!folder.said) say_("cannot list " + folder.name + ": " + names.error().text);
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
    log.pending = log.tail.poll(log.tail.is_watched());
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

void FollowedLogs::rewatched(Log& log, std::optional<FileWatch::Token> was,
                             std::optional<FileWatch::Token> now) {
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

// Marks the watched logs the system told of; a log moved at its name is looked at in turn from
// now on, as one not watched, until its file is opened anew. Gives whether some changes went
// untold.
bool FollowedLogs::take_changes() {
  const FileWatch::Changes changes = watch_->take();
  told_.clear();
  for (const FileWatch::Token token : changes.written) {
    for (auto [it, end] = watched_.equal_range(token); it != end; ++it) {
      it->second->told = true;
      told_.push_back(it->second);
    }
  }
  for (const FileWatch::Token token : changes.moved) {
    std::vector<Log*> moved;
    for (auto [it, end] = watched_.equal_range(token); it != end; ++it) moved.push_back(it->second);
    for (Log* log : moved) log->tail.unwatch();
  }
  return changes.lost;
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
    count_skip(log, Skip::too_many_open, "too many open files (the most this process may hold)");
    return;
  }
  auto opened = log.tail.open();
  if (!opened) {
    if (opened.error().reason != OpenRefusal::absent) {
      count_skip(log, skip_of(opened.error().reason), opened.error().text);
    } else if (log.folder.empty() && !log.said_waiting) {
      say_("waiting for " + log.name + " to appear: " + opened.error().text);
      log.said_waiting = true;
    }
    return;
  }
  if (log.skipped) {
    say_("following " + log.name + " again");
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
