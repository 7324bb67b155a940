#include "escape.h"

#include <cstddef>

#include "text.h"

namespace udprtt {

namespace {

// Characters that a terminal or an editor does not show but that change what is shown: C1
// controls, and the invisible format characters (zero-width ones, line and paragraph
// separators, the bidirectional marks, embeddings, overrides and isolates, the byte order mark).
bool hidden(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto lead = static_cast<unsigned char>(text[0]);
    const utf8::Decoded decoded = utf8::decode(text);
    std::size_t length = decoded.length;
    if (length == 0) {
      hex::append(out, "\\x", lead, 2);  // a stray byte could be a C1 control on an 8-bit terminal
      length = 1;
    } else if (length == 1 && (lead < 0x20 || lead == 0x7f)) {
      hex::append(out, "\\x", lead, 2);
    } else if (length > 1 && hidden(decoded.code_point)) {
      hex::append(out, "\\u", decoded.code_point, 4);
    } else if (lead == '\\') {
      out += "\\\\";  // so that an escape seen on the screen is always one we wrote
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace udprtt
