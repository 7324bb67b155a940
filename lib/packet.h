/// PingPacket: the record every datagram carries in both directions, and its JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

/// Room for the longest text encode() writes: the head, the longest date-time, the middle, the
/// longest id and the closing brace.
inline constexpr std::size_t kLongestEncoding = 14 + Instant::kMaxNanoLength + 7 + 21;

/// The exact wire text: {"timestamp":"<RFC 3339>","id":<n>}, with no white space.
Expected<std::string> encode(const PingPacket& packet);

/// encode() into `out`, without allocating, giving the text's length: a thread that never
/// allocates is never given a heap arena of its own, which the sender would otherwise keep for
/// one string a second.
Expected<std::size_t> encode_into(const PingPacket& packet, std::span<char, kLongestEncoding> out);

/// Decodes one whole datagram. Starts from a zero PingPacket, so absent or null members keep
/// their zero values.
Expected<PingPacket> decode(std::string_view bytes);

/// Whether `text` begins as every text of a decode() error begins, which is far cheaper to tell
/// than decoding again.
bool may_be_decoding_error(std::string_view text);

}  // namespace udprtt
