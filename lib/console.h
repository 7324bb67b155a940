/// Console: every message goes out whole, in one write, so that lines of different threads never
/// mix; a failure to write is ignored.
#pragma once

#include <string>
#include <string_view>

namespace udprtt::console {

enum class Stream { out, err };

/// Writes the whole message with one call; a failure is ignored.
void write(Stream stream, std::string_view message);

/// The text made safe to show as one line, whatever it held: control characters (C0, line ends
/// and tab included, and DEL) and bytes that are not UTF-8 become \xNN; C1 controls and the
/// invisible format characters (U+061C, U+200B..U+200F, U+2028..U+202E, U+2060..U+2069, U+FEFF)
/// become \uNNNN; a backslash is doubled, so that the rule can be undone. Printable text,
/// non-ASCII letters included, is kept as it is.
std::string escape_controls(std::string_view text);

}  // namespace udprtt::console
