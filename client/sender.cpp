#include "sender.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <thread>

#include "console.h"
#include "instant.h"
#include "log_line.h"
#include "packet.h"

namespace udprtt {

namespace {

// Closes the connection on every way out of ping(): that is how the receive loop learns the
// sender has stopped.
class ClosingAtEnd {
 public:
  explicit ClosingAtEnd(udp::Connection& conn) : conn_(conn) {}
  ~ClosingAtEnd() { conn_.close(); }
  ClosingAtEnd(const ClosingAtEnd&) = delete;
  ClosingAtEnd& operator=(const ClosingAtEnd&) = delete;

 private:
  udp::Connection& conn_;
};

constexpr auto kPause = std::chrono::seconds(1);

}  // namespace

void ping(std::shared_ptr<udp::Connection> conn) {
  ClosingAtEnd closing(*conn);
  for (std::int64_t i = 0;; ++i) {
    PingPacket packet{.Timestamp = Instant::now(), .Id = i};
    // On the stack: this thread allocates nothing while all goes well (see encode_into).
    char message[kLongestEncoding];
    auto length = encode_into(packet, message);
    if (!length) {
      console::write(console::Stream::out, log_line::create_error(length.error().text));
      return;
    }
    if (auto sent = conn->send(std::span<const char>(message, *length)); !sent) {
      console::write(console::Stream::out, log_line::send_error(sent.error().text));
      return;
    }
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace udprtt
