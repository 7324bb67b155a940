/// File system: what the follower asks of the system about the logs it follows, as one face, so
/// that the rules of following (rotation, truncation, folders, links) run as well over files in
/// memory in the tests. system_files() is the system's own, over file.h.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "file.h"
#include "watch.h"

namespace udprtt::report {

/// A file open for following: read on from where the last read ended, or at any offset.
class FollowedFile {
 public:
  virtual ~FollowedFile() = default;

  /// None where the system cannot tell.
  virtual std::optional<FileIdentity> identity() const = 0;
  /// None for anything but a regular file.
  virtual std::optional<std::uint64_t> size() const = 0;
  /// What is there, up to `size` bytes, without waiting; 0 at the end.
  virtual Expected<std::size_t> read(char* buffer, std::size_t size) = 0;
  /// Up to `size` bytes from `offset`, the next read() left where it was.
  virtual Expected<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t size) = 0;
  /// Puts the next read() at the start.
  virtual Expected<void> rewind() = 0;
};

/// The system's word that files open through the face changed (watch.h), so that a quiet log is
/// looked at when told rather than at every poll.
class FileWatch {
 public:
  using Token = Watch::Token;
  using Changes = Watch::Changes;

  virtual ~FileWatch() = default;

  /// Watches the file open, one of this face's; none where it cannot be watched. Each add() is
  /// undone by one remove().
  virtual std::optional<Token> add(FollowedFile& file) = 0;
  virtual void remove(Token token) = 0;
  /// What changed since the last call, without waiting.
  virtual Changes take() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// As open_followed() of file.h: links followed, a regular file only, looked at first.
  virtual std::expected<std::unique_ptr<FollowedFile>, OpenFailure> open(
      const std::string& name) = 0;
  /// Standard input, never closed.
  virtual std::unique_ptr<FollowedFile> standard_input() = 0;
  /// The identity of the file `name` leads to now, through links; none for no file.
  virtual std::optional<FileIdentity> identity(const std::string& name) = 0;
  /// Whether `name` leads to a folder, through links.
  virtual bool is_folder(const std::string& name) = 0;
  /// Whether `name` itself is a symbolic link.
  virtual bool is_link(const std::string& name) = 0;
  /// The names in a folder, in no particular order.
  virtual Expected<std::vector<std::string>> list(const std::string& folder) = 0;
  /// A watch of the files this face opens; one that tells nothing where the system cannot.
  virtual std::unique_ptr<FileWatch> watch() = 0;
};

/// The system's files.
FileSystem& system_files();

}  // namespace udprtt::report
