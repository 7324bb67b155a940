/// The one escaping rule for bytes from the network, a log or a command line, applied before they
/// reach any output, so that one output line is one record whatever they held.
#pragma once

#include <string>
#include <string_view>

namespace udprtt {

/// The text made safe to show as one line, whatever it held: control characters (C0, line ends
/// and tab included, and DEL) and bytes that are not UTF-8 become \xNN; C1 controls and the
/// invisible format characters (U+061C, U+200B..U+200F, U+2028..U+202E, U+2060..U+2069, U+FEFF)
/// become \uNNNN; a backslash is doubled, so that the rule can be undone. Printable text,
/// non-ASCII letters included, is kept as it is.
std::string escape_controls(std::string_view text);

}  // namespace udprtt
