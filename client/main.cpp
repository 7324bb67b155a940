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
#include "log_line.h"
#include "packet.h"
#include "sender.h"
#include "service.h"
#include "udp.h"

namespace udprtt {
namespace {

void say(const std::string& message) {
  console::write(console::Stream::out, message);
}

// Reports every reply on `conn`; returns after the first receive or decoding error, reported too.
void receive_loop(udp::Connection& conn) {
  for (;;) {
    char buffer[log_line::kLongestDatagram];
    auto n = conn.receive(buffer);
    const Instant reported = Instant::now();
    if (!n) {
      say(log_line::receive_error(reported, n.error().text));
      return;
    }
    std::string_view received(buffer, *n);
    auto pong = decode(received);
    if (!pong) {
      // The output is a log, read on a terminal, through a pipe or by udprtt-report: the writer
      // escapes the reply's bytes and the decoder's text that can quote them.
      say(log_line::decode_error(reported, received, pong.error().text));
      return;
    }
    std::int64_t duration = nanoseconds_between(pong->Timestamp, Instant::now()) / 1'000'000;
    say(log_line::reply(reported, pong->Id, duration));
  }
}

int run(const std::vector<std::string>& command_line) {
  FlagSet flags(command_line.empty() ? "udprtt" : command_line.front());
  const std::string& server = flags.text("server", "localhost", "Server address");
  const std::string& port = flags.text("port", "9600", "Server port");
  if (auto status = parse_command_line(flags, command_line)) return *status;

  auto addr = udp::resolve(server, port);
  if (!addr) {
    // A port or a bare IPv6 address in -server makes the address unreadable: say where each goes.
    const bool colons = addr.error().form == net::AddressFault::too_many_colons;
    say(log_line::resolve_error(
        addr.error().text +
        (colons ? " (an IPv6 address goes in brackets, -server [::1]; the port in -port)" : "")));
    return kExitError;
  }

  auto conn = udp::Connection::dial(*addr);
  if (!conn) {
    say(log_line::dial_error(conn.error().text));
    return kExitError;
  }

  const std::string serverAddr = server + ":" + port;
  say(log_line::start(serverAddr));

  // The first look at the clock reads the local zone, which allocates: taken here, it leaves the
  // sender's thread nothing to allocate, and the C library gives it no heap arena of its own.
  static_cast<void>(Instant::now());
  std::thread(ping, *conn).detach();
  receive_loop(**conn);
  return kExitError;
}

}  // namespace
}  // namespace udprtt

int main(int argc, char** argv) {
  // Ends at once, whatever the sender is doing: no destructors run under its feet, and every
  // message has already been written whole.
  std::_Exit(udprtt::service::run(udprtt::command_line(argc, argv), udprtt::run,
                                  udprtt::service::Output::target_log));
}
