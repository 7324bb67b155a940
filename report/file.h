/// File: everything the report asks of the system about its files: the logs it reads (whole or
/// followed as they grow), standard input, and the chart it writes in their place atomically.
/// Names are UTF-8 (on Windows they go to the system in UTF-16); failures carry the system's text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace udprtt::report {

/// Closes a stream the report opened; standard input is left open.
struct CloseOpenedFile {
  void operator()(std::FILE* file) const;
};

/// A stream the report opened itself (or standard input, never closed).
using OpenedFile = std::unique_ptr<std::FILE, CloseOpenedFile>;

/// Standard input, set to give its bytes unchanged (a Windows console stream would otherwise turn
/// line ends and stop at the first Ctrl-Z).
std::FILE* standard_input();

/// Whether standard input is an interactive terminal.
bool standard_input_is_terminal();

/// Opens the file `name` for reading; fails with the system's reason.
Expected<OpenedFile> open_file(const std::string& name);

/// What tells one file from another while both exist, whatever names lead to it (device and
/// inode, or volume and file index).
struct FileIdentity {
  std::uint64_t device = 0, index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The identity of the file open as `file`, or of the one `name` now leads to; none where the
/// system cannot tell or when there is no such file.
std::optional<FileIdentity> identity_of(std::FILE* file);
std::optional<FileIdentity> identity_of(const std::string& name);

/// The size of the open file when it is a regular file; none for a pipe, a terminal or a device.
std::optional<std::uint64_t> size_of(std::FILE* file);

/// Reads what is there, up to `size` bytes, without waiting for more than one read returns;
/// 0 at the end. Bypasses the stream's buffer, which is never used for the files read here.
Expected<std::size_t> read_some(std::FILE* file, char* buffer, std::size_t size);

/// Reads up to `size` bytes from `offset`, leaving the file's position where it was.
Expected<std::size_t> read_at(std::FILE* file, std::uint64_t offset, char* buffer,
                              std::size_t size);

/// Puts the next read at the file's start.
Expected<void> rewind_file(std::FILE* file);

/// What a name leads to. A symbolic link (or a junction) is told as such, never followed.
enum class FileKind { absent, regular, link, folder, device, pipe, socket, other };
FileKind kind_of(const std::string& name);

/// Opens an existing regular file for reading without following a link at its name and without
/// waiting on it; fails on anything else.
Expected<OpenedFile> open_regular_file(const std::string& name);

/// Gives the name of the next temporary file to try for `name`, on each call.
using TemporaryNames = std::function<std::string(const std::string& name)>;

/// Names beside `name` that nobody can foresee.
std::string random_temporary_name(const std::string& name);

/// Puts `content` in the place of the file `name` in one step: written to a temporary file in
/// the same folder, created new (never an existing file or a link), then renamed over `name`, so
/// that a failure leaves what was there. The file gets a new file's permissions.
Expected<void> replace_file(const std::string& name, std::string_view content,
                            const TemporaryNames& temporary = random_temporary_name);

}  // namespace udprtt::report
