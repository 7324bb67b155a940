#include "policy.h"

#include <algorithm>

#include "net.h"

namespace udprtt::echo {

Limits::Limits(std::uint64_t rate, std::uint64_t server_rate, RateLimiter::Key key)
    : key_(key), loops_(RateLimiter::Key{key[1], key[0]}) {  // a key of its own, as secret
  if (rate == 0) return;
  source_ = std::make_unique<RateLimiter>(rate, key);
  lanes_ = std::make_unique<FlowLanes>(kLanesBudgetFactor * rate);
  prefix_ = std::make_unique<RateLimiter>(kPrefixBudgetFactor * rate, key, 1 << 14);
  if (server_rate > 0) {
    server_ = std::make_unique<RateLimiter>(server_rate, key, 1);
    server_kept_ = server_->burst() / kServerKeptShare;
  }
}

Limits::Name Limits::name_of(std::size_t family, std::span<const std::uint8_t> address,
                             std::optional<std::uint16_t> port) {
  Name name;
  name.bytes[0] = static_cast<std::uint8_t>(family);
  // Bounded by the room, which lets the compiler copy without calling memcpy.
  const std::size_t length = std::min<std::size_t>(address.size(), 16);
  std::copy_n(address.begin(), length, name.bytes.begin() + 1);
  name.size = 1 + length;
  if (port) {
    name.bytes[name.size++] = static_cast<std::uint8_t>(*port >> 8);
    name.bytes[name.size++] = static_cast<std::uint8_t>(*port);
  }
  return name;
}

SourceKey Limits::key_of(const Source& source) const {
  SourceKey key;
  key.flow = siphash13(key_, name_of(source.address.size(), source.address, source.port));
  if (source_) {
    const net::SenderGroup group = net::sender_group(source.address);
    key.source = siphash13(key_, name_of(group.sender.size(), group.sender));
    key.prefix = siphash13(key_, name_of(group.sender.size(), group.network));
  }
  return key;
}

std::optional<Drop> Limits::spend(const SourceKey& key, std::size_t size, std::int64_t now) {
  if (!source_) return std::nullopt;
  std::int64_t cost = tokens_for(size);
  // A flow's lane is tried first, so that a flow that owns one keeps it by using it, and what
  // it spends there is left in the source's budget.
  const FlowLanes::Draw lane = lanes_->draw(key.source, key.flow, cost, now);
  if (lane == FlowLanes::Draw::none && !source_->allow_hashed(key.source, cost, now)) {
    return Drop::source_budget;
  }
  if (!prefix_->allow_hashed(key.prefix, cost, now)) return Drop::prefix_budget;
  // One slot: no hash needed to find it. Only a flow established in its lane spends the part
  // kept for those.
  const std::int64_t kept = lane == FlowLanes::Draw::established ? 0 : server_kept_;
  if (server_ && !server_->allow_hashed(0, cost, now, kept)) return Drop::server_budget;
  return std::nullopt;
}

bool Limits::looping(const SourceKey& key, std::span<const std::uint8_t> payload,
                     std::int64_t now) {
  return loops_.looping(key.flow, payload, now);
}

Policy::Policy(Limits& limits, Impairments impairments, std::uint16_t own_port, std::uint64_t seed)
    : limits_(&limits), impairments_(impairments), own_port_(own_port), random_(seed) {}

bool Policy::chance(double percent) {
  if (percent <= 0) return false;
  // splitmix64: a fast generator, plenty for deciding which datagrams to lose.
  std::uint64_t z = (random_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  double unit = static_cast<double>(z >> 11) * 0x1.0p-53;  // [0, 1)
  return unit * 100 < percent;
}

int Policy::copies(const Source& source, std::span<const char> datagram, std::int64_t now,
                   Counters& counters) {
  ++counters.received;
  if (auto refused = refused_source(source, own_port_)) {
    ++counters[*refused];
    return 0;
  }
  const SourceKey key = limits_->key_of(source);
  if (auto refused = limits_->spend(key, datagram.size(), now)) {
    ++counters[*refused];
    return 0;
  }
  // After the budgets, so that the hashing of payloads costs no more than they allow.
  std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(datagram.data()),
                                        datagram.size());
  if (limits_->looping(key, payload, now)) {
    ++counters[Drop::loop];
    return 0;
  }
  if (chance(impairments_.loss)) {
    ++counters.lost;
    return 0;
  }
  if (chance(impairments_.duplicate) && !limits_->spend(key, datagram.size(), now)) {
    ++counters.duplicated;
    return 2;
  }
  return 1;
}

}  // namespace udprtt::echo
