/// FlagSet: command-line options in the one syntax all our programs share.
///
/// "-name=value", "-name value" (the next argument is the value even when it begins with "-"),
/// one or two leading minus signs. An option of kind "bool" is a switch: "-name" alone sets it to
/// "true", "-name=false" clears it ("-name value" is not read for it). Parsing stops at the first
/// argument that is not an option or is a lone "-", and after "--", which is consumed. "-h" and
/// "-help" ask for the usage screen.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace udprtt {

class FlagSet {
 public:
  /// Tells why a value is not acceptable, or nothing when it is.
  using Check = std::function<std::optional<std::string>(std::string_view value)>;

  explicit FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

  /// Declares an option. The returned reference holds its value after parse() and lives as long
  /// as the set. `kind` is the word the usage screen shows after the name; "bool" makes a switch
  /// whose value is "true" or "false".
  const std::string& add(std::string name, std::string default_value, std::string help,
                         std::string kind = "string", Check check = {});

  enum class Outcome { ok, help, bad };

  /// Parses the arguments that follow the program name. For help, message() is the usage
  /// screen; for a bad command line, one line telling what is wrong followed by the usage screen.
  Outcome parse(std::span<const std::string> args);

  const std::string& message() const { return message_; }

  /// The arguments from the point where parsing stopped.
  std::span<const std::string> rest() const { return rest_; }

  std::string usage() const;

 private:
  struct Flag {
    std::string value;
    std::string default_value;
    std::string help;
    std::string kind;
    Check check;
  };

  Outcome bad(std::string line);

  std::string program_name_;
  std::map<std::string, Flag, std::less<>>
      flags_;  // ordered by name, as the usage screen lists them
  std::vector<std::string> rest_;
  std::string message_;
};

/// A check from a value reader that gives an Expected: its error text is the reason a value is
/// refused.
template <typename Read>
FlagSet::Check checked_by(Read read) {
  return [read](std::string_view value) -> std::optional<std::string> {
    auto parsed = read(value);
    if (!parsed) return parsed.error().text;
    return std::nullopt;
  };
}

/// Parses the command line (see command_line.h) after the program name. On a help request or a
/// bad command line, writes the message to standard error and gives the exit status to end with
/// (0 or 2); otherwise nothing.
std::optional<int> parse_command_line(FlagSet& flags, std::span<const std::string> command_line);

}  // namespace udprtt
