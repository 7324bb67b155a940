/*
 * Checks the pure pieces that the metrics server is built from, with no socket or thread: finding
 * where a request's head ends, reading that head into a page type or a ready-written refusal, and
 * deciding who may hold a place. They are tried in the order a request meets the first two, with
 * negotiation both on its own and through the request reader. Most tests are tables of input and
 * expected result, each row reported with its input or name, so a new rule is usually one more
 * row. The limits come from the header's constants, so the admission cases follow when those
 * change.
 */
#include "metrics_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace udprtt::metrics::http {
namespace {

TEST(HeadLength, EndsAtTheFirstEmptyLine) {
  struct Case {
    std::string received;
    std::size_t length;
  };
  // A length counts the request line, the headers and the empty line itself, but nothing after it.
  // In the first row 21 bytes of request line, 2 of CRLF, 7 of header and 4 of ending make 34; in
  // the second, 21 + 4 = 25 leaves out the body. Zero means that the head is not whole yet, so
  // more must be read.
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 34},
      {"GET /metrics HTTP/1.1\r\n\r\nbody", 25},
      {"GET /metrics HTTP/1.1\n\n", 23},  // LF alone
      {"GET /metrics HTTP/1.1\r\nA: b\n\r\n", 30},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", 0},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(head_length(c.received), c.length) << c.received;
}

// The second argument tells how much was searched before, so that a slow sender does not have the
// whole head scanned again at each byte. An ending can straddle that mark: with CRLF CRLF the last
// call has 25 bytes, 24 of them searched, and three of the ending's four bytes lie before the
// mark. A search that began exactly there would never find it.
TEST(HeadLength, FindsAnEndThatTrickledInByteByByte) {
  for (const std::string& end :
       {std::string("\r\n\r\n"), std::string("\n\n"), std::string("\n\r\n")}) {
    const std::string text = "GET /metrics HTTP/1.1" + end;
    std::size_t searched = 0, found = 0;
    for (std::size_t size = 1; size <= text.size() && found == 0; ++size) {
      found = head_length(std::string_view(text).substr(0, size), searched);
      // Advanced only after the call, since the byte just added has not been searched until then.
      searched = size;
    }
    // Stopping at the first non-zero answer makes this catch an end found too early as well as one
    // never found.
    EXPECT_EQ(found, text.size()) << end.size();
  }
}

// A type is known by its index here, the number that negotiation gives and that a request carries.
// The first is the default, so changing the order changes the expected results below.
const std::vector<std::string> kTypes = {"text/plain; version=0.0.4",
                                         "application/openmetrics-text"};

// The status line of the response to `head`: the refusal's, or 200 for a page.
std::string status_of(std::string_view head) {
  const Request request = read_request(head, kTypes);
  // An empty refusal is the sign that the request is to be served; otherwise it holds the complete
  // response, of which only the first line is compared.
  if (request.refusal.empty()) return "HTTP/1.1 200 OK";
  return request.refusal.substr(0, request.refusal.find("\r\n"));
}

TEST(ReadRequest, OnlyAWellFormedGetOrHeadOfMetricsIsServed) {
  using namespace std::string_literals;
  const std::string ok = "HTTP/1.1 200 OK", bad = "HTTP/1.1 400 Bad Request";
  struct Case {
    std::string head;
    std::string status;
  };
  // Rows with several possible objections also fix which one wins: a POST that announces a body is
  // answered 405, not the 400 that a GET with a body gets. Methods are matched by case, so "get"
  // is 405 too, while header names are not. The heads holding a NUL need the s suffix, because a
  // string made from a plain literal would stop at that byte and test a shorter head.
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\n\r\n", ok},
      {"GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", ok},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", ok},
      {"GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ok},
      {"GET /metrics HTTP/1.1\r\nX: caf\xc3\xa9\t!\r\n\r\n", ok},  // bytes past ASCII, a tab
      {"GET /metrics HTTP/1.1\r\ncontent-length: 5\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", bad},
      {"GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /../metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET http://x/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"get /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /metrics HTTP/1.1\r\nAccept: image/png\r\n\r\n", "HTTP/1.1 406 Not Acceptable"},
      // The request line's shape.
      {"GET /metrics\r\n\r\n", bad},
      {"GET  /metrics HTTP/1.1\r\n\r\n", bad},
      {" GET /metrics HTTP/1.1\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1 x\r\n\r\n", bad},
      {"G(T /metrics HTTP/1.1\r\n\r\n", bad},
      {"GET /met\x01rics HTTP/1.1\r\n\r\n", bad},
      {"GET /m\xc3\xa9trics HTTP/1.1\r\n\r\n", bad},
      {"\r\n\r\n", bad},
      // Versions: 1.0 and 1.1 only; another that is well formed is not supported.
      {"GET /metrics HTTP/1.0\r\n\r\n", ok},
      {"GET /metrics HTTP/1.9\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET /metrics HTTP/0.9\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET /metrics HTTP/1.10\r\n\r\n", bad},
      {"GET /metrics HTTP/1.\r\n\r\n", bad},
      {"GET /metrics HTTP/1\r\n\r\n", bad},
      {"GET /metrics http/1.1\r\n\r\n", bad},
      {"GET /metrics HTTP/1.x\r\n\r\n", bad},
      {"GET /metrics HTTP/+1.1\r\n\r\n", bad},
      // Header bytes: a name is a token, a value has no control byte; a CR only ends a line.
      {"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\n: x\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\n folded: x\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\nA\0b: x\r\n\r\n"s, bad},
      {"GET /metrics HTTP/1.1\r\nA\x7f: x\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\nA: x\0y\r\n\r\n"s, bad},
      {"GET /metrics HTTP/1.1\r\nA: x\x7fy\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\nA: x\x1by\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\nA: x\ry\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\rA: x\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\nA: x\r\r\n\r\n", bad},
  };
  for (const Case& c : cases)
    EXPECT_EQ(status_of(c.head), c.status) << testing::PrintToString(c.head);
}

TEST(ReadRequest, HeadAsksForThePageWithoutItsBody) {
  const Request head = read_request("HEAD /metrics HTTP/1.1\r\n\r\n", kTypes);
  EXPECT_TRUE(head.head_only);
  EXPECT_FALSE(read_request("GET /metrics HTTP/1.1\r\n\r\n", kTypes).head_only);
  // A refusal to a HEAD has its head alone; to a GET, its body as well.
  EXPECT_TRUE(read_request("HEAD /x HTTP/1.1\r\n\r\n", kTypes).refusal.ends_with("\r\n\r\n"));
  EXPECT_TRUE(read_request("GET /x HTTP/1.1\r\n\r\n", kTypes).refusal.ends_with("not found\n"));
  // The whole response is compared, so the announced length must agree with the body: "only GET
  // and HEAD" is 17 bytes and its newline makes 18. Allow belongs to this refusal and comes last
  // in the head.
  EXPECT_EQ(read_request("PUT /metrics HTTP/1.1\r\n\r\n", kTypes).refusal,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: "
            "18\r\nConnection: close\r\nAllow: GET, HEAD\r\n\r\nonly GET and HEAD\n");
  EXPECT_EQ(page_head("x/y", 4),
            "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\nContent-Length: 4\r\nConnection: close\r\n"
            "Vary: Accept, Accept-Encoding\r\n\r\n");
}

TEST(Negotiate, TheHighestWeightThenTheTypeNamedThenTheDefault) {
  // The result none means that the client rules out each type offered, which the request reader
  // turns into a 406; it differs from an empty or wholly malformed list, which gets the default.
  constexpr std::optional<std::size_t> text = 0, openmetrics = 1, none = std::nullopt;
  struct Case {
    std::string accept;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Case> cases = {
      {"", text},
      {"nonsense, a/b/c", text},
      {"*/*", text},
      {"text/plain", text},
      {"application/openmetrics-text", openmetrics},
      {"APPLICATION/OpenMetrics-Text; version=1.0.0", openmetrics},
      {"application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       openmetrics},
      {"application/openmetrics-text;q=0, text/plain", text},
      {"application/openmetrics-text;q=0", none},
      {"application/openmetrics-text; Q=0.000, */*", text},
      {"text/plain;q=0.3, application/openmetrics-text;q=0.31", openmetrics},
      {"text/plain;q=0.5, application/*;q=0.6", openmetrics},
      {"application/*, text/plain", text},  // the same weight: the type named wins
      {"*/*;q=0.9, application/openmetrics-text;q=0, text/plain;q=0.1", text},
      {"text/*;q=0, */*", openmetrics},
      {"application/openmetrics-text, text/plain",
       openmetrics},  // a tie: the one named, not the default
      // A malformed element counts for no type; the rest still do.
      {"application/openmetrics-text;q=2, text/plain;q=0.1", text},
      {"application/openmetrics-text;q=0.1234, text/plain;q=0.1", text},
      {"application/openmetrics-text;q=1.001, text/plain;q=0.1", text},
      {"application/openmetrics-text;q=, text/plain;q=0.1", text},
      {"application/openmetrics-text;q=-1, text/plain;q=0.1", text},
      {"openmetrics, text/plain;q=0.1", text},
      {"*/openmetrics-text, text/plain;q=0.1", text},
      {"application/openmetrics-text;x=\"a,b;q=0\";q=1, text/plain;q=0.1", openmetrics},
      {",, application/openmetrics-text ,", openmetrics},
      {"application/openmetrics-text;q=0.5;x=y, text/plain;q=0.4", openmetrics},
  };
  for (const Case& c : cases) EXPECT_EQ(negotiate(c.accept, kTypes), c.chosen) << c.accept;
}

TEST(ReadRequest, AcceptHeadersAreOneList) {
  // The two headers, spelled in different case, weigh text at 0.1 and openmetrics at 1. Reading
  // only the first would give type 0.
  EXPECT_EQ(read_request("GET /metrics HTTP/1.1\r\nAccept: text/plain;q=0.1\r\naccept: "
                         "application/openmetrics-text\r\n\r\n",
                         kTypes)
                .type,
            1u);
  EXPECT_EQ(read_request("GET /metrics HTTP/1.1\r\n\r\n", kTypes).type, 0u);
}

TEST(PeerOf, SourcesAndPrefixesAsEchoCountsThem) {
  const auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return net::Address{.family = net::Address::Family::ipv4, .ip = {a, b, c, d}};
  };
  // Bytes left out of a shorter list are zero, which the calls below with six or eight bytes rely
  // on.
  const auto v6 = [](std::array<std::uint8_t, 16> ip) {
    return net::Address{.family = net::Address::Family::ipv6, .ip = ip};
  };
  const Held one = peer_of(v4(10, 0, 0, 1));
  EXPECT_EQ(peer_of(v4(10, 0, 0, 1)).source, one.source);
  EXPECT_NE(peer_of(v4(10, 0, 0, 2)).source, one.source);
  EXPECT_EQ(peer_of(v4(10, 0, 0, 2)).prefix, one.prefix);
  EXPECT_NE(peer_of(v4(10, 0, 1, 1)).prefix, one.prefix);
  // An IPv4 address mapped into IPv6 counts as the IPv4 one, so a client gets no second share by
  // the form its address arrives in.
  const Held mapped = peer_of(v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}));
  EXPECT_EQ(mapped.source, one.source);
  EXPECT_EQ(mapped.prefix, one.prefix);
  // For IPv6 the source is the first eight bytes, so a host that changes the lower half of its
  // address stays one source. Addresses that agree in the first six bytes share a prefix.
  const Held six = peer_of(v6({0x20, 1, 0xd, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(peer_of(v6({0x20, 1, 0xd, 0xb8, 0, 1, 0, 2, 9, 9, 9, 9, 9, 9, 9, 9})).source,
            six.source);
  EXPECT_NE(peer_of(v6({0x20, 1, 0xd, 0xb8, 0, 1, 0, 3})).source, six.source);
  EXPECT_EQ(peer_of(v6({0x20, 1, 0xd, 0xb8, 0, 1, 0xff, 3})).prefix, six.prefix);
  EXPECT_NE(peer_of(v6({0x20, 1, 0xd, 0xb8, 0, 2})).prefix, six.prefix);
  // An IPv6 prefix that spells an IPv4 address's bytes is another place.
  EXPECT_NE(peer_of(v6({10, 0, 0, 1})).source, one.source);
}

TEST(Admit, NeverClosesARequestMadeForOneNotMade) {
  using std::chrono::seconds;
  const std::chrono::steady_clock::time_point t{};
  // `count` connections, each from a source of its own in a prefix of its own, the oldest first.
  const auto spread = [&](std::size_t count) {
    std::vector<Held> held;
    // Numbers from 100 up keep these apart from the newcomer's source and prefix, both 1, so its
    // own shares are empty unless a case fills them.
    for (std::size_t i = 0; i < count; ++i) held.push_back({100 + i, 100 + i, t + seconds(i)});
    return held;
  };
  const Held newcomer{1, 1, t + seconds(10'000)};
  struct Case {
    std::string name;
    std::vector<Held> held;
    // The index to close is a position in the list passed in; the server uses it directly on its
    // places, so the two must be in the same order.
    Admission expected;
  };
  std::vector<Case> cases;
  cases.push_back({"room", spread(kMaxConnections - 1), {true, std::nullopt}});
  cases.push_back({"full: the oldest", spread(kMaxConnections), {true, 0}});
  {
    std::vector<Held> held = spread(kMaxConnections);
    held[0].asked = true;
    cases.push_back({"full, the oldest has asked: the next", held, {true, 1}});
  }
  {
    std::vector<Held> held = spread(kMaxConnections);
    for (Held& one : held) one.asked = true;
    cases.push_back(
        {"full, every one has asked: the newcomer is refused", held, {false, std::nullopt}});
  }
  {
    // A younger connection of the prefix that holds the most goes before an older lone one.
    std::vector<Held> held = spread(kMaxConnections);
    // Three connections now share prefix 105 while the others have one each. The oldest of the
    // three goes, number 5, although 0 to 4 are older.
    held[7].prefix = held[9].prefix = held[5].prefix;
    cases.push_back({"full: of the most crowded prefix", held, {true, 5}});
    held[5].asked = true;
    cases.push_back({"full: of the most crowded prefix, not asked", held, {true, 7}});
  }
  {
    // The newcomer's source has its share: one of its own goes, though others are older.
    std::vector<Held> held = spread(kMaxPerSource + 10);
    // Exactly a full share, from index 10 on, belongs to the newcomer's source; the ten before it
    // are older strangers who must not pay for it.
    for (std::size_t i = 10; i < held.size(); ++i)
      held[i].source = held[i].prefix = newcomer.source;
    cases.push_back({"its source full", held, {true, 10}});
    // With its own connections all past asking, the newcomer is refused even though the ten
    // strangers have not asked and could be closed.
    for (std::size_t i = 10; i < held.size(); ++i) held[i].asked = true;
    cases.push_back({"its source full, all asked", held, {false, std::nullopt}});
  }
  {
    std::vector<Held> held = spread(kMaxPerPrefix + 10);
    // Only the prefix is shared and each source stays different, so it is the prefix's limit that
    // is reached here, not the source's. Number 10 has asked, which leaves 11 as the oldest that
    // may go.
    for (std::size_t i = 10; i < held.size(); ++i) held[i].prefix = newcomer.prefix;
    held[10].asked = true;
    cases.push_back({"its prefix full", held, {true, 11}});
  }
  for (const Case& c : cases) {
    const Admission got = admit(c.held, newcomer);
    EXPECT_EQ(got.admit, c.expected.admit) << c.name;
    EXPECT_EQ(got.close, c.expected.close) << c.name;
  }
}

}  // namespace
}  // namespace udprtt::metrics::http
