/// The command line as every program reads it: UTF-8 text, the program's name first.
#pragma once

#include <string>
#include <vector>

namespace udprtt {

/// The program's name as typed and its arguments, in UTF-8; empty when the system gave none. On
/// Windows they come from the wide command line, since `argv` holds the ANSI code page's bytes.
std::vector<std::string> command_line(int argc, char** argv);

}  // namespace udprtt
