// Fuzzes the command line: NUL-separated arguments go to a FlagSet holding the client's options,
// the echo server's checked ones and a switch. Parsing never crashes and its outcome is consistent:
// the same arguments give the same result twice; a success leaves every option at its default or at
// a value given in the arguments that passes the option's check (a switch at true or false), and
// the rest is a tail of the arguments; help gives the usage screen; a bad command line gives one of
// the known reasons followed by the usage screen. Every argument is also given to the value readers
// directly.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "flags.h"
#include "values.h"

namespace {

using udprtt::checked_by;
using udprtt::FlagSet;
namespace echo = udprtt::echo;
namespace net = udprtt::net;

struct Parsed {
  FlagSet flags{"prog"};
  std::vector<const std::string*> values;
  std::vector<std::string> defaults;
  std::vector<bool> switches;
  std::vector<FlagSet::Check> checks;
  FlagSet::Outcome outcome;

  explicit Parsed(const std::vector<std::string>& args) {
    add("server", "localhost", {});
    add("port", "9600", {});
    add("rate", "1000",
        checked_by([](std::string_view v) { return echo::parse_count(v, 0, 1000); }));
    add("delay", "0", checked_by(echo::parse_duration));
    add("loss", "0", checked_by(echo::parse_percentage));
    add("listen", "localhost:9600", checked_by(echo::parse_listen_address));
    add("empty", "", {});
    add("verbose", "false", {}, "bool");
    outcome = flags.parse(args);
  }

  void add(std::string name, std::string value, FlagSet::Check check, std::string kind = "string") {
    defaults.push_back(value);
    switches.push_back(kind == "bool");
    values.push_back(&flags.add(std::move(name), std::move(value), "help", kind, check));
    checks.push_back(std::move(check));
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
  if (auto count = echo::parse_count(text, 0, 1000)) CHECK(*count >= 0 && *count <= 1000);
  if (auto duration = echo::parse_duration(text)) CHECK(duration->count() >= 0);
  if (auto percent = echo::parse_percentage(text)) {
    CHECK(std::isfinite(*percent) && *percent >= 0 && *percent <= 100);
  }
  if (auto address = echo::parse_listen_address(text)) {
    auto again = echo::parse_listen_address(net::join_host_port(address->host, address->port));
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
      for (std::size_t i = 0; i < first.values.size(); ++i) {
        const std::string& value = *first.values[i];
        CHECK(value == *second.values[i]);
        if (first.switches[i]) {
          CHECK(value == "true" || value == "false");
          continue;
        }
        CHECK(value == first.defaults[i] || given(args, value));
        if (first.checks[i]) CHECK(!first.checks[i](value));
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
