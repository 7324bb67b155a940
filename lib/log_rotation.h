/// Log rotation: when a log a program writes itself is renamed, by the rule udprtt-report and its
/// follower read (NAME.log.1 the newest rotation, NAME.log.N the oldest kept), so that the disk
/// never fills. The same rule as the Linux package's logrotate, without the compression.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace udprtt::log_rotation {

/// A live log is rotated before a line would take it past this size...
inline constexpr std::uint64_t kMaxBytes = 64u << 20;
/// ...and this many rotations are kept, so a log takes at most (kKept + 1) * kMaxBytes.
inline constexpr int kKept = 8;

/// Whether the live log, `size` bytes long, is rotated before `line` bytes are added to it. A log
/// is never rotated empty, so a line longer than the limit is written whole all the same.
bool due(std::uint64_t size, std::uint64_t line, std::uint64_t max_bytes = kMaxBytes);

/// The renames that rotate the log at `path`, to be made in this order, each replacing the file
/// it is renamed to: the oldest kept rotation is replaced first, the live log becomes `path`.1
/// last. A rename whose source is missing is skipped.
std::vector<std::pair<std::string, std::string>> renames(const std::string& path, int kept = kKept);

}  // namespace udprtt::log_rotation
