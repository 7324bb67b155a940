/*
 * Checks the connection state machine, the compressed page and the rules beside them with no
 * socket and no real clock. Most connection tests follow one path: feed() puts bytes where room()
 * points, answer() or a refusal starts the response, and drain_output() plays the socket until the
 * connection leaves the writing stage. Time is a value passed to each call, so deadlines are
 * reached by adding to kStart rather than by sleeping. The page tests compare what is read back
 * with the text that was written, and the last two tests are tables and single calls on plain
 * functions.
 */
#include "metrics_http_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace udprtt::metrics::http {
namespace {

using namespace std::chrono_literals;
using Stage = Connection::Stage;
using Clock = Connection::Clock;

const std::vector<std::string> kTypes = {"text/plain"};
const Clock::time_point kStart{};

// Feeds `text` to the connection as if its socket had read it.
bool feed(Connection& connection, std::string_view text, Clock::time_point now) {
  const std::span<char> room = connection.room();
  // Text longer than the room is cut here without a word, and received() is told only of the bytes
  // really copied.
  const std::size_t count = std::min(room.size(), text.size());
  std::copy_n(text.data(), count, room.data());
  return connection.received(count, now, kTypes);
}

// Everything the connection sends while the socket takes it all, in sends of at most `chunk`.
std::string drain_output(Connection& connection, Clock::time_point now,
                         std::size_t chunk = 1 << 20) {
  std::string out;
  while (connection.stage() == Stage::writing) {
    const auto parts = connection.outgoing();
    std::size_t count = 0;
    for (const std::string_view part : parts) {
      // The two parts share one limit: with a chunk of 1000 and a first part of 200 bytes, the
      // second gives at most 800. count never passes chunk, so the subtraction cannot wrap.
      const std::size_t take = std::min(part.size(), chunk - count);
      // Copied before sent() is called, because the views point into memory of the connection and
      // its page, which sent() may let go.
      out.append(part.substr(0, take));
      count += take;
    }
    connection.sent(count, now);
  }
  return out;
}

std::string body_of(const std::string& response) {
  // The first blank line ends the head, so one inside the body does no harm. The response must
  // contain one.
  return response.substr(response.find("\r\n\r\n") + 4);
}

TEST(Connection, ReadsARequestThatTricklesInThenWaitsForItsPage) {
  Connection connection(Held{}, kStart);
  const std::string request = "GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n";
  // Stops one byte short: the final line feed is what makes the request whole.
  for (std::size_t i = 0; i + 1 < request.size(); ++i) {
    EXPECT_FALSE(feed(connection, request.substr(i, 1), kStart + 1s));
  }
  EXPECT_TRUE(feed(connection, request.substr(request.size() - 1), kStart + 2s));
  EXPECT_EQ(connection.stage(), Stage::waiting);
  EXPECT_TRUE(connection.held().asked);
  EXPECT_TRUE(connection.request().gzip);
  // The time of the last byte, not of the first ones at 1 s.
  EXPECT_EQ(connection.asked(), kStart + 2s);
  // The request's deadline no longer runs: the server decides how long a page may take.
  connection.expire(kStart + 1h, 0);
  EXPECT_EQ(connection.stage(), Stage::waiting);
}

TEST(Connection, IsAnsweredWithoutAPageWhenItsRequestIsLateTooLongOrRefused) {
  struct Case {
    std::string received;
    Clock::duration at;  // when expire() is called
    std::string status;
  };
  // The first request never ends and is caught by its deadline. The other two are refused as soon
  // as they are fed, so expire() at 0 s must leave their responses alone.
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\n", kRequestDeadline, "HTTP/1.1 408 Request Timeout"},
      {std::string(kMaxHead + 1, 'a'), 0s, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\n\r\n", 0s, "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) {
    Connection connection(Held{}, kStart);
    feed(connection, c.received, kStart);
    connection.expire(kStart + c.at, 0);
    ASSERT_EQ(connection.stage(), Stage::writing) << c.status;
    EXPECT_TRUE(connection.held().asked) << c.status;
    EXPECT_TRUE(drain_output(connection, kStart + c.at).starts_with(c.status + "\r\n"));
    EXPECT_EQ(connection.stage(), Stage::draining);
    connection.expire(kStart + c.at + kDrain, 0);
    EXPECT_EQ(connection.stage(), Stage::closed);
  }
}

// A page of many lines, over several of the writer's blocks and of a reader's windows.
std::string big_text() {
  std::string text;
  // At least 21 reader windows of text. The numbers vary but are the same on every run: for i = 13
  // the value is 102947 % 100003 = 2944.
  for (int i = 0; text.size() < 3 * PageReader::kWindow * 7; ++i) {
    text += "udprtt_rtt_seconds_bucket{target=\"t" + std::to_string(i % 977) + "\",le=\"" +
            std::to_string(i) + "\"} " + std::to_string(i * 7919 % 100003) + "\n";
  }
  return text;
}

TEST(Connection, SendsThePageCompressedOrNotAsAsked) {
  const std::string text = big_text();
  const Page page = page_of(text);
  EXPECT_EQ(page->length, text.size());
  EXPECT_LT(page->gzip_length, text.size() / 4);
  for (const bool gzip : {false, true}) {
    // Small sends make the response stop and resume inside its parts; the large ones take as much
    // as is offered.
    for (const std::size_t chunk : {std::size_t{1000}, std::size_t{1} << 20}) {
      Connection connection(Held{}, kStart);
      feed(connection,
           gzip ? "GET /metrics HTTP/1.1\r\nAccept-Encoding: x, gzip;q=0.5\r\n\r\n"
                : "GET /metrics HTTP/1.1\r\n\r\n",
           kStart);
      connection.answer(page, kTypes[0], kStart);
      // A holding time of max() means that no page is held.
      EXPECT_NE(connection.held().holding, Clock::time_point::max());
      const std::string response = drain_output(connection, kStart, chunk);
      const std::string body = body_of(response);
      EXPECT_EQ(response.find("Content-Encoding: gzip") != std::string::npos, gzip);
      // The length must count the bytes as sent, so the compressed ones when gzip was asked.
      EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                std::string::npos);
      if (gzip) {
        std::string blocks;
        for (const std::string& block : page->gzip) blocks += block;
        EXPECT_EQ(body, blocks);  // which PageReader's test reads back
      } else {
        EXPECT_EQ(body, text);
      }
      EXPECT_EQ(connection.stage(), Stage::draining);
      EXPECT_EQ(connection.page(), nullptr);  // the page is let go once sent
    }
  }
}

TEST(PageReader, InflatesWhatTheWriterCompressed) {
  // Empty text is never passed to write(), so finish() alone must produce a stream that reads back
  // as nothing.
  for (const std::string& text : {std::string(), std::string("x\n"), big_text()}) {
    PageWriter writer;
    // Written in pieces of odd sizes, as an exposition hands its blocks on.
    for (std::size_t at = 0; at < text.size(); at += 12345) writer.write(text.substr(at, 12345));
    const Page page = writer.finish();
    PageReader reader(page, false);
    std::string read;
    for (std::string_view next = reader.next(); !next.empty(); next = reader.next()) {
      EXPECT_LE(next.size(), PageReader::kWindow);
      read.append(next);
      // Without this, next() would give the same window again and the loop would not end.
      reader.sent(next.size());
    }
    EXPECT_EQ(read, text);
  }
}

TEST(Connection, AResponseIsCutOnlyWhenItsReaderTookTooLittleOverTheWindow) {
  // What the reader takes by each check (every kProgressCheck), and at which check, if any, it
  // is closed.
  struct Case {
    const char* name;
    std::vector<std::size_t> taken;
    std::size_t closed_at;  // 0: never
  };
  const std::size_t k = kProgressBytes;
  // Each check looks back six checks. The reader that stops at 2k still passes the sixth, 2k above
  // the start, but at the seventh it has gained nothing since the first. The bursts pass the
  // seventh with 7k - 6k = k, just enough, while the trickle has only 3k/4 by the sixth.
  const std::vector<Case> cases = {
      {"the least promised", {k, 2 * k, 3 * k, 4 * k, 5 * k, 6 * k, 7 * k, 8 * k}, 0},
      // A window that opens in bursts: much at once, then nothing for 25 s.
      {"in bursts", {6 * k, 6 * k, 6 * k, 6 * k, 6 * k, 7 * k, 7 * k, 7 * k, 7 * k, 7 * k}, 0},
      {"fills its queue, then stops", {2 * k, 2 * k, 2 * k, 2 * k, 2 * k, 2 * k, 2 * k}, 7},
      {"never reads", {0, 0, 0, 0, 0, 0}, 6},
      {"a trickle", {k / 8, k / 4, 3 * k / 8, k / 2, 5 * k / 8, 3 * k / 4}, 6},
  };
  // Larger than the 32 MiB reported as sent below, so the response is still being written at every
  // check.
  const Page page = page_of(std::string(64 << 20, 'x'));
  for (const Case& c : cases) {
    Connection connection(Held{}, kStart);
    feed(connection, "GET /metrics HTTP/1.1\r\n\r\n", kStart);
    connection.answer(page, kTypes[0], kStart);
    // The socket has been handed plenty: what the peer took is what it no longer holds.
    const std::size_t handed = 32 << 20;
    connection.sent(handed, kStart);
    std::size_t closed_at = 0;
    for (std::size_t i = 0; i < c.taken.size() && closed_at == 0; ++i) {
      const Clock::time_point now = kStart + (i + 1) * kProgressCheck;
      // Each check that keeps the connection must set the next one exactly one kProgressCheck
      // later.
      ASSERT_EQ(connection.deadline(), now) << c.name;
      connection.expire(now, handed - c.taken[i]);
      if (connection.stage() == Stage::closed) closed_at = i + 1;
    }
    EXPECT_EQ(closed_at, c.closed_at) << c.name;
  }
}

TEST(AcceptsGzip, ByNameOrWildcardWithAWeightAboveZero) {
  struct Case {
    std::string value;
    bool gzip;
  };
  // A name given outright outranks the wildcard, so "gzip;q=0, *" is a refusal, while "br;q=1,
  // *;q=0.1" accepts because gzip is not named. A weight that is not a number counts as a refusal.
  const std::vector<Case> cases = {
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"deflate, gzip", true},
      {"gzip;q=0.001", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip;q=0, *", false},
      {"*;q=0", false},
      {"gzip;q=x", false},
      {"br;q=1, *;q=0.1", true},
      {"gzipx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(accepts_gzip(c.value), c.gzip) << c.value;
}

TEST(GiveWay, TheReaderThatHasHeldItsPageLongestOnceItMay) {
  const Clock::time_point now = kStart + 1h;
  const auto holding = [](Clock::time_point since) {
    Held one;
    one.asked = true;
    one.holding = since;
    return one;
  };
  const Held waiting = holding(Clock::time_point::max());
  // One second is too short a hold to be made to give way, and the waiting one has no page to
  // give.
  EXPECT_EQ(give_way({waiting, holding(now - 1s)}, now), std::nullopt);
  // The result is an index into the list: 1 is the reader of ten minutes.
  EXPECT_EQ(give_way({holding(now - 1s), holding(now - 10min), holding(now - 1min)}, now), 1u);
  // Holding for exactly kHeldBeforeGivingWay is already enough.
  EXPECT_EQ(give_way({waiting, holding(now - kHeldBeforeGivingWay)}, now), 1u);
  EXPECT_EQ(give_way({}, now), std::nullopt);
}

}  // namespace
}  // namespace udprtt::metrics::http
