/// Windows' side of system_error.h where its tests reach it: our own texts for the common Winsock
/// errors, for a system that has none for them (Wine has no Winsock message texts).
#pragma once

#include <string_view>

namespace udprtt {

/// Our text for a common Winsock error code ("address already in use" for WSAEADDRINUSE); empty
/// for any other code.
std::string_view winsock_text(int code);

}  // namespace udprtt
