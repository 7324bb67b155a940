/// Records: the client's lines as the client wrote them. Clients of old wrote the bytes of a
/// reply they could not decode raw, line ends included, so a decoding error could span lines.
/// Records holds the lines after a decoding error until it is known which of them are its
/// datagram's (decoding_error_lines in line.h), then hands the records over in order: each line
/// alone, and each decoding error with the lines its datagram held. The whole-log report and
/// -follow both read the log through it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "line.h"

namespace udprtt::report {

/// Where a line was read: an index into Report::files and a line number from 1.
struct Location {
  std::size_t file = 0;
  std::uint64_t line = 0;
};

class Records {
 public:
  /// Called with each record: what its first line is (unrecognised for a line the reader cut
  /// short), its text (its lines joined by "\n") and where it begins.
  using Sink = std::function<void(const Line& line, std::string_view text, Location where)>;

  explicit Records(Sink sink) : sink_(std::move(sink)) {}

  /// One line, without its line end. `too_long` marks a line cut short by the reader, which is
  /// never one of the client's.
  void add(std::string_view text, bool too_long, Location where);

  /// No more lines can belong to a decoding error read so far: the input has ended, or a log
  /// being written has nothing more for now (the client writes a decoding error, its datagram
  /// included, at once, and then ends).
  void settle() { settle(true); }

 private:
  // A line read but not yet handed over, while the decoding error before it is unsettled.
  struct Held {
    std::string text;
    bool too_long;
    Location where;
  };

  void pass(std::string_view text, bool too_long, Location where);
  void settle(bool to_the_end);

  Sink sink_;
  // A decoding error and the lines after it, up to what its record can take.
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
};

}  // namespace udprtt::report
