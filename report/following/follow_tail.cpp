#include "follow_tail.h"

#include <utility>

namespace udprtt::report {

void Tail::Start::read(std::uint64_t offset, std::string_view bytes) {
  if (offset >= kKept || offset != kept_.size()) return;
  kept_.append(bytes.substr(0, kKept - kept_.size()));
}

Expected<bool> Tail::Start::same(File& file) const {
  char now[kKept];
  std::size_t size = 0;
  while (size < kept_.size()) {
    auto n = file.read_at(size, now + size, kept_.size() - size);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    size += *n;
  }
  return std::string_view(now, size) == kept_;
}

std::expected<void, FileFailure> Tail::open() {
  auto opened = open_checked();
  if (!opened) return std::unexpected(std::move(opened.error()));
  begin(std::move(*opened));
  return {};
}

std::expected<std::unique_ptr<File>, FileFailure> Tail::open_checked() {
  auto opened = files_.open_followed(name_);
  if (!opened) return opened;
  const auto refused = [](const char* why) {
    return std::unexpected(FileFailure{FileFault::size_unknown, why});
  };
  File& file = **opened;
  const auto size = file.size();
  if (!size) return refused("the system cannot tell its size");
  if (*size == 0) {
    char first;
    const auto n = file.read_at(0, &first, 1);
    // Unless an empty log was written to just now, and has grown since.
    if (n && *n > 0 && file.size().value_or(0) == 0) {
      return refused("its size reads 0 while it holds data (a pseudo-file)");
    }
  }
  return opened;
}

void Tail::begin(std::unique_ptr<File> file) {
  unwatch();
  file_ = std::move(file);
  // A link at the name may be pointed at another file, which tells the file open nothing: such
  // a log is looked at as before.
  if (watch_ && files_.kind(name_) != FileKind::link) {
    token_ = watch_->add(*file_);
    if (token_) reader_.rewatched(std::nullopt, token_);
  }
  offset_ = 0;
  start_.clear();
  idle_polls_ = 0;
  absent_looks_ = 0;
}

void Tail::unwatch() {
  if (!token_) return;
  const auto was = token_;
  token_.reset();
  watch_->remove(*was);
  reader_.rewatched(was, std::nullopt);
}

bool Tail::still_named() const {
  const auto named = files_.identity(name_);
  return named && file_ && named == file_->identity() && files_.kind(name_) != FileKind::link;
}

void Tail::stop(FileFault reason, const std::string& text) {
  close();
  reader_.let_go(reason, text);
}

bool Tail::read(bool some) {
  for (int blocks = 0;; ++blocks) {
    if (some && blocks == kBlocksPerPoll) return true;
    auto n = file_->read(block_.data(), block_.size());
    if (!n) {
      reader_.finish();
      stop(FileFault::read_error, "reading: " + n.error().text);
      return false;
    }
    if (*n == 0) {
      if (blocks > 0) reader_.settle();
      return false;
    }
    const std::string_view bytes(block_.data(), *n);
    start_.read(offset_, bytes);
    offset_ += bytes.size();
    reader_.feed(bytes);
    // A short read of a file took all there was: one read fewer for each line a log grows.
    if (*n < block_.size()) {
      reader_.settle();
      return false;
    }
  }
}

bool Tail::poll(bool whole, bool moved) {
  const auto size = file_->size();
  if (size && *size < offset_) return restart();  // cut short
  bool more = false;
  if (size && *size > offset_) {
    // Grown, or written anew in place and longer already (`cat new > log`): the first bytes
    // tell, before the new ones are taken for the old file's continuation.
    idle_polls_ = 0;
    if (!same_start()) return is_open() && restart();
    more = read(true);
    // Moved away: what it held is read, and its name looked at now for the next file.
    if (!moved || !is_open()) return more;
  } else if (!whole && !moved && ++idle_polls_ < kIdlePollsPerCheck) {
    return false;
  }
  idle_polls_ = 0;

  const auto now_named = files_.identity(name_);
  // Moved away and not made anew yet: the next one may come and go within a second, so the name
  // is looked at on every poll for a while.
  if (now_named) {
    absent_looks_ = 0;
  } else if (absent_looks_ < kAbsentLooks) {
    ++absent_looks_;
    idle_polls_ = kIdlePollsPerCheck - 1;
  }
  const auto open_one = file_->identity();
  if (now_named && open_one && *now_named != *open_one) {
    // Rotated: what was written to the old file before it was let go comes first.
    read(false);
    if (!is_open()) return false;
    auto next = open_checked();
    if (!next) {
      // Gone again already: the next look finds its successor. What cannot be followed at the
      // name now is skipped as it would be at the start, and tried again by the set's scan.
      const FileFault refusal = next.error().reason;
      if (refusal == FileFault::not_a_file || refusal == FileFault::size_unknown) {
        reader_.finish();
        stop(refusal, next.error().text);
      }
      return false;
    }
    reader_.finish();
    begin(std::move(*next));
    return read(true);
  }
  if (more) return true;
  // Written anew in place, no longer than before: the content starts again.
  return !same_start() && is_open() && restart();
}

// Whether the file still begins as it did; a failure to look lets it go.
bool Tail::same_start() {
  auto same = start_.same(*file_);
  if (same) return *same;
  reader_.finish();
  stop(FileFault::read_error, "reading: " + same.error().text);
  return false;
}

// Reads the file again from its start; gives whether there may be more than was read.
bool Tail::restart() {
  reader_.finish();
  if (auto rewound = file_->rewind(); !rewound) {
    stop(FileFault::read_error, "reading: " + rewound.error().text);
    return false;
  }
  offset_ = 0;
  start_.clear();
  return read(true);
}

}  // namespace udprtt::report
