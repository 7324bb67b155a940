// The options read from the command line, and help or a refusal written: apart from flags.cpp,
// so that the option reader itself writes nowhere.
#include "command_line.h"

#include "console.h"

namespace udprtt {

std::optional<int> parse_command_line(FlagSet& flags, std::span<const std::string> command_line) {
  switch (flags.parse(command_line.empty() ? command_line : command_line.subspan(1))) {
    case FlagSet::Outcome::help:
      console::write(console::Stream::err, flags.message());
      return kExitSuccess;
    case FlagSet::Outcome::bad:
      console::write(console::Stream::err, flags.message());
      return kExitUsage;
    case FlagSet::Outcome::ok:
      break;
  }
  return std::nullopt;
}

}  // namespace udprtt
