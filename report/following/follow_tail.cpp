#include "follow_tail.h"

#include <utility>

namespace udprtt::report {

Skip skip_of(OpenRefusal refusal) {
  switch (refusal) {
    case OpenRefusal::unreadable:
      return Skip::unreadable;
    case OpenRefusal::too_many_open:
      return Skip::too_many_open;
    case OpenRefusal::link_loop:
      return Skip::link_loop;
    case OpenRefusal::not_a_file:
      return Skip::not_a_file;
    case OpenRefusal::size_unknown:
      return Skip::size_unknown;
    default:
      return Skip::other;
  }
}

void Tail::Start::read(std::uint64_t offset, std::string_view bytes) {
  if (offset >= kKept || offset != kept_.size()) return;
  kept_.append(bytes.substr(0, kKept - kept_.size()));
}

Expected<bool> Tail::Start::same(FollowedFile& file) const {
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

std::expected<void, OpenFailure> Tail::open() {
  auto opened = open_checked();
  if (!opened) return std::unexpected(std::move(opened.error()));
  begin(std::move(*opened));
  return {};
}

std::expected<std::unique_ptr<FollowedFile>, OpenFailure> Tail::open_checked() {
  auto opened = files_.open(name_);
  if (!opened) return opened;
  const auto refused = [](const char* why) {
    return std::unexpected(OpenFailure{OpenRefusal::size_unknown, why});
  };
  FollowedFile& file = **opened;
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

void Tail::begin(std::unique_ptr<FollowedFile> file) {
  unwatch();
  file_ = std::move(file);
  // A link at the name may be pointed at another file, which tells the file open nothing: such
  // a log is looked at as before.
  if (watch_ && !files_.is_link(name_)) {
    token_ = watch_->add(*file_);
    if (token_) reader_.rewatched(std::nullopt, token_);
  }
  offset_ = 0;
  start_.clear();
  idle_polls_ = 0;
}

void Tail::unwatch() {
  if (!token_) return;
  const auto was = token_;
  token_.reset();
  watch_->remove(*was);
  reader_.rewatched(was, std::nullopt);
}

void Tail::stop(Skip reason, const std::string& text) {
  close();
  reader_.let_go(reason, text);
}

bool Tail::read(bool some) {
  for (int blocks = 0;; ++blocks) {
    if (some && blocks == kBlocksPerPoll) return true;
    auto n = file_->read(block_.data(), block_.size());
    if (!n) {
      reader_.finish();
      stop(Skip::read_error, "reading: " + n.error().text);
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

bool Tail::poll(bool whole) {
  if (whole) idle_polls_ = kIdlePollsPerCheck - 1;
  const auto size = file_->size();
  if (size && *size < offset_) return restart();  // cut short
  if (size && *size > offset_) {
    // Grown, or written anew in place and longer already (`cat new > log`): the first bytes
    // tell, before the new ones are taken for the old file's continuation.
    idle_polls_ = 0;
    return same_start() ? read(true) : is_open() && restart();
  }
  if (++idle_polls_ < kIdlePollsPerCheck) return false;
  idle_polls_ = 0;

  const auto now_named = files_.identity(name_);
  const auto open_one = file_->identity();
  if (now_named && open_one && *now_named != *open_one) {
    // Rotated: what was written to the old file before it was let go comes first.
    read(false);
    if (!is_open()) return false;
    auto next = open_checked();
    if (!next) {
      // Gone again already: the next look finds its successor. What cannot be followed at the
      // name now is skipped as it would be at the start, and tried again by the set's scan.
      const OpenRefusal refusal = next.error().reason;
      if (refusal == OpenRefusal::not_a_file || refusal == OpenRefusal::size_unknown) {
        reader_.finish();
        stop(skip_of(refusal), next.error().text);
      }
      return false;
    }
    reader_.finish();
    begin(std::move(*next));
    return read(true);
  }
  // Written anew in place, no longer than before: the content starts again.
  return !same_start() && is_open() && restart();
}

// Whether the file still begins as it did; a failure to look lets it go.
bool Tail::same_start() {
  auto same = start_.same(*file_);
  if (same) return *same;
  reader_.finish();
  stop(Skip::read_error, "reading: " + same.error().text);
  return false;
}

// Reads the file again from its start; gives whether there may be more than was read.
bool Tail::restart() {
  reader_.finish();
  if (auto rewound = file_->rewind(); !rewound) {
    stop(Skip::read_error, "reading: " + rewound.error().text);
    return false;
  }
  offset_ = 0;
  start_.clear();
  return read(true);
}

}  // namespace udprtt::report
