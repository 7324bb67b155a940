// Differential fuzzing of the JSON scanner against RapidJSON's reader: both must agree on which
// texts are one well-formed JSON value, on the kind of that value, and on the members of a
// top-level object (their number, order, keys and the kinds of their values), as well as on
// the decoded text of keys and strings. The differences we keep on purpose are filtered out
// below; fuzz/README.md lists them.
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "json.h"

namespace {

using udprtt::json::Kind;

struct Member {
  std::string key;
  Kind kind;
  std::string text;  // decoded, for a string
};

struct Outline {
  Kind top = Kind::null;
  std::string top_text;  // decoded, for a string
  std::vector<Member> members;
};

// Records the same outline from RapidJSON's events.
class Recorder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Recorder> {
 public:
  Outline outline;

  bool Null() { return value(Kind::null); }
  bool Bool(bool) { return value(Kind::boolean); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return value(Kind::number); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return value(Kind::string, std::string(text, length));
  }
  bool StartObject() { return open(Kind::object); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Kind::array); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (depth_ == 1) key_ = std::string(text, length);
    return true;
  }

 private:
  bool value(Kind kind, std::string text = {}) {
    if (depth_ == 0) {
      outline.top = kind;
      outline.top_text = std::move(text);
    } else if (depth_ == 1 && outline.top == Kind::object) {
      outline.members.push_back({key_, kind, std::move(text)});
    }
    return true;
  }
  bool open(Kind kind) {
    value(kind);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

class Visitor final : public udprtt::json::MemberVisitor {
 public:
  std::vector<Member> members;

  void member(std::string_view key, udprtt::json::Value value) override {
    members.push_back({udprtt::json::decode_string(key), value.kind,
                       value.kind == Kind::string ? udprtt::json::decode_string(value.text) : ""});
  }
};

// Whether a string as RapidJSON decoded it is valid UTF-8 (RFC 3629). RapidJSON copies bytes
// that are not UTF-8 and writes an escaped lone low surrogate as three bytes, where we give
// U+FFFD: only texts valid as UTF-8 can be compared.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC0 && lead < 0xE0) {
      length = 1, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 2, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF8) {
      length = 3, c = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i - 1 < static_cast<std::size_t>(length)) return false;
    for (int k = 1; k <= length; ++k) {
      const auto follow = static_cast<unsigned char>(text[i + k]);
      if ((follow & 0xC0) != 0x80) return false;
      c = (c << 6) | (follow & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += 1 + length;
  }
  return true;
}

void check_same_text(const std::string& ours, const std::string& theirs) {
  if (valid_utf8(theirs)) CHECK(ours == theirs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Visitor visitor;
  const auto ours = udprtt::json::scan(text, &visitor);

  // A NUL byte is never part of a JSON text, but RapidJSON reads it as the end of its input.
  if (text.find('\0') != std::string::npos) {
    CHECK(!ours);
    return 0;
  }
  // Our nesting limit; RapidJSON's iterative reader has none.
  if (!ours && ours.error().text.starts_with("nesting deeper than")) return 0;

  Recorder recorder;
  rapidjson::Reader reader;
  rapidjson::StringStream in(text.c_str());
  // Numbers as text, since their values are no concern of a scanner's. No encoding check: we take
  // bytes that are not UTF-8 as they are.
  const auto result =
      reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(
          in, recorder);
  // We take an escaped surrogate without its partner (and read it as U+FFFD); RapidJSON stops.
  if (result.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) return 0;
  // RapidJSON 1.1.0 rejects numbers beyond a double's range even when it keeps them as text; the
  // scanner checks only their form.
  if (result.Code() == rapidjson::kParseErrorNumberTooBig) return 0;

  CHECK(ours.has_value() == !result.IsError());
  if (!ours) {
    CHECK(!ours.error().text.empty());
    return 0;
  }
  const Outline& theirs = recorder.outline;
  CHECK(ours->kind == theirs.top);
  if (ours->kind == Kind::string) {
    check_same_text(udprtt::json::decode_string(ours->text), theirs.top_text);
  }
  if (ours->kind != Kind::object) {
    CHECK(visitor.members.empty());
    return 0;
  }
  CHECK(visitor.members.size() == theirs.members.size());
  for (std::size_t i = 0; i < visitor.members.size(); ++i) {
    const Member& mine = visitor.members[i];
    const Member& other = theirs.members[i];
    check_same_text(mine.key, other.key);
    CHECK(mine.kind == other.kind);
    check_same_text(mine.text, other.text);
  }
  return 0;
}
