// Fuzzes the command line: NUL-separated arguments go to a FlagSet holding the client's options,
// the echo server's checked ones and a switch. Parsing never crashes and its outcome is consistent:
// the same arguments give the same result twice; a success leaves every option at its default or at
// a text given in the arguments, with a value that is what that text reads as and in its range, and
// the rest is a tail of the arguments; help gives the usage screen; a bad command line gives one of
// the known reasons, on one line, followed by the usage screen. Every argument is also given to
// the value readers directly, and each two in a row to the reading of a host and a port apart.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "flags.h"
#include "listen_address.h"
#include "net.h"

namespace {

using udprtt::FlagSet;
using udprtt::ListenAddress;
namespace net = udprtt::net;

udprtt::Expected<ListenAddress> service_address(std::string_view text) {
  return udprtt::parse_listen_address(text, ListenAddress::Form::service);
}

// The options of every type, each with the value a second reading of its text gives.
struct Parsed {
  FlagSet flags{"prog"};
  std::vector<std::string> names = {"server", "port", "rate", "delay", "loss", "listen", "empty"};
  std::vector<std::string> defaults = {"localhost", "9600", "1000", "0", "0", "localhost:9600", ""};
  const std::string& server = flags.text("server", "localhost", "help");
  const std::string& port = flags.text("port", "9600", "help");
  const std::int64_t& rate = flags.integer("rate", 1000, "help", 0, 1000);
  const std::chrono::nanoseconds& delay =
      flags.duration("delay", "0", "help", std::chrono::hours(1), "1h");
  const double& loss = flags.percentage("loss", "0", "help");
  const ListenAddress& listen =
      flags.value<ListenAddress>("listen", "localhost:9600", "help", "string", service_address);
  const std::string& empty = flags.text("empty", "", "help");
  const bool& verbose = flags.toggle("verbose", "help");
  FlagSet::Outcome outcome;

  explicit Parsed(const std::vector<std::string>& args) : outcome(flags.parse(args)) {}

  // Whether every value is the one its text reads as, and in its range.
  bool consistent() const {
    const auto again = [this](std::string_view name) { return flags.written(name); };
    return server == again("server") && port == again("port") &&
           udprtt::parse_count(again("rate"), 0, 1000) == rate && rate >= 0 && rate <= 1000 &&
           udprtt::parse_duration(again("delay")) == delay && delay.count() >= 0 &&
           delay <= std::chrono::hours(1) && udprtt::parse_percentage(again("loss")) == loss &&
           std::isfinite(loss) && loss >= 0 && loss <= 100 &&
           net::join_host_port(listen.host, listen.port) ==
               net::join_host_port(service_address(again("listen"))->host,
                                   service_address(again("listen"))->port) &&
           empty == again("empty");
  }
};

// Whether `value` could have come from the arguments: as a whole one, or after an "=".
bool given(const std::vector<std::string>& args, const std::string& value) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
    return arg == value || (arg.size() > value.size() && arg.ends_with(value) &&
                            arg[arg.size() - value.size() - 1] == '=');
  });
}

void check_values(std::string_view text) {
  if (auto count = udprtt::parse_count(text, 0, 1000)) CHECK(*count >= 0 && *count <= 1000);
  if (auto duration = udprtt::parse_duration(text)) CHECK(duration->count() >= 0);
  if (auto percent = udprtt::parse_percentage(text)) {
    CHECK(std::isfinite(*percent) && *percent >= 0 && *percent <= 100);
  }
  if (auto address = service_address(text)) {
    auto again = service_address(net::join_host_port(address->host, address->port));
    CHECK(again && again->host == address->host && again->port == address->port);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (size == 0) args.clear();
  for (const std::string& arg : args) check_values(arg);
  // A host and a port given apart read as their joined text does.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const auto apart = net::host_port_of(args[i], args[i + 1]);
    const auto joined = net::split_host_port(args[i] + ":" + args[i + 1]);
    CHECK(apart.has_value() == joined.has_value());
    CHECK(joined ? apart->host == joined->host && apart->port == joined->port
                 : apart.error() == joined.error());
  }

  Parsed first(args);
  Parsed second(args);
  CHECK(first.outcome == second.outcome);
  CHECK(first.flags.message() == second.flags.message());
  const std::string usage = first.flags.usage();
  const std::string& message = first.flags.message();

  switch (first.outcome) {
    case FlagSet::Outcome::ok: {
      CHECK(message.empty());
      const auto rest = first.flags.rest();
      CHECK(rest.size() <= args.size());
      CHECK(std::equal(rest.begin(), rest.end(),
                       args.end() - static_cast<std::ptrdiff_t>(rest.size())));
      CHECK(first.consistent());
      CHECK(first.verbose == second.verbose);
      for (std::size_t i = 0; i < first.names.size(); ++i) {
        const std::string& written = first.flags.written(first.names[i]);
        CHECK(written == second.flags.written(first.names[i]));
        CHECK(written == first.defaults[i] || given(args, written));
      }
      break;
    }
    case FlagSet::Outcome::help:
      CHECK(message == usage);
      break;
    case FlagSet::Outcome::bad: {
      CHECK(message.size() > usage.size() + 1);
      CHECK(message.ends_with("\n" + usage));
      const std::string_view reason(message.data(), message.size() - usage.size() - 1);
      CHECK(reason.find('\n') == std::string_view::npos);  // what it quotes is escaped
      CHECK(reason.starts_with("bad flag syntax: -") ||
            reason.starts_with("flag provided but not defined: -") ||
            reason.starts_with("flag needs an argument: -") ||
            reason.starts_with("invalid value \"") ||
            reason.starts_with("invalid boolean value \""));
      break;
    }
  }
  return 0;
}
