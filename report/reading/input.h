/// Input: reads a log file in large blocks and hands it over line by line. Takes UTF-8 (with or
/// without a byte order mark) and the UTF-16 that a Windows shell's redirection writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace udprtt::report {

/// Lines longer than this are handed over cut short, marked too long; none of the client's is.
inline constexpr std::size_t kLongestLine = 64 * 1024;

/// Called with each line (without its line end) and whether it was cut short.
using LineSink = std::function<void(std::string_view line, bool too_long)>;

/// Where a reader may stop before the end: after `most_bytes` of the log's text (inflated, of a
/// compressed log), or as soon as `*done` is true.
struct ReadLimit {
  std::uint64_t most_bytes = UINT64_MAX;
  const bool* done = nullptr;
};

/// Reads `file` to its end (or its limit), inflating a gzip file, told by its first bytes.
/// Fails when reading or inflating does; `name` goes into the error's text.
Expected<void> read_lines(std::FILE* file, const std::string& name, const LineSink& sink,
                          ReadLimit limit = {});

/// The unix seconds of the client's first timed line in the first few megabytes of `file`, a
/// regular file (compressed or not), which is then put back at its start; none when there is
/// none there or `file` is no regular file. Fails when it cannot be put back.
Expected<std::optional<std::int64_t>> first_time_in(std::FILE* file);

/// About how many bytes of text `file` holds, to make room for its lines: a regular file's size,
/// or what a compressed one says it inflates to (modulo 4 GiB, as gzip keeps it); 0 for a pipe.
std::uint64_t text_size_of(std::FILE* file);

/// Splits text into lines, the text given in pieces of any size.
class LineSplitter {
 public:
  explicit LineSplitter(const LineSink& sink) : sink_(sink) {}
  void feed(std::string_view text);
  /// Hands over the last line when the text does not end with a line end.
  void finish();

 private:
  const LineSink& sink_;
  std::string partial_;
  bool too_long_ = false;
};

/// Turns UTF-16LE into UTF-8, given in pieces of any size; unpaired surrogates become U+FFFD.
class Utf16Decoder {
 public:
  void feed(std::string_view bytes, std::string& out);
  void finish(std::string& out);

 private:
  void unit(unsigned value, std::string& out);
  int odd_byte_ = -1;  // the first byte of a unit split between two pieces
  unsigned high_surrogate_ = 0;
};

/// A log's bytes, given in pieces of any size, to lines: UTF-8 (a byte order mark dropped) or,
/// after the mark FF FE, the UTF-16LE that a Windows shell's redirection writes. The whole-file
/// reader and -follow both read through it.
class LogDecoder {
 public:
  explicit LogDecoder(const LineSink& sink) : lines_(sink) {}
  void feed(std::string_view bytes);
  /// The bytes have ended: the last line counts even without a line end. The next byte fed
  /// starts a new file, its encoding told afresh.
  void finish();

 private:
  void choose_encoding(std::string_view& bytes);
  void pass(std::string_view bytes);

  LineSplitter lines_;
  enum class Encoding { unknown, utf8, utf16 } encoding_ = Encoding::unknown;
  Utf16Decoder utf16_;
  std::string decoded_;
  std::string head_;  // the first bytes, until there are enough to tell the encoding
};

}  // namespace udprtt::report
