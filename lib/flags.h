/// FlagSet: command-line options in the one syntax all our programs share, each read into a
/// checked value of its own type.
///
/// "-name=value", "-name value" (the next argument is the value even when it begins with "-"),
/// one or two leading minus signs. A switch is set by "-name" alone and cleared by "-name=false"
/// ("-name value" is not read for it). Parsing stops at the first argument that is not an option
/// or is a lone "-" (or, for a set that takes options anywhere, collects it and goes on), and
/// after "--", which is consumed. "-h" and "-help" ask for the usage screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace udprtt {

/// A sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us", "µs",
/// "ms", "s", "m", "h"), such as "150ms", "1.5s" or "1m30s"; a bare "0" is zero. Not negative.
Expected<std::chrono::nanoseconds> parse_duration(std::string_view text);

/// A decimal number from 0 to 100, with an optional fraction: "0", "12.5", "100".
Expected<double> parse_percentage(std::string_view text);

/// A decimal whole number from `min` to `max`.
Expected<std::int64_t> parse_count(std::string_view text, std::int64_t min, std::int64_t max);

class FlagSet {
 public:
  /// Reads an option's text into its value, or tells why the text is not acceptable.
  template <typename T>
  using Reader = std::function<Expected<T>(std::string_view text)>;

  /// Where options may stand: only before the first other argument, or anywhere (among file
  /// names, say), with "--" still ending them.
  enum class Options { first, anywhere };

  explicit FlagSet(std::string program_name, Options options = Options::first)
      : program_name_(std::move(program_name)), options_(options) {}

  // Each declaration returns a reference that holds the option's value after parse() and lives
  // as long as the set. `kind` is the word the usage screen shows after the name.

  /// Any text; the usage screen quotes its default.
  const std::string& text(std::string name, std::string default_value, std::string help,
                          std::string kind = "string");
  /// A whole number from `min` to `max`.
  const std::int64_t& integer(std::string name, std::int64_t default_value, std::string help,
                              std::int64_t min, std::int64_t max);
  /// A duration (see parse_duration) of at most `max`, shown in the usage as `max_text`.
  const std::chrono::nanoseconds& duration(std::string name, std::string default_value,
                                           std::string help, std::chrono::nanoseconds max,
                                           std::string max_text);
  /// A percentage from 0 to 100.
  const double& percentage(std::string name, std::string default_value, std::string help);
  /// A switch, off unless given.
  const bool& toggle(std::string name, std::string help);
  /// A value of any type, read by `read`; the default's text must be one it accepts. An empty
  /// default is not read: it leaves T's own value (an optional's "not given"), so that `read` may
  /// refuse an empty text given on the command line.
  template <typename T>
  const T& value(std::string name, std::string default_value, std::string help, std::string kind,
                 Reader<T> read) {
    auto slot = std::make_unique<Slot<T>>(std::move(read));
    if (!default_value.empty()) slot->set(default_value);
    const T& held = slot->value;
    declare(std::move(name), std::move(default_value), std::move(help), std::move(kind), false,
            std::move(slot));
    return held;
  }

  /// Says, at the end of the usage screen, what the arguments that are not options are.
  void describe_arguments(std::string text) { arguments_ = std::move(text); }

  /// The text an option's value was read from, as given or its default.
  const std::string& written(std::string_view name) const;

  enum class Outcome { ok, help, bad };

  /// Parses the arguments that follow the program name. For help, message() is the usage
  /// screen; for a bad command line, one line telling what is wrong followed by the usage screen.
  Outcome parse(std::span<const std::string> args);

  const std::string& message() const { return message_; }

  /// The arguments that are not options.
  std::span<const std::string> rest() const { return rest_; }

  std::string usage() const;

 private:
  struct SlotBase {
    virtual ~SlotBase() = default;
    /// Takes `text` as the value, or tells why it is not acceptable.
    virtual Expected<void> set(std::string_view text) = 0;
  };
  template <typename T>
  struct Slot final : SlotBase {
    explicit Slot(Reader<T> r) : read(std::move(r)) {}
    Expected<void> set(std::string_view text) override {
      auto parsed = read(text);
      if (!parsed) return std::unexpected(parsed.error());
      value = std::move(*parsed);
      return {};
    }
    Reader<T> read;
    T value{};
  };
  struct Flag {
    std::string written;
    std::string default_value;
    std::string help;
    std::string kind;
    bool is_switch = false;
    std::unique_ptr<SlotBase> slot;
  };

  void declare(std::string name, std::string default_value, std::string help, std::string kind,
               bool is_switch, std::unique_ptr<SlotBase> slot);
  Outcome bad(std::string line);

  std::string program_name_;
  Options options_;
  std::map<std::string, Flag, std::less<>>
      flags_;  // ordered by name, as the usage screen lists them
  std::string arguments_;
  std::vector<std::string> rest_;
  std::string message_;
};

/// The exit statuses of our programs: done (help and -version included), failed, and a bad
/// command line.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

}  // namespace udprtt
