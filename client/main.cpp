// udprtt: sends a numbered, time-stamped datagram to a UDP echo server once a second and reports
// the round-trip time of every reply, until the first network or decoding error.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_line.h"
#include "console.h"
#include "flags.h"
#include "instant.h"
#include "packet.h"
#include "sender.h"
#include "udp.h"

namespace udprtt {
namespace {

// The client ends only because of an error; a help request or a bad command line ends it earlier.
constexpr int kExitError = 1;
constexpr int kExitHelp = 0;
constexpr int kExitUsage = 2;

void say(const std::string& message) {
  console::write(console::Stream::out, message);
}

// Reports every reply on `conn`; returns after the first receive or decoding error, reported too.
void receive_loop(udp::Connection& conn) {
  for (;;) {
    char buffer[1024];
    auto n = conn.receive(buffer);
    std::string timestamp = Instant::now().rfc3339_seconds();
    if (!n) {
      say(timestamp + " | Error receiving response " + n.error().text + "\n");
      return;
    }
    std::string_view received(buffer, *n);
    auto pong = decode(received);
    if (!pong) {
      // The output is a log, read on a terminal, through a pipe or by udprtt-report: the reply's
      // bytes, and the decoder's text that can quote them, never reach it raw, so that the line
      // stays one line and cannot drive a terminal.
      say(timestamp + " | Error decoding response " +
          console::escape_controls(std::string(received) + ", " + pong.error().text) + "\n");
      return;
    }
    std::int64_t duration = nanoseconds_between(pong->Timestamp, Instant::now()) / 1'000'000;
    say(timestamp + " | Received: " + std::to_string(pong->Id) +
        " | RTT: " + std::to_string(duration) + " ms\n");
  }
}

int run(const std::vector<std::string>& command_line) {
  FlagSet flags(command_line.empty() ? "udprtt" : command_line.front());
  const std::string& server = flags.text("server", "localhost", "Server address");
  const std::string& port = flags.text("port", "9600", "Server port");
  switch (parse_command_line(flags, command_line)) {
    case FlagSet::Outcome::help:
      console::write(console::Stream::err, flags.message());
      return kExitHelp;
    case FlagSet::Outcome::bad:
      console::write(console::Stream::err, flags.message());
      return kExitUsage;
    case FlagSet::Outcome::ok:
      break;
  }

  std::string serverAddr = server + ":" + port;

  auto addr = udp::resolve(serverAddr);
  if (!addr) {
    // A port or a bare IPv6 address in -server makes the joined address unreadable: say where
    // each goes.
    const bool colons = addr.error().text.ends_with("too many colons in address");
    say("Error resolving address: " + addr.error().text +
        (colons ? " (an IPv6 address goes in brackets, -server [::1]; the port in -port)" : "") +
        "\n");
    return kExitError;
  }

  auto conn = udp::Connection::dial(*addr);
  if (!conn) {
    say("Error dialing UDP: " + conn.error().text + "\n");
    return kExitError;
  }

  say("Starting UDP ping to " + serverAddr + "\n");

  std::thread(ping, *conn).detach();
  receive_loop(**conn);
  return kExitError;
}

}  // namespace
}  // namespace udprtt

int main(int argc, char** argv) {
  // Ends at once, whatever the sender is doing: no destructors run under its feet, and every
  // message has already been written whole.
  std::_Exit(udprtt::run(udprtt::command_line(argc, argv)));
}
