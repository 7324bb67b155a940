#include "policy.h"

#include <algorithm>
#include <array>

namespace udprtt::echo {

Counters& Counters::operator+=(const Counters& other) {
  received += other.received;
  echoed += other.echoed;
  echoed_bytes += other.echoed_bytes;
  rate_limited += other.rate_limited;
  loop_guarded += other.loop_guarded;
  queue_full += other.queue_full;
  send_failed += other.send_failed;
  lost += other.lost;
  duplicated += other.duplicated;
  return *this;
}

std::string counters_line(const Counters& c) {
  auto n = [](std::uint64_t value) { return std::to_string(value); };
  return "udprtt-echo: received " + n(c.received) + " datagrams, echoed " + n(c.echoed) + " (" +
         n(c.echoed_bytes) + " bytes); dropped " + n(c.rate_limited) + " by rate limit, " +
         n(c.loop_guarded) + " by loop guard, " + n(c.queue_full) + " by full delay queue, " +
         n(c.send_failed) + " by send errors; lost " + n(c.lost) + " and duplicated " +
         n(c.duplicated) + " on purpose\n";
}

namespace {

bool ipv4_single_sender(std::span<const std::uint8_t, 4> a) {
  if (a[0] == 0) return false;                   // "this network", unspecified
  if (a[0] >= 224 && a[0] <= 239) return false;  // multicast
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;  // broadcast
  return true;
}

bool ipv6_single_sender(std::span<const std::uint8_t, 16> a) {
  if (a[0] == 0xff) return false;  // multicast
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(a.begin(), a.begin() + 12, kMapped)) {
    return ipv4_single_sender(a.subspan<12, 4>());
  }
  return std::any_of(a.begin(), a.end(), [](std::uint8_t b) { return b != 0; });  // not "::"
}

}  // namespace

bool loop_guard_allows(const Source& source, std::uint16_t own_port) {
  if (source.port < 1024 || source.port == own_port) return false;
  if (source.address.size() == 4) return ipv4_single_sender(source.address.first<4>());
  if (source.address.size() == 16) return ipv6_single_sender(source.address.first<16>());
  return false;
}

Policy::Policy(RateLimiter* limiter, Impairments impairments, std::uint16_t own_port,
               std::uint64_t seed)
    : limiter_(limiter), impairments_(impairments), own_port_(own_port), random_(seed) {}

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

int Policy::copies(const Source& source, std::int64_t now, Counters& counters) {
  ++counters.received;
  if (!loop_guard_allows(source, own_port_)) {
    ++counters.loop_guarded;
    return 0;
  }
  if (limiter_ != nullptr) {
    // One sender may hold a whole IPv6 /64, so that prefix is the unit of the limit there.
    std::array<std::uint8_t, 9> name{};
    name[0] = static_cast<std::uint8_t>(source.address.size());
    std::size_t length = std::min<std::size_t>(source.address.size(), 8);
    std::copy_n(source.address.begin(), length, name.begin() + 1);
    if (!limiter_->allow(std::span(name).first(1 + length), now)) {
      ++counters.rate_limited;
      return 0;
    }
  }
  if (chance(impairments_.loss)) {
    ++counters.lost;
    return 0;
  }
  if (chance(impairments_.duplicate)) {
    ++counters.duplicated;
    return 2;
  }
  return 1;
}

}  // namespace udprtt::echo
