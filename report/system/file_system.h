/// File system: everything the report asks of the system about files, as one face: the logs it
/// reads whole or follows as they grow, standard input, the folders that stand for their logs,
/// the system's word that a file changed, and the chart it writes in their place atomically.
/// system_files() is the system's own (file_posix.cpp, file_win32.cpp); the follower's rules
/// (rotation, truncation, folders, links) run as well over files in memory in the tests.
/// Names are UTF-8 (on Windows they go to the system in UTF-16); failures carry the system's text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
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

/// What tells one file from another while both exist, whatever names lead to it (device and
/// inode, or volume and file index).
struct FileIdentity {
  std::uint64_t device = 0, index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// What a name leads to. A symbolic link (or a junction) is told as such, never followed.
enum class FileKind { absent, regular, link, folder, device, pipe, socket, other };

/// Why a log could not be opened or read, as far as the follower tells the reasons apart. It
/// waits for an absent log; for every other reason it skips the log, counted by kSkipReasons.
enum class FileFault : std::size_t {
  unreadable,
  too_many_open,
  link_loop,
  not_a_file,
  size_unknown,  // a file that tells no size, or none while it reads data (a kernel's pseudo-file)
  read_error,
  other,
  absent,
};

/// The name of each reason a log is skipped for (the metrics' `reason` label), in the order of
/// FileFault: every one but absent.
inline constexpr std::array<std::string_view, 7> kSkipReasons = {
    "unreadable",   "too_many_open", "link_loop", "not_a_file",
    "size_unknown", "read_error",    "other"};

struct FileFailure {
  FileFault reason;
  std::string text;  // the system's
};

/// A file open for reading: read on from where the last read ended, or at any offset.
class File {
 public:
  virtual ~File() = default;

  /// None where the system cannot tell.
  virtual std::optional<FileIdentity> identity() const = 0;
  /// None for anything but a regular file (a pipe, a terminal, a device).
  virtual std::optional<std::uint64_t> size() const = 0;
  /// What is there, up to `size` bytes, without waiting for more than one read returns; 0 at
  /// the end. An end met once never sticks: a file that grows is read further.
  virtual Expected<std::size_t> read(char* buffer, std::size_t size) = 0;
  /// Up to `size` bytes from `offset`, the next read() left where it was.
  virtual Expected<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t size) = 0;
  /// Puts the next read() at the start.
  virtual Expected<void> rewind() = 0;
};

/// The system's word that files open through the face changed, so that a quiet log is looked at
/// when told rather than at every poll; at ten thousand logs the looks cost more than the
/// reading. Where the system gives no word (Windows, a network file system, no watches left), a
/// file is not watched and the follower looks at it in turn.
class Watch {
 public:
  /// Names the watched file in what take() gives; the same file opened twice has one token.
  using Token = int;

  struct Changes {
    std::vector<Token> written;  // written to or cut short
    // Renamed, removed, linked or changed in its attributes: the follower looks at once whether
    // its name still leads to it, and keeps the watch only if so.
    std::vector<Token> moved;
    // No longer watched by the system (the file is gone, or its file system unmounted): the
    // follower looks at it as at a file not watched until it opens the file anew.
    std::vector<Token> dropped;
    bool lost = false;  // the system dropped some: every file may have changed
  };

  virtual ~Watch() = default;

  /// Watches the file open, one of its face's; none where it cannot be watched. Each add() is
  /// undone by one remove().
  virtual std::optional<Token> add(File& file) = 0;
  virtual void remove(Token token) = 0;
  /// What changed since the last call, without waiting.
  virtual Changes take() = 0;
  /// Waits up to `most`, less when the system tells of a file moved, dropped or of changes lost;
  /// what it tells meanwhile is kept for take().
  virtual void wait(std::chrono::milliseconds most) = 0;
};

/// A watch that watches nothing: every file is looked at in turn.
std::unique_ptr<Watch> no_watch();

/// Gives the name of the next temporary file to try for `name`, on each call.
using TemporaryNames = std::function<std::string(const std::string& name)>;

/// Names beside `name` that nobody can foresee.
std::string random_temporary_name(const std::string& name);

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Opens a log to read whole: whatever `name` leads to, a pipe too; fails with the system's
  /// reason.
  virtual Expected<std::unique_ptr<File>> open(const std::string& name) = 0;
  /// Opens a log to follow: links at its name are followed, and it must be a regular file, which
  /// is looked at before anything is opened (a pipe or a device never is, where the system tells
  /// so beforehand); never waits. Shares everything, so that the program writing the log can
  /// still rename or remove it.
  virtual std::expected<std::unique_ptr<File>, FileFailure> open_followed(
      const std::string& name) = 0;
  /// Opens an existing regular file without following a link at its name and without waiting
  /// on it; fails on anything else.
  virtual Expected<std::unique_ptr<File>> open_regular(const std::string& name) = 0;
  /// Standard input, set to give its bytes unchanged (a Windows console stream would otherwise
  /// turn line ends and stop at the first Ctrl-Z); never closed.
  virtual std::unique_ptr<File> standard_input() = 0;
  /// Whether standard input is an interactive terminal.
  virtual bool standard_input_is_terminal() = 0;

  /// The identity of the file `name` leads to now, through links; none for no file.
  virtual std::optional<FileIdentity> identity(const std::string& name) = 0;
  /// What `name` itself is; a name the system cannot look at counts as absent.
  virtual FileKind kind(const std::string& name) = 0;
  /// Whether `name` leads to a folder, through links.
  virtual bool is_folder(const std::string& name) = 0;
  /// The names in a folder (without "." and ".."), in no particular order.
  virtual Expected<std::vector<std::string>> list(const std::string& folder) = 0;
  /// A watch of the files this face opens; one that tells nothing where the system cannot.
  virtual std::unique_ptr<Watch> watch() = 0;

  /// Lets the process hold open as many files as the system allows it (a follower of a thousand
  /// logs needs that many), where it is set lower by default. Gives how many it may hold now.
  virtual std::uint64_t raise_open_file_limit() = 0;

  /// Puts `content` in the place of the file `name` in one step: written to a temporary file in
  /// the same folder, created new (never an existing file or a link), then renamed over `name`,
  /// so that a failure leaves what was there. The file gets a new file's permissions.
  virtual Expected<void> replace(const std::string& name, std::string_view content,
                                 const TemporaryNames& temporary = random_temporary_name) = 0;
};

/// The system's files.
FileSystem& system_files();

/// The logs of a folder, by the one rule of every mode: `name` (a file in it, as list() gives
/// it) is a log when `is_log` says so, and its path is the folder's spelling with that name
/// after one separator, so that "logs" and "logs/" give the same logs. In order of name.
std::vector<std::string> logs_in_folder(const std::string& folder,
                                        const std::vector<std::string>& names,
                                        const std::function<bool(std::string_view)>& is_log);

/// The path of `name` in `folder`, as logs_in_folder() spells it.
std::string path_in_folder(const std::string& folder, const std::string& name);

}  // namespace udprtt::report
