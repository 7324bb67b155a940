/// json: a strict scanner for one JSON text (RFC 8259) that checks the whole text and hands over
/// the members of a top-level object as raw text, for decoders with rules of their own.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace udprtt::json {

enum class Kind { null, boolean, number, string, array, object };

/// "null", "boolean", "number", "string", "array" or "object".
const char* kind_name(Kind kind);

/// A value as it stands in the text. For a string, `text` is what lies between its quotes, escapes
/// undecoded; for any other kind, the whole value.
struct Value {
  Kind kind = Kind::null;
  std::string_view text;
};

/// Receives the members of a top-level object in the order they stand, each as soon as its value
/// has been scanned: a syntax error later in the text is found only after, so a visitor keeps what
/// it makes aside until scan() has succeeded.
class MemberVisitor {
 public:
  /// `key` is the raw text between the key's quotes (see StringReader).
  virtual void member(std::string_view key, Value value) = 0;

 protected:
  ~MemberVisitor() = default;
};

/// Nesting deeper than this is an error, so that no input can exhaust memory or stack.
inline constexpr int kMaxDepth = 10'000;

/// Checks that `text` is exactly one JSON value with optional white space around it, and gives
/// that value, or an error whose text says what is wrong ("unexpected end of JSON input" for an
/// empty or truncated text). Members of a top-level object go to `visitor`, if any.
Expected<Value> scan(std::string_view text, MemberVisitor* visitor = nullptr);

/// The code points of a scanned string's raw text, escapes decoded. An escaped surrogate without
/// its partner, and bytes that are not UTF-8, come out as U+FFFD, as a decoder that does not fail
/// on them would store them.
class StringReader {
 public:
  explicit StringReader(std::string_view raw) : next_(raw.data()), end_(raw.data() + raw.size()) {}

  /// Puts the next code point in `out`; false at the end.
  bool next(char32_t& out);

 private:
  const char* next_;
  const char* end_;
};

/// A scanned string's raw text decoded to UTF-8.
std::string decode_string(std::string_view raw);

}  // namespace udprtt::json
