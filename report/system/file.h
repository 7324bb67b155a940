/// File: everything the report asks of the system about its files: the logs it reads (whole or
/// followed as they grow), standard input, and the chart it writes in their place atomically.
/// Names are UTF-8 (on Windows they go to the system in UTF-16); failures carry the system's text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace udprtt::report {

/// The characters that end the folder part of a path: '/', and on Windows '\\' too; on POSIX a
/// backslash is a character of the name like any other.
extern const std::string_view kPathSeparators;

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

/// Why a log to follow could not be opened, as far as the follower tells the reasons apart.
enum class OpenRefusal {
  absent,
  unreadable,
  too_many_open,
  link_loop,
  not_a_file,
  size_unknown,  // a file that tells no size, or none while it reads data (a kernel's pseudo-file)
  other
};

struct OpenFailure {
  OpenRefusal reason;
  std::string text;  // the system's
};

/// Opens a log to follow: links at its name are followed, and it must be a regular file, which
/// is looked at before anything is opened (a pipe or a device never is, where the system tells
/// so beforehand); never waits. Shares everything, so that the program writing the log can still
/// rename or remove it.
std::expected<OpenedFile, OpenFailure> open_followed(const std::string& name);

/// Whether `name` leads to a folder, through links too.
bool is_folder(const std::string& name);

/// The names in a folder (without "." and ".."), in no particular order.
Expected<std::vector<std::string>> list_folder(const std::string& folder);

/// Lets the process hold open as many files as the system allows it (a follower of a thousand
/// logs needs that many), where it is set lower by default. Gives how many it may hold now.
std::uint64_t raise_open_file_limit();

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
