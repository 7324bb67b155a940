#include "flags.h"

#include "console.h"
#include "text.h"

namespace udprtt {

namespace {

// A text in double quotes, with the escapes a reader of the usage screen or of an error expects.
std::string escaped_in_quotes(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          hex::append(out, "\\x", c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The words a switch accepts after "=", as the canonical "true" or "false".
std::optional<std::string> switch_value(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == word) return "true";
  }
  for (std::string_view word : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == word) return "false";
  }
  return std::nullopt;
}

}  // namespace

const std::string& FlagSet::add(std::string name, std::string default_value, std::string help,
                                std::string kind, Check check) {
  Flag& flag = flags_[std::move(name)];
  flag = Flag{default_value, default_value, std::move(help), std::move(kind), std::move(check)};
  return flag.value;
}

FlagSet::Outcome FlagSet::bad(std::string line) {
  message_ = std::move(line) + "\n" + usage();
  return Outcome::bad;
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> args) {
  message_.clear();
  rest_.clear();
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + arg);
    ++next;

    std::optional<std::string_view> value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto flag = flags_.find(name);
    if (flag == flags_.end()) {
      if (name == "h" || name == "help") {
        message_ = usage();
        return Outcome::help;
      }
      return bad("flag provided but not defined: -" + std::string(name));
    }
    if (flag->second.kind == "bool") {
      auto on = switch_value(value.value_or("true"));
      if (!on) {
        return bad("invalid boolean value " + escaped_in_quotes(*value) + " for -" +
                   std::string(name) + ": parse error");
      }
      flag->second.value = *on;
      continue;
    }
    if (!value) {
      if (next == args.size()) return bad("flag needs an argument: -" + std::string(name));
      value = args[next++];
    }
    if (flag->second.check) {
      if (auto why = flag->second.check(*value)) {
        return bad("invalid value " + escaped_in_quotes(*value) + " for flag -" +
                   std::string(name) + ": " + *why);
      }
    }
    flag->second.value = std::string(*value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return Outcome::ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (flag.kind != "bool") out += " " + flag.kind;
    out += "\n    \t" + flag.help;
    if (!flag.default_value.empty() && !(flag.kind == "bool" && flag.default_value == "false")) {
      out += " (default ";
      out += flag.kind == "string" ? escaped_in_quotes(flag.default_value) : flag.default_value;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

std::optional<int> parse_command_line(FlagSet& flags, std::span<const std::string> command_line) {
  switch (flags.parse(command_line.empty() ? command_line : command_line.subspan(1))) {
    case FlagSet::Outcome::ok:
      return std::nullopt;
    case FlagSet::Outcome::help:
      console::write(console::Stream::err, flags.message());
      return 0;
    case FlagSet::Outcome::bad:
      console::write(console::Stream::err, flags.message());
      return 2;
  }
  return 2;
}

}  // namespace udprtt
