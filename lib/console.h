/// Console: every message goes out whole, in one write, so that lines of different threads never
/// mix; a failure to write is ignored.
#pragma once

#include <string_view>

namespace udprtt::console {

enum class Stream { out, err };

/// Writes the whole message with one call; a failure is ignored.
void write(Stream stream, std::string_view message);

}  // namespace udprtt::console
