#include "json.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "text.h"

namespace udprtt::json {

namespace {

constexpr const char* kEndOfInput = "unexpected end of JSON input";

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes that stand for themselves inside a string: all but controls, the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Checks the text in one pass without recursion: the kinds of the open containers are one bit a
// level, so that the deepest allowed nesting costs 1.25 KiB of stack and no allocation.
class Scanner {
 public:
  Scanner(std::string_view text, MemberVisitor* visitor)
      : p_(text.data()), end_(text.data() + text.size()), visitor_(visitor) {}

  Expected<Value> run();

 private:
  void skip_space() {
    // Most texts have no space at all between tokens: one test settles that.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ != end_ && is_space(*p_)) ++p_;
  }
  // Both set error_ and return false; `context` completes "invalid character 'x' ...".
  bool invalid(const char* context);
  bool end_of_input() {
    error_ = kEndOfInput;
    return false;
  }
  bool string(std::string_view& inside);
  void skip_plain();
  bool number();
  bool literal(std::string_view word);
  bool key();  // a key, its colon and the space before the value

  bool push(bool object) {
    if (depth_ == kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    const int word = depth_ / 64;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    // Levels are pushed in order, so the first level of a word writes the whole word.
    if (depth_ % 64 == 0) {
      objects_[word] = object ? bit : 0;
    } else if (object) {
      objects_[word] |= bit;
    } else {
      objects_[word] &= ~bit;
    }
    ++depth_;
    return true;
  }
  bool in_object() const { return (objects_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

  const char* p_;
  const char* const end_;
  MemberVisitor* const visitor_;
  std::string error_;
  std::string_view key_;                          // of the top-level member being scanned
  int depth_ = 0;                                 // open containers
  std::uint64_t objects_[(kMaxDepth + 63) / 64];  // bit set: that level is an object
};

bool Scanner::invalid(const char* context) {
  const unsigned char c = static_cast<unsigned char>(*p_);
  char text[64];
  if (c >= 0x20 && c < 0x7f) {
    std::snprintf(text, sizeof text,
                  c == '\'' ? "invalid character '\\%c' " : "invalid character '%c' ", c);
  } else {
    std::snprintf(text, sizeof text, "invalid byte 0x%02X ", c);
  }
  error_ = std::string(text) + context;
  return false;
}

// Skips the bytes of a string that stand for themselves, eight at a time while it can: the hot
// path of every datagram.
void Scanner::skip_plain() {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  while (end_ - p_ >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p_, 8);
    // A high bit for each byte below 0x20, equal to '"' or equal to '\\' (with false alarms
    // only after a true one, which the byte loop sorts out).
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t special =
        ((word - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) & ~word & kHighs;
    if (special != 0) break;
    p_ += 8;
  }
  while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
}

bool Scanner::string(std::string_view& inside) {
  const char* const begin = ++p_;
  for (;;) {
    skip_plain();
    if (p_ == end_) return end_of_input();
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') break;
    if (c == '\\') {
      if (++p_ == end_) return end_of_input();
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          continue;
        case 'u':
          for (int i = 0; i < 4; ++i) {
            if (++p_ == end_) return end_of_input();
            if (!is_hex(*p_)) return invalid("in \\u escape");
          }
          ++p_;
          continue;
        default:
          return invalid("in string escape");
      }
    }
    // Bytes from 0x80 up are taken as they are: see StringReader.
    if (c < 0x20) return invalid("in string");
    ++p_;
  }
  inside = {begin, static_cast<std::size_t>(p_ - begin)};
  ++p_;
  return true;
}

bool Scanner::number() {
  if (*p_ == '-' && ++p_ == end_) return end_of_input();
  if (*p_ == '0') {
    ++p_;
  } else if (is_digit(*p_)) {
    while (++p_ != end_ && is_digit(*p_)) {
    }
  } else {
    return invalid("in number");
  }
  if (p_ != end_ && *p_ == '.') {
    if (++p_ == end_) return end_of_input();
    if (!is_digit(*p_)) return invalid("after decimal point in number");
    while (++p_ != end_ && is_digit(*p_)) {
    }
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    if (++p_ == end_) return end_of_input();
    if ((*p_ == '+' || *p_ == '-') && ++p_ == end_) return end_of_input();
    if (!is_digit(*p_)) return invalid("in exponent of number");
    while (++p_ != end_ && is_digit(*p_)) {
    }
  }
  return true;
}

bool Scanner::literal(std::string_view word) {
  for (const char expected : word) {
    if (p_ == end_) return end_of_input();
    if (*p_ != expected) return invalid(("in literal " + std::string(word)).c_str());
    ++p_;
  }
  return true;
}

bool Scanner::key() {
  if (p_ == end_) return end_of_input();
  if (*p_ != '"') return invalid("where an object key should begin");
  std::string_view inside;
  if (!string(inside)) return false;
  if (depth_ == 1) key_ = inside;
  skip_space();
  if (p_ == end_) return end_of_input();
  if (*p_ != ':') return invalid("after object key");
  ++p_;
  skip_space();
  return true;
}

Expected<Value> Scanner::run() {
  const char* top_begin = nullptr;     // where the top-level value begins
  const char* member_begin = nullptr;  // where the value of the current depth-1 member begins
  skip_space();
  for (;;) {
    // A value begins here.
    if (p_ == end_) return fail(kEndOfInput);
    const char* const begin = p_;
    if (depth_ == 0) top_begin = begin;
    if (depth_ == 1) member_begin = begin;
    Value value;
    bool complete = true;
    switch (*p_) {
      case '{':
      case '[': {
        const bool object = *p_ == '{';
        if (!push(object)) return fail(std::move(error_));
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          --depth_;
          value = {object ? Kind::object : Kind::array, {begin, p_}};
        } else if (object) {
          if (!key()) return fail(std::move(error_));
          complete = false;
        } else {
          complete = false;
        }
        break;
      }
      case '"':
        value.kind = Kind::string;
        if (!string(value.text)) return fail(std::move(error_));
        break;
      case 't':
      case 'f':
        value.kind = Kind::boolean;
        if (!literal(*p_ == 't' ? "true" : "false")) return fail(std::move(error_));
        value.text = {begin, p_};
        break;
      case 'n':
        value.kind = Kind::null;
        if (!literal("null")) return fail(std::move(error_));
        value.text = {begin, p_};
        break;
      default:
        if (*p_ != '-' && !is_digit(*p_)) {
          invalid("where a value should begin");
          return fail(std::move(error_));
        }
        value.kind = Kind::number;
        if (!number()) return fail(std::move(error_));
        value.text = {begin, p_};
        break;
    }
    if (!complete) continue;

    // A value is complete: close the containers it completes, up to the next value or the end.
    for (;;) {
      if (depth_ == 0) {
        skip_space();
        if (p_ != end_) {
          invalid("after top-level value");
          return fail(std::move(error_));
        }
        return value;
      }
      const bool object = in_object();
      if (depth_ == 1 && object && visitor_ != nullptr) visitor_->member(key_, value);
      skip_space();
      if (p_ == end_) return fail(kEndOfInput);
      if (*p_ == ',') {
        ++p_;
        skip_space();
        if (object && !key()) return fail(std::move(error_));
        break;
      }
      if (*p_ != (object ? '}' : ']')) {
        invalid(object ? "after object member" : "after array element");
        return fail(std::move(error_));
      }
      ++p_;
      --depth_;
      // Only the texts of the top-level value and of its members are handed out.
      const char* const container_begin = depth_ == 0 ? top_begin : member_begin;
      value = {object ? Kind::object : Kind::array, {container_begin, p_}};
    }
  }
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at `p` (just past the 'u'), or -1.
long read_hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  return "value";
}

Expected<Value> scan(std::string_view text, MemberVisitor* visitor) {
  return Scanner(text, visitor).run();
}

bool StringReader::next(char32_t& out) {
  if (next_ == end_) return false;
  const unsigned char lead = static_cast<unsigned char>(*next_);
  if (lead == '\\') {
    if (end_ - next_ < 2) {
      next_ = end_;
      out = utf8::kReplacement;
      return true;
    }
    const char kind = next_[1];
    next_ += 2;
    switch (kind) {
      case 'b':
        out = '\b';
        return true;
      case 'f':
        out = '\f';
        return true;
      case 'n':
        out = '\n';
        return true;
      case 'r':
        out = '\r';
        return true;
      case 't':
        out = '\t';
        return true;
      case 'u':
        break;
      default:  // '"', '\\' and '/' stand for themselves
        out = static_cast<unsigned char>(kind);
        return true;
    }
    const long unit = read_hex4(next_, end_);
    if (unit < 0) {
      next_ = end_;
      out = utf8::kReplacement;
      return true;
    }
    next_ += 4;
    out = static_cast<char32_t>(unit);
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out = utf8::kReplacement;  // a low surrogate with no high one before it
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate joins only the low surrogate escaped right after it; otherwise it stands
      // alone and what follows is read on its own.
      const long low = end_ - next_ >= 6 && next_[0] == '\\' && next_[1] == 'u'
                           ? read_hex4(next_ + 2, end_)
                           : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        next_ += 6;
        out = utf16::combine(static_cast<char32_t>(unit), static_cast<char32_t>(low));
      } else {
        out = utf8::kReplacement;
      }
    }
    return true;
  }
  // Strict UTF-8: a bad sequence gives one U+FFFD for its lead byte and reading goes on after it.
  const utf8::Decoded decoded = utf8::decode({next_, static_cast<std::size_t>(end_ - next_)});
  next_ += decoded.length == 0 ? 1 : decoded.length;
  out = decoded.code_point;
  return true;
}

std::string decode_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  StringReader reader(raw);
  char32_t c;
  while (reader.next(c)) utf8::append(out, c);
  return out;
}

}  // namespace udprtt::json
