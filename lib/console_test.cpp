#include "console.h"

#include <gtest/gtest.h>

namespace udprtt::console {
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
      {"\xc2\x9b" "1m", "\\u009b1m"},        // C1 CSI written as UTF-8
      {"\x9b" "1m", "\\x9b1m"},               // a stray byte, C1 CSI on an 8-bit terminal
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // printable UTF-8 is kept
      {"\xc3", "\\xc3"},                      // truncated sequence
      {"a\\x1b", "a\\\\x1b"},                 // a backslash cannot fake an escape
  };
  for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace udprtt::console
