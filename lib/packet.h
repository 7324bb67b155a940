/// PingPacket: the record every datagram carries in both directions, and its JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "instant.h"

namespace udprtt {

struct PingPacket {
  Instant Timestamp;    // when the sender built the packet, in the sender's zone
  std::int64_t Id = 0;  // 0 for the first packet of a run, one more for each after it

  friend bool operator==(const PingPacket&, const PingPacket&) = default;
};

/// The exact wire text: {"timestamp":"<RFC 3339>","id":<n>}, with no white space.
Expected<std::string> encode(const PingPacket& packet);

/// Decodes one whole datagram. Starts from a zero PingPacket, so absent or null members keep
/// their zero values.
Expected<PingPacket> decode(std::string_view bytes);

/// Whether `text` begins as every text of a decode() error begins, which is far cheaper to tell
/// than decoding again.
bool may_be_decoding_error(std::string_view text);

}  // namespace udprtt
