#include "exporter.h"

#include <string_view>

#include "net.h"

namespace udprtt::echo {

namespace {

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
  // Every reason of the counters line by its name, and the loss asked for by -loss: the series
  // add up to received + duplicated - echoed.
  metrics::Family dropped = counter("udprtt_echo_dropped_total",
                                    "Datagrams (or second copies) left unsent, by reason", 0);
  dropped.series.clear();
  auto add = [&dropped](std::string_view reason, std::uint64_t value) {
    metrics::Series series;
    series.labels = {{"reason", std::string(reason)}};
    series.value = static_cast<double>(value);
    dropped.series.push_back(std::move(series));
  };
  for (std::size_t i = 0; i < kDropReasons.size(); ++i) add(kDropReasons[i].name, c.dropped[i]);
  add("loss", c.lost);  // on purpose, -loss
  out.push_back(std::move(dropped));
  return out;
}

Expected<std::unique_ptr<metrics::Exporter>> open_metrics(const ListenAddress& address,
                                                          const Server& server) {
  // An endpoint's port is written as a plain number.
  if (address.port != "0" && address.port == std::to_string(server.port())) {
    return fail("port " + address.port + " is the echo port; name another");
  }
  return metrics::Exporter::open(address, [&server](metrics::Exposition& out) {
    out.add(counter_families(server.counters()));
  });
}

}  // namespace udprtt::echo
