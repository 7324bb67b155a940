/// Text encodings that several units write or read: UTF-8 sequences, UTF-16 surrogate pairs and
/// hex digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace udprtt::utf8 {

/// What stands in for a sequence that cannot be decoded.
inline constexpr char32_t kReplacement = 0xfffd;

/// Whether a byte continues a sequence (10xxxxxx) rather than beginning one.
constexpr bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

/// A character read from the start of a text: its code point and the bytes it takes.
struct Decoded {
  char32_t code_point;
  std::size_t length;  // 0 when the text does not start with a well-formed sequence
};

/// The character at the start of a non-empty text, read strictly: no overlong forms, no
/// surrogates, nothing above U+10FFFF, no sequence cut short.
inline Decoded decode(std::string_view text) {
  auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i]));
  };
  const char32_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t c;
  char32_t least;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, c = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, c = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, c = lead & 0x07, least = 0x10000;
  } else {
    return {kReplacement, 0};
  }
  if (text.size() < length) return {kReplacement, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(text[i])) return {kReplacement, 0};
    c = (c << 6) | (byte(i) & 0x3f);
  }
  if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {kReplacement, 0};
  return {c, length};
}

/// Appends the UTF-8 form of a code point up to U+10FFFF.
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

}  // namespace udprtt::utf8

namespace udprtt::utf16 {

/// The code point of a surrogate pair: a high surrogate (U+D800..U+DBFF) and a low one
/// (U+DC00..U+DFFF).
constexpr char32_t combine(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00);
}

}  // namespace udprtt::utf16

namespace udprtt::hex {

/// Appends `prefix` and the last `digits` hex digits of `value`, in lower case.
inline void append(std::string& out, std::string_view prefix, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
}

}  // namespace udprtt::hex
