#include "exporter.h"

#include <string_view>

namespace udprtt::echo {

namespace {

// Each reason a datagram goes unanswered, as the `reason` label names it. A new counter of a
// drop reason gets a row here.
struct DropReason {
  std::string_view reason;
  Count Counters::*count;
};
constexpr DropReason kDropReasons[] = {
    {"rate_limit", &Counters::rate_limited},
    {"loop_guard", &Counters::loop_guarded},
    {"delay_queue_full", &Counters::queue_full},
    {"send_failed", &Counters::send_failed},
    {"loss", &Counters::lost},  // on purpose, -loss
};

metrics::Family counter(std::string name, std::string help, std::uint64_t value) {
  metrics::Series series;
  series.value = static_cast<double>(value);
  return {std::move(name), std::move(help), metrics::Family::Type::counter, {}, {series}};
}

}  // namespace

std::vector<metrics::Family> counter_families(const Counters& c) {
  std::vector<metrics::Family> out = {
      counter("udprtt_echo_received_total", "Datagrams received", c.received),
      counter("udprtt_echo_echoed_total", "Datagrams sent back, duplicates included", c.echoed),
      counter("udprtt_echo_echoed_bytes_total", "Bytes sent back", c.echoed_bytes),
      counter("udprtt_echo_duplicated_total", "Datagrams sent back twice on purpose (-duplicate)",
              c.duplicated),
  };
  metrics::Family dropped =
      counter("udprtt_echo_dropped_total", "Datagrams left unanswered, by reason", 0);
  dropped.series.clear();
  for (const DropReason& row : kDropReasons) {
    metrics::Series series;
    series.labels = {{"reason", std::string(row.reason)}};
    series.value = static_cast<double>((c.*row.count).get());
    dropped.series.push_back(std::move(series));
  }
  out.push_back(std::move(dropped));
  return out;
}

Expected<std::unique_ptr<metrics::Endpoint>> open_metrics(const std::string& address,
                                                          const Server& server) {
  const std::uint16_t port = metrics::port_of(address);
  for (const std::string& listening : server.addresses()) {
    if (port != 0 && metrics::port_of(listening) == port) {
      return fail("port " + std::to_string(port) + " is the echo port; name another");
    }
  }
  return metrics::Endpoint::open(address,
                                 [&server] { return counter_families(server.counters()); });
}

}  // namespace udprtt::echo
