/// Console: every message goes out whole, in one write, so that lines of different threads never
/// mix; a failure to write is ignored.
#pragma once

#include <string>
#include <string_view>

namespace udprtt::console {

enum class Stream { out, err };

/// Writes the whole message with one call; a failure is ignored.
void write(Stream stream, std::string_view message);

/// Whether the stream is an interactive terminal.
bool is_terminal(Stream stream);

/// The text with control characters (C0, DEL and C1) written as escapes, so that bytes from the
/// network cannot drive a terminal. Other bytes are kept as they are.
std::string escape_controls(std::string_view text);

}  // namespace udprtt::console
