/// Gzip: the compressed logs that log rotation leaves (b.log.2.gz), told by their first bytes and
/// inflated as they are read, in pieces of a bounded size: a small file that inflates to
/// gigabytes costs time, never that much memory.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "error.h"

namespace udprtt::report {

/// Whether `head`, the first bytes of a file, begin a gzip stream (its magic bytes and deflate).
bool is_gzip(std::string_view head);

class GzipInflater {
 public:
  /// Called with each piece of inflated bytes, kInflatedPiece bytes at most; false stops the
  /// inflating there (the rest of the piece fed is left).
  using Sink = std::function<bool(std::string_view bytes)>;
  static constexpr std::size_t kInflatedPiece = 256 * 1024;

  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  /// The next compressed bytes, in pieces of any size. Members written one after another (as
  /// `cat a.gz b.gz` makes) read as one stream. Fails on bytes that are not gzip or are corrupt.
  Expected<void> feed(std::string_view compressed, const Sink& sink);

  /// The compressed bytes have ended: fails when they ended inside a member.
  Expected<void> finish() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace udprtt::report
