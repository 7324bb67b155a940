#include "escape.h"

#include <gtest/gtest.h>

namespace udprtt {
namespace {

TEST(EscapeControls, KeepsTextAndEscapesWhatCouldDriveATerminal) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"{\"id\":1}", "{\"id\":1}"},
      {"\x1b[2J", "\\x1b[2J"},
      {"a\nb\r\t", "a\\x0ab\\x0d\\x09"},
      {std::string("\0x", 2), "\\x00x"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b"
       "1m",
       "\\u009b1m"},  // C1 CSI written as UTF-8
      {"\x9b"
       "1m",
       "\\x9b1m"},  // a stray byte, C1 CSI on an 8-bit terminal
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // printable UTF-8 is kept
      {"\xc3", "\\xc3"},                                         // truncated sequence
      {"a\\x1b", "a\\\\x1b"},  // a backslash cannot fake an escape
      {"\\u202e", "\\\\u202e"},
      // Invisible format characters: bidirectional marks and overrides, zero-width ones, line
      // and paragraph separators, the byte order mark; each range at both ends.
      {"a\xd8\x9c"
       "b",
       "a\\u061cb"},
      {"\xe2\x80\x8b\xe2\x80\x8f", "\\u200b\\u200f"},
      {"\xe2\x80\xa8\xe2\x80\xae"
       "abc",
       "\\u2028\\u202eabc"},
      {"\xe2\x81\xa0\xe2\x81\xa9", "\\u2060\\u2069"},
      {"\xef\xbb\xbf{}", "\\ufeff{}"},
      // Their neighbours are printable and kept.
      {"\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f\xe2\x81\xaa",
       "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f\xe2\x81\xaa"},
      {"\xd8\x9b\xef\xbb\xbe\xf0\x9f\x98\x80 \xce\xb1\xd0\x96",
       "\xd8\x9b\xef\xbb\xbe\xf0\x9f\x98\x80 \xce\xb1\xd0\x96"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace udprtt
