#include "rate_limiter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <random>

namespace udprtt::echo {

namespace {

// SipHash with `C` rounds for each word absorbed and `D` to finish.
template <int C, int D>
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  explicit SipState(RateLimiter::Key key)
      : v0(key[0] ^ 0x736f6d6570736575ULL),
        v1(key[1] ^ 0x646f72616e646f6dULL),
        v2(key[0] ^ 0x6c7967656e657261ULL),
        v3(key[1] ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < C; ++i) round();
    v0 ^= m;
  }

  // The `n` bytes (at most 8) at `bytes` as a little-endian word, as SipHash reads them.
  static std::uint64_t word_at(const std::uint8_t* bytes, std::size_t n) {
    if (n == 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes, 8);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
      return word;
    }
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < n; ++b) word |= std::uint64_t{bytes[b]} << (8 * b);
    return word;
  }

  // Absorbs `data`, the last of a message of `length` bytes in all, and gives the hash.
  std::uint64_t finish(std::span<const std::uint8_t> data, std::size_t length) {
    std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) absorb(word_at(data.data() + i, 8));
    absorb(std::uint64_t{length & 0xff} << 56 | word_at(data.data() + whole, data.size() - whole));
    v2 ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

std::uint64_t siphash24(RateLimiter::Key key, std::span<const std::uint8_t> data) {
  return SipState<2, 4>(key).finish(data, data.size());
}

std::uint64_t siphash13(RateLimiter::Key key, std::span<const std::uint8_t> data) {
  return SipState<1, 3>(key).finish(data, data.size());
}

std::uint64_t siphash13(RateLimiter::Key key, std::uint64_t first,
                        std::span<const std::uint8_t> data) {
  SipState<1, 3> s(key);
  s.absorb(first);
  return s.finish(data, 8 + data.size());
}

RateLimiter::RateLimiter(std::uint64_t per_second, Key key, std::size_t slots)
    : interval_(std::max<std::int64_t>(
          1, static_cast<std::int64_t>(1'000'000'000 / std::max<std::uint64_t>(per_second, 1)))),
      burst_(static_cast<std::int64_t>(std::clamp<std::uint64_t>(per_second, 1, 1'000'000'000))),
      window_(burst_ * interval_),
      key_(key),
      mask_(std::bit_ceil(std::max<std::size_t>(slots, 1)) - 1),
      slots_(new std::atomic<std::int64_t>[mask_ + 1]) {
  for (std::size_t i = 0; i <= mask_; ++i) {
    slots_[i].store(std::numeric_limits<std::int64_t>::min(), std::memory_order_relaxed);
  }
}

bool RateLimiter::allow(std::span<const std::uint8_t> source, std::int64_t cost, std::int64_t now) {
  return allow_hashed(siphash13(key_, source), cost, now);
}

bool RateLimiter::allow_hashed(std::uint64_t hash, std::int64_t cost, std::int64_t now,
                               std::int64_t kept) {
  if (cost > burst_) return false;
  const std::int64_t room = window_ - kept * interval_;
  std::atomic<std::int64_t>& slot = slots_[hash & mask_];
  std::int64_t full_at = slot.load(std::memory_order_relaxed);
  for (;;) {
    std::int64_t until = std::max(full_at, now) + cost * interval_;
    if (until - now > room) return false;
    if (slot.compare_exchange_weak(full_at, until, std::memory_order_relaxed)) {
      return true;
    }
  }
}

namespace {

constexpr int kTimeBits = 40;  // milliseconds: 34 years before the clock wraps
constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << kTimeBits) - 1;
constexpr int kSourceTagBits = 11;
constexpr int kFlowTagBits = 9;
constexpr int kTagBits = kSourceTagBits + kFlowTagBits;
constexpr std::uint64_t kTagMask = (std::uint64_t{1} << kTagBits) - 1;
// Above the tag: how many replies the owner has drawn (saturating), whether the flow came faster
// than a lane serves (a candidate back before kEarnMs, an owner that asked more than its lane
// held), and whether the lane is owned.
constexpr int kDrawsShift = kTagBits;
constexpr std::uint64_t kDrawsMask = 3;
constexpr std::uint64_t kFast = std::uint64_t{1} << (kTagBits + 2);
constexpr std::uint64_t kOwned = std::uint64_t{1} << (kTagBits + 3);
static_assert(kTagBits + 4 + kTimeBits == 64);

// How far `a` is after `b`, on the wrapping clock of the slots.
std::int64_t after(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::int64_t>(((a - b) & kTimeMask) << (64 - kTimeBits)) >> (64 - kTimeBits);
}

}  // namespace

FlowLanes::FlowLanes(std::uint64_t per_second, std::size_t slots)
    : interval_ms_(static_cast<std::int64_t>(
          (kLanes * 1000 + std::max<std::uint64_t>(per_second, 1) - 1) /
          std::max<std::uint64_t>(per_second, 1))),  // rounded up: never more than its share
      window_ms_(std::max<std::int64_t>(2, 1000 / interval_ms_) * interval_ms_),
      mask_(std::bit_ceil(std::max<std::size_t>(slots, kLanes)) - 1),
      slots_(new std::atomic<std::uint64_t>[mask_ + 1]) {
  for (std::size_t i = 0; i <= mask_; ++i) slots_[i].store(0, std::memory_order_relaxed);
}

FlowLanes::Draw FlowLanes::draw(std::uint64_t source_hash, std::uint64_t flow_hash,
                                std::int64_t cost, std::int64_t now) {
  std::atomic<std::uint64_t>& slot = slots_[(source_hash + flow_hash % kLanes) & mask_];
  const std::uint64_t source_tag = source_hash >> (64 - kSourceTagBits);
  const std::uint64_t tag =
      source_tag << kFlowTagBits | std::max<std::uint64_t>(flow_hash >> (64 - kFlowTagBits), 1);
  const std::uint64_t ms = static_cast<std::uint64_t>(now / 1'000'000) & kTimeMask;
  const std::uint64_t candidate = tag << kTimeBits | ms;
  std::uint64_t entry = slot.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t held = entry >> kTimeBits;
    std::uint64_t holder = held & kTagMask;
    std::uint64_t draws = 0;  // the owner's, before this datagram
    bool owned = false;
    std::int64_t ahead = 0;  // until the lane is full, once it is this flow's
    if (held & kOwned) {
      ahead = after(entry & kTimeMask, ms);
      if (holder == tag) {
        owned = true;
        draws = held >> kDrawsShift & kDrawsMask;
      } else {
        // An owner that has drawn once only (the reply that earned it) holds its lane for
        // kFreshHoldMs, so that a spray of flows that come back once leaves few lanes taken.
        const std::int64_t hold =
            (held >> kDrawsShift & kDrawsMask) >= kEstablishedDraws ? kHoldMs : kFreshHoldMs;
        if (!(held & kFast) && ahead >= -hold) return Draw::none;
        holder = 0;  // left quiet long enough, or used faster than it serves: the lane is free
      }
    } else if (holder != 0) {
      const std::int64_t since = std::max<std::int64_t>(after(ms, entry & kTimeMask), 0);
      if (since > kHoldMs) {
        holder = 0;  // a candidate not seen again in time is forgotten
      } else if (holder == tag) {
        if (since < kEarnMs) {
          // Back sooner than a lane serves: marked, so that it yields its place to the next flow.
          if (held & kFast) return Draw::none;
          if (slot.compare_exchange_weak(entry, entry | kFast << kTimeBits,
                                         std::memory_order_relaxed)) {
            return Draw::none;
          }
          continue;
        }
        ahead = window_ms_ - since;  // earned: empty when first seen, filling since
      } else if (!(held & kFast) && holder >> kFlowTagBits == source_tag) {
        return Draw::none;
      } else {
        holder = 0;
      }
    }
    if (holder != tag) {
      // A candidate for now, with nothing to draw.
      if (candidate == entry) return Draw::none;
      if (slot.compare_exchange_weak(entry, candidate, std::memory_order_relaxed)) {
        return Draw::none;
      }
      continue;
    }
    const std::int64_t until = std::max<std::int64_t>(ahead, 0) + cost * interval_ms_;
    const bool granted = until <= window_ms_;
    // Asking more than the lane holds empties it and opens it to the next flow that comes.
    const std::uint64_t state = kOwned | (granted ? std::min(draws + 1, kDrawsMask) << kDrawsShift
                                                  : (kFast | draws << kDrawsShift));
    const std::uint64_t next =
        (state | tag) << kTimeBits |
        ((ms + static_cast<std::uint64_t>(granted ? until : window_ms_)) & kTimeMask);
    const Draw drawn = !granted                              ? Draw::none
                       : owned && draws >= kEstablishedDraws ? Draw::established
                                                             : Draw::fresh;
    if (next == entry) return drawn;
    if (slot.compare_exchange_weak(entry, next, std::memory_order_relaxed)) return drawn;
  }
}

RateLimiter::Key RateLimiter::random_key() {
  std::random_device device;
  auto word = [&] { return (std::uint64_t{device()} << 32) | device(); };
  return {word(), word()};
}

}  // namespace udprtt::echo
