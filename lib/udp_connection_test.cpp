// The connection against a peer socket of the test's own on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "test_peer.h"
#include "udp.h"

namespace udprtt::udp {
namespace {

using namespace std::chrono_literals;

// Closes the connection when a test ends early, so that a receive left waiting on another thread
// returns and the test's future can be destroyed.
struct ClosingAtEnd {
  std::shared_ptr<Connection> conn;
  ~ClosingAtEnd() { conn->close(); }
};

// A port on which nothing listens (just freed).
std::uint16_t free_port() {
  return Peer().port();
}

std::shared_ptr<Connection> dial_ok(const Address& addr) {
  auto conn = Connection::dial(addr);
  EXPECT_TRUE(conn.has_value()) << conn.error().text;
  return conn ? *conn : nullptr;
}

// Dials the peer and lets it learn the connection's local address.
std::shared_ptr<Connection> introduce(Peer& server) {
  auto conn = dial_ok(server.address());
  EXPECT_TRUE(conn->send(std::string_view("hello")).has_value());
  EXPECT_EQ(server.receive(), "hello");
  return conn;
}

TEST(Connection, ReceivesWholeDatagramsUpToTheBufferSize) {
  Peer server;
  auto conn = introduce(server);
  char buffer[1024];
  struct Case {
    std::size_t size;
    bool ok;
  };
  for (Case c :
       {Case{1024, true}, Case{1025, false}, Case{0, true}, Case{65000, false}, Case{1, true}}) {
    server.answer(std::string(c.size, 'x'));
    auto n = conn->receive(buffer);
    if (c.ok) {
      ASSERT_TRUE(n.has_value()) << c.size << ": " << n.error().text;
      EXPECT_EQ(*n, c.size);
    } else {
      ASSERT_FALSE(n.has_value()) << c.size;
      EXPECT_EQ(n.error().text, "receive from " + server.address().text() +
                                    ": message too long for the 1024-byte buffer");
    }
  }
}

TEST(Connection, HearsOnlyTheServer) {
  Peer server;
  Peer stranger;
  auto conn = introduce(server);
  stranger.send_as(server, "stranger");
  server.answer("server");
  char buffer[1024];
  auto n = conn->receive(buffer);
  ASSERT_TRUE(n.has_value()) << n.error().text;
  EXPECT_EQ(std::string_view(buffer, *n), "server");
}

TEST(Connection, UnspecifiedAddressMeansIPv4Loopback) {
  Peer server;
  for (const std::string host : {"", "0.0.0.0", "[::]"}) {
    auto addr = resolve(host + ":" + std::to_string(server.port()));
    ASSERT_TRUE(addr.has_value()) << addr.error().text;
    auto conn = dial_ok(*addr);
    ASSERT_TRUE(conn->send(host).has_value()) << host;
    EXPECT_EQ(server.receive(), host);
  }
}

TEST(Connection, CloseWakesAWaitingReceive) {
  Peer server;
  auto conn = introduce(server);
  auto received = std::async(std::launch::async, [&] {
    char buffer[1024];
    return conn->receive(buffer);
  });
  ClosingAtEnd closing{conn};
  // Give the receive time to block; the outcome is the same if it has not yet.
  std::this_thread::sleep_for(100ms);
  conn->close();
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  auto n = received.get();
  ASSERT_FALSE(n.has_value());
  const std::string closed = ": use of closed network connection";
  EXPECT_EQ(n.error().text, "receive from " + server.address().text() + closed);

  conn->close();  // a second close is harmless
  char buffer[16];
  EXPECT_EQ(conn->receive(buffer).error().text, "receive from " + server.address().text() + closed);
  EXPECT_EQ(conn->send(std::string_view("x")).error().text,
            "send to " + server.address().text() + closed);
}

TEST(Connection, PortUnreachableNeverSurfaces) {
  std::uint16_t port = free_port();
  auto conn = dial_ok(Address{.family = Address::Family::ipv4, .ip = {127, 0, 0, 1}, .port = port});
  // Each of these draws a port-unreachable report that the next call would otherwise fail with.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn->send(std::string_view("ping")).has_value()) << i;
    std::this_thread::sleep_for(20ms);
  }
  auto received = std::async(std::launch::async, [&] {
    char buffer[1024];
    auto n = conn->receive(buffer);
    return n ? std::string(buffer, *n) : "error: " + n.error().text;
  });
  ClosingAtEnd closing{conn};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn->send(std::string_view("ping")).has_value()) << i;
    std::this_thread::sleep_for(20ms);
  }
  // A server that turns up later is heard.
  Peer server(port);
  ASSERT_TRUE(server.bound());
  ASSERT_TRUE(conn->send(std::string_view("ping")).has_value());
  EXPECT_EQ(server.receive(), "ping");
  server.answer("pong");
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(received.get(), "pong");
}

}  // namespace
}  // namespace udprtt::udp
