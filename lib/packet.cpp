#include "packet.h"

#include <charconv>
#include <optional>
#include <span>

#include "json.h"

namespace udprtt {

namespace {

// Whether a key names `name` (lower-case ASCII) under Unicode simple case folding. Only three code
// points beyond ASCII fold onto an ASCII letter: LONG S (U+017F) to s, KELVIN SIGN (U+212A) to k,
// and nothing onto i (U+0130 and U+0131 fold only under full or Turkic rules).
bool key_matches(std::string_view raw_key, std::string_view name) {
  if (raw_key == name) return true;
  if (raw_key.size() < name.size()) return false;  // every code point takes a byte at least
  json::StringReader key(raw_key);
  char32_t c;
  for (const char letter : name) {
    if (!key.next(c)) return false;
    if (c == static_cast<char32_t>(letter)) continue;
    if (letter >= 'a' && letter <= 'z' && c == static_cast<char32_t>(letter - 'a' + 'A')) continue;
    if ((letter == 's' && c == U'\u017F') || (letter == 'k' && c == U'\u212A')) continue;
    return false;
  }
  return !key.next(c);
}

// How a value that does not fit is named in an error.
std::string describe(const json::Value& value) {
  switch (value.kind) {
    case json::Kind::number:
      return "number " + std::string(value.text);
    case json::Kind::string:
      return "string \"" + std::string(value.text) + "\"";
    case json::Kind::boolean:
      return std::string(value.text);
    default:
      return json::kind_name(value.kind);
  }
}

// Applies members to the packet as the scanner meets them. The caller drops the packet when the
// scan fails, so a syntax error still comes before anything here.
class Decoder final : public json::MemberVisitor {
 public:
  void member(std::string_view key, json::Value value) override {
    if (timestamp_error) return;  // a bad timestamp ends decoding
    if (value.kind == json::Kind::null) return;
    if (key_matches(key, "timestamp")) {
      set_timestamp(value);
    } else if (key_matches(key, "id")) {
      set_id(value);
    }
  }

  PingPacket packet;
  std::optional<Error> timestamp_error;
  std::optional<Error> mismatch;  // the first value of the wrong type

 private:
  void set_timestamp(const json::Value& value) {
    if (value.kind != json::Kind::string) {
      timestamp_error =
          Error{"cannot decode " + describe(value) + " into timestamp (an RFC 3339 string)"};
      return;
    }
    // The text between the quotes as it stands: an escape is no part of a date-time.
    auto instant = Instant::parse_rfc3339(value.text);
    if (!instant) {
      timestamp_error =
          Error{"parsing timestamp \"" + std::string(value.text) + "\": " + instant.error().text};
      return;
    }
    packet.Timestamp = *instant;
  }

  void set_id(const json::Value& value) {
    std::int64_t id = 0;
    const char* const end = value.text.data() + value.text.size();
    // The scanner has checked the number's form, so only a fraction, an exponent or the range
    // can keep it from being an int64.
    const auto [stop, error] = std::from_chars(value.text.data(), end, id);
    if (value.kind != json::Kind::number || error != std::errc() || stop != end) {
      if (!mismatch) {
        mismatch = Error{"cannot decode " + describe(value) + " into id (a 64-bit integer)"};
      }
      return;
    }
    packet.Id = id;
  }
};

constexpr std::string_view kHead = R"({"timestamp":")";
constexpr std::string_view kMiddle = R"(","id":)";

// Reads a datagram in the exact form encode() writes, which nearly every reply has, straight off
// its bytes. Anything else, valid or not, gives nothing and goes through the scanner, so that
// every other text decodes, or fails, exactly as it always has.
std::optional<PingPacket> decode_own_form(std::string_view bytes) {
  if (!bytes.starts_with(kHead) || !bytes.ends_with('}')) return std::nullopt;
  const std::size_t quote = bytes.find('"', kHead.size());
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view rest = bytes.substr(quote);
  if (!rest.starts_with(kMiddle)) return std::nullopt;
  // A JSON integer: -?(0|[1-9][0-9]*), then the closing brace and nothing after it.
  const char* const first = rest.data() + kMiddle.size();
  const char* const end = bytes.data() + bytes.size() - 1;
  const char* const digits = first != end && *first == '-' ? first + 1 : first;
  if (digits == end || (*digits == '0' && end - digits > 1)) return std::nullopt;
  std::int64_t id = 0;
  const auto [stop, error] = std::from_chars(first, end, id);
  if (error != std::errc() || stop != end) return std::nullopt;  // from_chars stops at a non-digit
  // A date-time holds no byte that a JSON string would need escaped, so once it parses the
  // string was valid too.
  auto instant = Instant::parse_rfc3339(bytes.substr(kHead.size(), quote - kHead.size()));
  if (!instant) return std::nullopt;
  return PingPacket{.Timestamp = *instant, .Id = id};
}

}  // namespace

Expected<std::size_t> encode_into(const PingPacket& packet, std::span<char, kLongestEncoding> out) {
  static_assert(kLongestEncoding == kHead.size() + Instant::kMaxNanoLength + kMiddle.size() + 21);
  char* p = kHead.copy(out.data(), kHead.size()) + out.data();
  const auto time = packet.Timestamp.write_rfc3339_nano(
      std::span<char, Instant::kMaxNanoLength>(p, Instant::kMaxNanoLength));
  if (!time) return fail("encoding timestamp: " + time.error().text);
  p += *time;
  p += kMiddle.copy(p, kMiddle.size());
  p = std::to_chars(p, out.data() + out.size() - 1, packet.Id).ptr;
  *p++ = '}';
  return static_cast<std::size_t>(p - out.data());
}

Expected<std::string> encode(const PingPacket& packet) {
  // Built in place and copied once: the string is the only allocation.
  char text[kLongestEncoding];
  const auto length = encode_into(packet, text);
  if (!length) return std::unexpected(length.error());
  return std::string(text, *length);
}

Expected<PingPacket> decode(std::string_view bytes) {
  if (auto packet = decode_own_form(bytes)) return *packet;
  Decoder decoder;
  const auto top = json::scan(bytes, &decoder);
  if (!top) return std::unexpected(top.error());
  if (decoder.timestamp_error) return std::unexpected(std::move(*decoder.timestamp_error));
  if (decoder.mismatch) return std::unexpected(std::move(*decoder.mismatch));
  if (top->kind != json::Kind::object && top->kind != json::Kind::null) {
    return fail("cannot decode " + describe(*top) + " into a ping packet (an object)");
  }
  return decoder.packet;
}

bool may_be_decoding_error(std::string_view text) {
  // The scanner's errors, then the decoder's own.
  for (std::string_view head :
       {"unexpected end of JSON input", "invalid character '", "invalid byte 0x",
        "nesting deeper than ", "cannot decode ", "parsing timestamp \""}) {
    if (text.starts_with(head)) return true;
  }
  return false;
}

}  // namespace udprtt
