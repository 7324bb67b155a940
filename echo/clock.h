/// The echo server's clock: the steady clock that the policy's budgets, the loop detector and the
/// delay queues read their times on, in nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace udprtt::echo {

/// Now on the server's steady clock, in nanoseconds.
inline std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace udprtt::echo
