/// Log names: what a log file is called by the person who named it, and where it stands among
/// its own rotations. "/var/log/udprtt/b.log.2.gz" is the log "b", rotated twice, compressed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line.h"

namespace udprtt::report {

struct LogName {
  std::string folder;  // as given, with its last separator; empty for a name without one
  std::string name;    // the last part without ".log" and the rotation suffix
  // Older rotations first: a date suffix (-20261218) by its date, a number (.2) the higher the
  // older, the live log (no suffix) last.
  enum class Rotation { dated, numbered, live } rotation = Rotation::live;
  std::int64_t age = 0;  // the date, or minus the number

  /// Whether both are the same log, however rotated.
  bool same_log(const LogName& other) const { return folder == other.folder && name == other.name; }
};

/// The name of the log at the path `path`: its last part without ".gz", ".log" and a rotation
/// suffix beside ".log" (b.log.2, b.log-20261218, b-20261218.log), each where there is one.
LogName log_name(std::string_view path);

/// Whether a file named `path` is a log by its name: the last part, without ".gz", ends in
/// ".log" or in ".log" and a rotation suffix (b.log, b.log.2.gz, b.log-20261218, b-20261218.log).
bool is_log_file(std::string_view path);

/// A log to read and what puts it in its place among the others.
struct LogToOrder {
  LogName name;
  std::optional<std::int64_t> first_time;  // unix seconds of its first timed line
};

/// The order to read the files in: each log's files together (so that a run can go on from one
/// into the next), the logs by their earliest first timed line; within a log, by first timed
/// line, older rotations first where those are equal, then as given. Files and logs without a
/// timed line go last, as given.
std::vector<std::size_t> reading_order(const std::vector<LogToOrder>& logs);

}  // namespace udprtt::report
