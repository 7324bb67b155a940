// Fuzzes the decoder of reply datagrams: any bytes decode or fail with a text, never crash; what
// decodes is well-formed JSON, decodes the same with white space after it, and survives a round
// trip through the encoder whenever the encoder can write it. Every error text begins as
// may_be_decoding_error() says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "json.h"
#include "packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace udprtt;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto packet = decode(bytes);
  const auto spaced = decode(std::string(bytes) + " \n");
  CHECK(packet.has_value() == spaced.has_value());
  if (!packet) {
    CHECK(!packet.error().text.empty());
    CHECK(may_be_decoding_error(packet.error().text));  // what udprtt-report relies on
    return 0;
  }
  CHECK(*packet == *spaced);
  CHECK(json::scan(bytes).has_value());

  // Years outside 0..9999 and offsets of a day or more have no text; nothing else fails.
  const auto text = encode(*packet);
  if (!text) return 0;
  const auto again = decode(*text);
  CHECK(again.has_value());
  CHECK(*again == *packet);
  const auto rewritten = encode(*again);
  CHECK(rewritten && *rewritten == *text);
  return 0;
}
