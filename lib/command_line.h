/// The command line as every program reads it: UTF-8 text, the program's name first, read by
/// the program's options (flags.h).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flags.h"

namespace udprtt {

/// The program's name as typed and its arguments, in UTF-8; empty when the system gave none. On
/// Windows they come from the wide command line, since `argv` holds the ANSI code page's bytes.
std::vector<std::string> command_line(int argc, char** argv);

/// Parses the command line (command_line()) after the program name. After a help request or
/// a bad command line, writes flags.message() to standard error and gives the status to end with
/// (kExitSuccess or kExitUsage); none when the program goes on.
std::optional<int> parse_command_line(FlagSet& flags, std::span<const std::string> command_line);

}  // namespace udprtt
