/*
 * Checks how a log's bytes become lines: split at line feeds, decoded from UTF-16, inflated from
 * gzip, or searched for the first time stamp. The splitter and decoder tests feed the same bytes
 * in pieces of several sizes and then call finish(), so a result that depends on where a piece
 * ends shows up. The file tests put their bytes in a temporary file and read it through a callback
 * that collects or counts the lines.
 */
#include "input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "test_files.h"

namespace udprtt::report {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Returns a null File when tmpfile() fails; unique_ptr then never calls fclose. Otherwise closing
// the file also deletes it.
File temporary_file(std::string_view bytes) {
  File file(std::tmpfile(), &std::fclose);
  if (file) {
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    // C asks for a reposition or a flush between writing and reading the same stream; this one
    // also brings the reader to the first byte.
    std::rewind(file.get());
  }
  return file;
}

// Both vectors grow by one entry per call of the sink, so an index means the same line in each.
struct Seen {
  std::vector<std::string> lines;
  std::vector<bool> too_long;
};

// Splits `text` fed in pieces of `piece` bytes.
Seen split(std::string_view text, std::size_t piece) {
  Seen seen;
  const LineSink sink = [&](std::string_view line, bool too_long) {
    seen.lines.emplace_back(line);
    seen.too_long.push_back(too_long);
  };
  LineSplitter splitter(sink);
  // substr() clamps the last piece: 26 bytes in pieces of 7 go in as 7, 7, 7 and 5. For an empty
  // text nothing is fed and only finish() runs.
  for (std::size_t at = 0; at < text.size(); at += piece) splitter.feed(text.substr(at, piece));
  splitter.finish();
  return seen;
}

TEST(LineSplitter, SameLinesWhateverThePieces) {
  // The carriage return stays in its line and the empty line counts. Pieces of 1 put "\r" and "\n"
  // in separate feeds.
  const std::string text = "one\ntwo\r\n\nlast without end";
  for (std::size_t piece : {1, 2, 3, 7, 100}) {
    const Seen seen = split(text, piece);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"one", "two\r", "", "last without end"}))
        << piece;
  }
  EXPECT_TRUE(split("", 10).lines.empty());
  EXPECT_EQ(split("a\n", 10).lines.size(), 1u);
}

TEST(LineSplitter, CutsAnOverlongLineAndGoesOn) {
  // The last line is a single byte over the limit and has no line end, yet must be marked too long
  // like the first.
  const std::string text =
      std::string(kLongestLine + 10, 'x') + "\nnext\n" + std::string(kLongestLine + 1, 'y');
  for (std::size_t piece : {4096, 1 << 20}) {
    const Seen seen = split(text, piece);
    ASSERT_EQ(seen.lines.size(), 3u);
    EXPECT_EQ(seen.lines[0].size(), kLongestLine);
    EXPECT_EQ(seen.too_long, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(seen.lines[1], "next");
  }
}

TEST(Utf16Decoder, DecodesInAnyPieces) {
  // "a\n", U+00E9, U+20AC, U+1F600 as a surrogate pair, then a lone high surrogate at the end.
  const std::string utf16("a\0\n\0\xe9\0\xac\x20\x3d\xd8\x00\xde\x3d\xd8", 14);
  // Pieces of 1 halve the code units. Pieces of 3 also part the surrogate pair at bytes 8 to 11,
  // as one piece ends after byte 8.
  for (std::size_t piece : {1, 3, 14}) {
    Utf16Decoder decoder;
    std::string out;
    for (std::size_t at = 0; at < utf16.size(); at += piece) {
      decoder.feed(std::string_view(utf16).substr(at, piece), out);
    }
    // Only the end of the input shows that the last high surrogate has no partner; it comes out as
    // U+FFFD, the final three bytes expected.
    decoder.finish(out);
    EXPECT_EQ(out, "a\n\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd") << piece;
  }
}

TEST(ReadLines, TakesUtf16AndDropsAByteOrderMark) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // Explicit lengths keep the zero bytes that would otherwise end the literal. The last case
  // inflates to bytes that begin like gzip themselves: they are text, as inflating is done once.
  const Case cases[] = {
      {"\xef\xbb\xbfStarting\nx\n", {"Starting", "x"}},
      {std::string("\xff\xfeS\0t\0\r\0\n\0z\0", 12), {"St\r", "z"}},
      {"ab", {"ab"}},
      {"", {}},
      // Compressed, told by the first bytes; what it holds told as ever.
      {test::gzipped("\xef\xbb\xbfStarting\nx\n"), {"Starting", "x"}},
      {test::gzipped(std::string("\xff\xfeS\0t\0\n\0", 8)), {"St"}},
      {test::gzipped("\x1f\x8b\x08\n"), {"\x1f\x8b\x08"}},
  };
  for (const Case& c : cases) {
    auto file = temporary_file(c.bytes);
    std::vector<std::string> lines;
    auto read =
        read_lines(file.get(), "t", [&](std::string_view line, bool) { lines.emplace_back(line); });
    ASSERT_TRUE(read);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(ReadLines, ACompressedFileCutShortIsAnErrorNamingIt) {
  const std::string whole = test::gzipped("Starting UDP ping to h:1\n" + std::string(5000, 'x'));
  // A gzip member ends with an eight-byte trailer, so ten bytes less takes the trailer and the end
  // of the deflate data.
  auto file = temporary_file(whole.substr(0, whole.size() - 10));
  auto read = read_lines(file.get(), "b.log.2.gz", [](std::string_view, bool) {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text,
            "reading b.log.2.gz: the compressed data ends early: the file is cut short");
}

TEST(FirstTimeIn, LooksAheadAndPutsTheFileBack) {
  // The first two lines carry no time, so the search has to go past them.
  std::string log = "Starting UDP ping to h:1\nnoise\n";
  for (int i = 0; i < 50; ++i) log += "2024-05-01T10:00:07Z | Received: 0 | RTT: 5 ms\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::int64_t> first;
    std::size_t lines;      // read afterwards: all of them
    std::size_t text_size;  // what it holds, inflated
  };
  const Case cases[] = {
      {"plain", log, 1714557607, 52, log.size()},
      {"compressed", test::gzipped(log), 1714557607, 52, log.size()},
      {"no timed line", "Starting UDP ping to h:1\n", std::nullopt, 1, 25},
      {"empty", "", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    auto file = temporary_file(c.bytes);
    EXPECT_EQ(text_size_of(file.get()), c.text_size) << c.name;
    // Two layers: `first` tells whether reading worked, `*first` whether a timed line was found. A
    // log without one is a success holding nullopt.
    auto first = first_time_in(file.get());
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(*first, c.first) << c.name;
    std::size_t lines = 0;
    // Reads the same file after both calls above; had either left it further on, fewer than the 2
    // + 50 lines would be counted.
    ASSERT_TRUE(read_lines(file.get(), "t", [&](std::string_view, bool) { ++lines; }));
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// Whatever the pieces, the same lines; after finish() the next file's encoding is told afresh
// (-follow reads a rotated log with the same decoder).
TEST(LogDecoder, SameLinesWhateverThePiecesAndEachFileItsOwnEncoding) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {std::string("\xff\xfeS\0t\0\n\0z\0", 10), {"St", "z"}},
      {"\xef\xbb\xbf\xc3\xa9\n", {"\xc3\xa9"}},
      {"\xff\xfe", {}},
      {"\xef\xbb", {"\xef\xbb"}},
      {"a", {"a"}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece = 1; piece <= 4; ++piece) {
      std::vector<std::string> lines;
      const LineSink sink = [&](std::string_view line, bool) { lines.emplace_back(line); };
      LogDecoder decoder(sink);
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
        decoder.feed(std::string_view(c.bytes).substr(at, piece));
      }
      decoder.finish();
      EXPECT_EQ(lines, c.lines) << c.bytes << " in pieces of " << piece;
      // The sink still refers to this vector, so the same decoder can go on. Had it kept UTF-16
      // from the case before, "next" would not come out as plain text.
      lines.clear();
      decoder.feed("next\n");
      decoder.finish();
      EXPECT_EQ(lines, std::vector<std::string>{"next"}) << c.bytes;
    }
  }
}

}  // namespace
}  // namespace udprtt::report
