/// Follow: `udprtt-report -follow`, a log read as it grows, the way `tail -F` reads it: after
/// its end it waits for more, and when the file is replaced (rotated: renamed or removed and
/// made anew) or cut short (truncated in place) it reads the new content from its start. The
/// last run's figures are kept current (live.h) and served as metrics or written as a summary
/// line every few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "error.h"

namespace udprtt::report {

struct FollowOptions {
  std::string name;                            // "-": standard input
  std::optional<std::string> metrics_address;  // as metrics::parse_address() gives it
  std::chrono::milliseconds summary_every{10000};
};

/// Follows until the process is ended; returns only at the end of standard input (without
/// metrics) or on a failure.
Expected<void> follow(const FollowOptions& options);

// The platform side (follow_posix.cpp, follow_win32.cpp).

/// What tells one file from another while both exist (device and inode where there are such).
struct FileIdentity {
  std::uint64_t device = 0, index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The identity of the file open as `file`, or of the one the name now names; none where the
/// system cannot tell (then only truncation is noticed) or when there is no such file.
std::optional<FileIdentity> identity_of(std::FILE* file);
std::optional<FileIdentity> identity_of(const std::string& name);

/// The size of the open file; none when it cannot tell (a pipe).
std::optional<std::uint64_t> size_of(std::FILE* file);

/// Reads what is there, up to `size` bytes, without waiting for more than one read returns;
/// 0 at the end. Bypasses the stream's buffer, which is never used for these files.
Expected<std::size_t> read_some(std::FILE* file, char* buffer, std::size_t size);

/// Puts the next read at the file's start.
Expected<void> rewind_file(std::FILE* file);

}  // namespace udprtt::report
