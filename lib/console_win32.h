/// The console's Windows side, for the service face: a program the service manager runs has no
/// console, and its messages go where that face sends them.
#pragma once

#include <string_view>

namespace udprtt::console {

using Sink = void (*)(std::string_view message);

/// Sends every later message of both streams to `sink`, which takes each whole; set before a
/// second thread writes.
void redirect(Sink sink);

}  // namespace udprtt::console
