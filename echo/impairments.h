/// Impairments: the loss, duplication and delay the echo server adds on purpose when asked.
#pragma once

#include <chrono>

namespace udprtt::echo {

/// The impairments asked for on the command line.
struct Impairments {
  std::chrono::nanoseconds delay{0};
  double loss = 0;       // percent
  double duplicate = 0;  // percent
};

}  // namespace udprtt::echo
