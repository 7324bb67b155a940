// udprtt-echo: returns every UDP datagram to its sender, byte for byte; safe to leave running on
// the open internet (budgets per source, per prefix and in all, refused service ports, loop
// detection, nothing that grows with the traffic).
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "command_line.h"
#include "console.h"
#include "exporter.h"
#include "flags.h"
#include "server.h"
#include "values.h"

namespace udprtt {
namespace {

using udprtt::checked_by;
using udprtt::FlagSet;
namespace echo = udprtt::echo;

// Workers for each address: the systemd unit's TasksMax= leaves room for this many on two.
constexpr std::int64_t kMaxWorkers = 64;
constexpr std::int64_t kDefaultWorkers = 16;  // at most, one for each processor
constexpr std::int64_t kMaxRate = 1'000'000'000;
constexpr auto kMaxDelay = std::chrono::hours(1);

udprtt::Expected<std::chrono::nanoseconds> parse_delay(std::string_view text) {
  auto delay = echo::parse_duration(text);
  if (delay && *delay > kMaxDelay) return udprtt::fail("longer than 1h");
  return delay;
}

int run(int argc, char** argv) {
  FlagSet flags("udprtt-echo");
  const std::string& listen =
      flags.add("listen", "localhost:9600",
                "Address to listen on, host:port; an empty host listens on every interface, a "
                "name on every address it resolves to",
                "string", checked_by(echo::parse_listen_address));
  auto workers_in_range = [](std::string_view v) { return echo::parse_count(v, 1, kMaxWorkers); };
  std::int64_t processors = std::thread::hardware_concurrency();
  const std::string& workers =
      flags.add("workers", std::to_string(std::clamp<std::int64_t>(processors, 1, kDefaultWorkers)),
                "Threads for each address, each with its own socket on the port", "int",
                checked_by(workers_in_range));
  auto rate_in_range = [](std::string_view v) { return echo::parse_count(v, 0, kMaxRate); };
  const std::string& rate = flags.add(
      "rate", "100",
      "Replies per second for each source (an IPv4 address, an IPv6 /64), where a reply of n "
      "bytes counts as ceil(n/1024); ten times as many for each /24 or /48 prefix. 0 lifts "
      "every budget",
      "int", checked_by(rate_in_range));
  const std::string& server_rate =
      flags.add("server-rate", "20000",
                "Replies per second for the whole server, counted as for -rate (0: no limit)",
                "int", checked_by(rate_in_range));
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
  if (auto status = udprtt::parse_command_line(flags, udprtt::command_line(argc, argv))) {
    return *status;
  }
  if (!flags.rest().empty()) {
    udprtt::console::write(udprtt::console::Stream::err,
                           "unexpected argument: " + flags.rest().front() + "\n" + flags.usage());
    return 2;
  }

  // Every value given has passed its check, and every default is one that passes, so the
  // parsers cannot fail here.
  echo::ServerConfig config;
  config.listen = *echo::parse_listen_address(listen);
  config.workers = static_cast<int>(*workers_in_range(workers));
  config.rate = static_cast<std::uint64_t>(*rate_in_range(rate));
  config.server_rate = static_cast<std::uint64_t>(*rate_in_range(server_rate));
  config.impairments.delay = *parse_delay(delay);
  config.impairments.loss = *echo::parse_percentage(loss);
  config.impairments.duplicate = *echo::parse_percentage(duplicate);

  auto server = echo::Server::open(config);
  if (!server) {
    udprtt::console::write(udprtt::console::Stream::err,
                           "udprtt-echo: " + server.error().text + "\n");
    return 1;
  }
  if (config.rate == 0 && !(*server)->loopback_only()) {
    udprtt::console::write(udprtt::console::Stream::err,
                           "udprtt-echo: warning: -rate 0 lifts every budget on an address that "
                           "is not loopback: anyone can make this server send without limit\n");
  }

  std::string line = "udprtt-echo listening on";
  for (const std::string& address : (*server)->addresses()) line += " " + address;
  if (config.rate == 0) {
    line += "; unlimited (-rate 0)";
  } else {
    line += "; replies per second: " + std::to_string(config.rate) + " a source, " +
            std::to_string(10 * config.rate) + " a prefix, " +
            (config.server_rate == 0 ? "no limit" : std::to_string(config.server_rate)) +
            " in all, a reply counting one for each KiB begun";
  }
  line += "; delay " + delay + ", loss " + loss + "%, duplicate " + duplicate + "%\n";

  std::unique_ptr<udprtt::metrics::Endpoint> endpoint;
  if (!metrics_address.empty()) {
    auto opened = echo::open_metrics(*udprtt::metrics::parse_address(metrics_address), **server);
    if (!opened) {
      udprtt::console::write(udprtt::console::Stream::err,
                             "udprtt-echo: -metrics: " + opened.error().text + "\n");
      return 1;
    }
    endpoint = std::move(*opened);
    line += "udprtt-echo serving metrics on " + endpoint->url() + "\n";
  }
  auto counters =
      (*server)->serve([&line] { udprtt::console::write(udprtt::console::Stream::out, line); });
  if (!counters) {
    udprtt::console::write(udprtt::console::Stream::err,
                           "udprtt-echo: " + counters.error().text + "\n");
    return 1;
  }
  udprtt::console::write(udprtt::console::Stream::out, echo::counters_line(*counters));
  return 0;
}

}  // namespace
}  // namespace udprtt

int main(int argc, char** argv) {
  return udprtt::run(argc, argv);
}
