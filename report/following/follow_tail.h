/// Tail: one log followed in its file, the way `tail -F` reads it: after the file's end it waits
/// for more, and when the file is replaced (rotated: renamed or removed and made anew), cut short
/// (truncated in place) or written anew in place (its first bytes are no longer those read) it
/// reads the new content from its start. What it reads goes to its Reader; a failure to read
/// lets the file go, said to the Reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "file.h"
#include "file_system.h"

namespace udprtt::report {

/// Why a log is skipped: not opened, or let go after a failure; indexes kSkipReasons.
enum class Skip : std::size_t {
  unreadable,
  too_many_open,
  link_loop,
  not_a_file,
  size_unknown,  // a file that tells no size, or none while it reads data (a kernel's pseudo-file)
  read_error,
  other,
};

/// The name of each reason (the metrics' `reason` label), in the order of Skip.
inline constexpr std::array<std::string_view, 7> kSkipReasons = {
    "unreadable",   "too_many_open", "link_loop", "not_a_file",
    "size_unknown", "read_error",    "other"};

/// The reason a refusal to open is skipped for; an absent file is waited for, never skipped.
Skip skip_of(OpenRefusal refusal);

class Tail {
 public:
  /// Where a tail hands what it reads.
  class Reader {
   public:
    /// The file's next bytes.
    virtual void feed(std::string_view bytes) = 0;
    /// Nothing more is there for now.
    virtual void settle() = 0;
    /// The file has ended for good (replaced, cut short): its last line counts without a line end.
    virtual void finish() = 0;
    /// The file was let go after a failure, which is said once and counted by the reader.
    virtual void let_go(Skip reason, const std::string& text) = 0;
    /// The file open is watched under `now` instead of `was` (either none).
    virtual void rewatched(std::optional<FileWatch::Token> /*was*/,
                           std::optional<FileWatch::Token> /*now*/) {}

   protected:
    ~Reader() = default;
  };

  /// `block`: where the file is read into, handed on at once, so that many tails share one.
  /// `watch`: where each file opened is watched, if anywhere.
  Tail(FileSystem& files, const std::string& name, Reader& reader, std::span<char> block,
       FileWatch* watch = nullptr)
      : files_(files), name_(name), reader_(reader), block_(block), watch_(watch) {}

  bool is_open() const { return file_ != nullptr; }
  /// Whether the system tells of changes to the file open.
  bool is_watched() const { return token_.has_value(); }

  /// Opens the file `name` leads to, to be read from its start by read(). One whose size cannot
  /// be told is refused: the tail reads a file by its size, and one that reports 0 while it reads
  /// data (a link to a kernel's pseudo-file) would be taken as cut short at every look, and read
  /// again from its start forever.
  std::expected<void, OpenFailure> open();

  /// Reads what is there now, at most a few blocks when `some`; gives whether there may be more.
  bool read(bool some);

  /// Looks at the file again: reads what is new, or what replaced it from its start; gives
  /// whether there may be more than was read. A growing file's size tells; an idle one is looked
  /// at for a rotation or a rewrite at every few polls only, or now when `whole` (a watched file
  /// the system told of: a rotation or a rewrite has no other word than that one).
  bool poll(bool whole = false);

  /// Stops watching the file open: it is looked at as one not watched until opened anew (its
  /// name may lead elsewhere now, which the file open is never told of).
  void unwatch();

  void close() {
    unwatch();
    file_.reset();
  }

  /// An idle file is looked at for a rotation or a rewrite at every this many polls.
  static constexpr int kIdlePollsPerCheck = 5;
  /// What one read takes at most: kBlocksPerPoll blocks, so that a file written faster than it
  /// is read keeps no other waiting.
  static constexpr int kBlocksPerPoll = 16;

 private:
  // The first bytes of the file being read, kept to tell when it has been written anew in
  // place (`cat new > log` within one look: the same file, no shorter, other content).
  class Start {
   public:
    static constexpr std::size_t kKept = 256;

    // Keeps what is still missing of the first bytes; `offset` is where `bytes` begin.
    void read(std::uint64_t offset, std::string_view bytes);
    // Whether the file still begins with the bytes kept. Only those are compared: a log still
    // being written its first line has fewer.
    Expected<bool> same(FollowedFile& file) const;
    void clear() { kept_.clear(); }

   private:
    std::string kept_;
  };

  std::expected<std::unique_ptr<FollowedFile>, OpenFailure> open_checked();
  void begin(std::unique_ptr<FollowedFile> file);
  void stop(Skip reason, const std::string& text);
  bool same_start();
  bool restart();

  FileSystem& files_;
  const std::string& name_;
  Reader& reader_;
  std::span<char> block_;
  FileWatch* watch_;
  std::unique_ptr<FollowedFile> file_;
  std::optional<FileWatch::Token> token_;  // the file open's, while watched
  std::uint64_t offset_ = 0;               // bytes of the open file read so far
  Start start_;
  int idle_polls_ = 0;
};

}  // namespace udprtt::report
