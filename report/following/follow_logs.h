/// Followed logs: the set of logs `udprtt-report -follow` reads as they grow, each by its Tail
/// (follow_tail.h). A folder stands for every `*.log` in it, those made later too (its rotated
/// ones, b.log.1 or b-20261218.log, are done with); a named log that does not exist yet is waited
/// for. A log that cannot be opened or read is said once and counted by reason, and tried again
/// at each scan. The last run's figures of each log are kept current (live.h), in fixed memory,
/// for the threads that serve them as metrics or write them as lines.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "file_system.h"
#include "follow_tail.h"
#include "instant.h"
#include "metrics.h"

namespace udprtt::report {

class FollowedLogs {
 public:
  /// A line for a person, without the program's name and the line end.
  using Say = std::function<void(const std::string& text)>;

  /// `names`: logs and folders of logs, or "-" alone for standard input. `most_open`: how many
  /// logs may be open at once; past it the others are skipped (too_many_open) until some close.
  FollowedLogs(FileSystem& files, const std::vector<std::string>& names, bool json,
               std::uint64_t most_open, Say say);
  ~FollowedLogs();

  /// Lists the folders (logs made and removed), and tries again the logs not open. The reading
  /// thread's, as poll() and follow_stdin() are.
  void scan();

  /// Reads what is new in every open log; gives whether one may have more than was read.
  bool poll();

  /// Reads standard input, the one log, to its end.
  Expected<void> follow_stdin();

  /// Every log's figures, then the set's own. For another thread.
  void collect(metrics::Exposition& out);

  /// A summary line (or JSON lines) per log, counted from the last ones; "" for none. For
  /// another thread.
  std::string lines(const Instant& now);

  struct Counts {
    std::int64_t open = 0;
    std::array<std::uint64_t, kSkipReasons.size()> skipped{};  // by Skip, each log once a skip
    std::uint64_t skipping = 0;  // logs skipped now: not opened, or not read, since

    std::uint64_t& operator[](Skip reason) { return skipped[static_cast<std::size_t>(reason)]; }
    std::uint64_t operator[](Skip reason) const {
      return skipped[static_cast<std::size_t>(reason)];
    }
  };
  Counts counts();

  /// Each log in the set, with the lines read of it so far.
  std::map<std::string, std::uint64_t> lines_read();

  /// A folder's log whose name has gone goes after this many listings without it: a rotation
  /// that renames it and makes it anew leaves the name missing for a moment only.
  static constexpr int kListingsAbsent = 2;
  /// A watched log is looked at when the system tells that it changed, and at every this many
  /// polls (ten seconds) all the same, should a change have gone untold.
  static constexpr int kWatchedPollsPerLook = 50;
  /// The metrics name this many skipped logs at most (udprtt_log_skipped), should a whole
  /// folder be unreadable.
  static constexpr std::size_t kSkippedNamed = 100;

 private:
  class Log;
  struct Folder {
    std::string name;
    bool said = false;  // that it cannot be listed
  };

  // The logs and the counts as they are now, for another thread, with the logs skipped now
  // (their names and reasons; those skipped for want of room left out), at most kSkippedNamed.
  struct Current {
    std::vector<std::shared_ptr<Log>> logs;
    Counts counts;
    std::vector<std::pair<std::string, Skip>> skipped;
  };
  Current current();
  void add(const std::string& name, const std::string& folder);
  void count_skip(Log& log, Skip reason, const std::string& text);
  void close(Log& log);
  void open(Log& log);
  void rewatched(Log& log, std::optional<FileWatch::Token> was,
                 std::optional<FileWatch::Token> now);
  bool take_changes();
  bool due(Log& log, bool every);

  FileSystem& files_;
  const bool json_;
  const std::uint64_t most_open_;
  const Say say_;
  const std::unique_ptr<FileWatch> watch_;
  bool said_too_many_ = false;
  std::vector<Folder> folders_;
  std::vector<char> block_;  // one for every log: read, then handed on

  // The reading thread changes the set of logs under this lock; the other threads take a copy.
  std::mutex logs_mutex_;
  std::map<std::string, std::shared_ptr<Log>> logs_;
  Counts counts_;  // its `open` apart, in open_count_
  std::atomic<std::int64_t> open_count_{0};

  std::unordered_multimap<FileWatch::Token, Log*> watched_;  // the logs whose file is watched
  std::vector<Log*> told_;  // at this poll, the logs the system told of (some more than once)
  std::uint64_t polls_ = 0;
  bool more_ = false;  // the last poll left more to read
};

}  // namespace udprtt::report
