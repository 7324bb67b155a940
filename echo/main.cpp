// udprtt-echo: returns every UDP datagram to its sender, byte for byte; safe to leave running on
// the open internet (rate limit per source, loop guard, nothing that grows with the traffic).
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "console.h"
#include "exporter.h"
#include "flags.h"
#include "server.h"
#include "values.h"

namespace {

using udprtt::checked_by;
using udprtt::FlagSet;
namespace echo = udprtt::echo;

constexpr std::int64_t kMaxWorkers = 1024;
constexpr std::int64_t kMaxRate = 1'000'000'000;
constexpr auto kMaxDelay = std::chrono::hours(1);

udprtt::Expected<std::chrono::nanoseconds> parse_delay(std::string_view text) {
  auto delay = echo::parse_duration(text);
  if (delay && *delay > kMaxDelay) return udprtt::fail("longer than 1h");
  return delay;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("udprtt-echo");
  const std::string& listen =
      flags.add("listen", "localhost:9600",
                "Address to listen on, host:port; an empty host listens on every interface, a "
                "name on every address it resolves to",
                "string", checked_by(echo::split_host_port));
  unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  const std::string& workers = flags.add(
      "workers", std::to_string(processors),
      "Threads for each address, each with its own socket on the port", "int",
      checked_by([](std::string_view v) { return echo::parse_count(v, 1, kMaxWorkers); }));
  const std::string& rate = flags.add(
      "rate", "1000",
      "Datagrams per second answered for each source address (0: no limit); the "
      "rest are dropped",
      "int", checked_by([](std::string_view v) { return echo::parse_count(v, 0, kMaxRate); }));
  const std::string& delay =
      flags.add("delay", "0", "Hold each reply this long, like 150ms or 1.5s", "duration",
                checked_by(parse_delay));
  const std::string& loss =
      flags.add("loss", "0", "Percentage of datagrams to leave unanswered on purpose", "percent",
                checked_by(echo::parse_percentage));
  const std::string& duplicate =
      flags.add("duplicate", "0", "Percentage of replies to send twice on purpose", "percent",
                checked_by(echo::parse_percentage));
  const std::string& metrics_address = flags.add(
      "metrics", "",
      std::string("Serve the counters for Prometheus on http://ADDRESS/metrics (TCP; PORT "
                  "alone: 127.0.0.1), never on the echo port") +
          (udprtt::metrics::available() ? "" : "; Linux builds only, not this one"),
      "address", checked_by(udprtt::metrics::parse_address));
  if (auto status = udprtt::parse_command_line(flags, argc, argv)) return *status;
  if (!flags.rest().empty()) {
    udprtt::console::write(udprtt::console::Stream::err,
                           "unexpected argument: " + flags.rest().front() + "\n" + flags.usage());
    return 2;
  }

  // Every value has passed its check, so the parsers cannot fail here.
  echo::ServerConfig config;
  config.listen = *echo::split_host_port(listen);
  config.workers = static_cast<int>(*echo::parse_count(workers, 1, kMaxWorkers));
  config.rate = static_cast<std::uint64_t>(*echo::parse_count(rate, 0, kMaxRate));
  config.impairments.delay = *parse_delay(delay);
  config.impairments.loss = *echo::parse_percentage(loss);
  config.impairments.duplicate = *echo::parse_percentage(duplicate);

  auto server = echo::Server::open(config);
  if (!server) {
    udprtt::console::write(udprtt::console::Stream::err,
                           "udprtt-echo: " + server.error().text + "\n");
    return 1;
  }
  std::string line = "udprtt-echo listening on";
  for (const std::string& address : (*server)->addresses()) line += " " + address;
  udprtt::console::write(udprtt::console::Stream::out, line + "\n");

  std::unique_ptr<udprtt::metrics::Endpoint> endpoint;
  if (!metrics_address.empty()) {
    auto opened = echo::open_metrics(*udprtt::metrics::parse_address(metrics_address), **server);
    if (!opened) {
      udprtt::console::write(udprtt::console::Stream::err,
                             "udprtt-echo: -metrics: " + opened.error().text + "\n");
      return 1;
    }
    endpoint = std::move(*opened);
    udprtt::console::write(udprtt::console::Stream::out,
                           "udprtt-echo serving metrics on " + endpoint->url() + "\n");
  }

  echo::Counters counters = (*server)->serve();
  udprtt::console::write(udprtt::console::Stream::out, echo::counters_line(counters));
  return 0;
}
