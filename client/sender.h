/// The sender: a numbered, time-stamped PingPacket at once and then one after every one-second
/// pause, on the thread main() launches for it.
#pragma once

#include <memory>

#include "udp.h"

namespace udprtt {

/// Sends packets 0, 1, 2, ... on `conn` until the first failure, which it reports on standard
/// output. Closes `conn` on its way out, which ends a receive waiting on it.
void ping(std::shared_ptr<udp::Connection> conn);

}  // namespace udprtt
