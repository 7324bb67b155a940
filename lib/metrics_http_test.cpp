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

TEST(HeadLength, FindsAnEndThatTrickledInByteByByte) {
  for (const std::string& end :
       {std::string("\r\n\r\n"), std::string("\n\n"), std::string("\n\r\n")}) {
    const std::string text = "GET /metrics HTTP/1.1" + end;
    std::size_t searched = 0, found = 0;
    for (std::size_t size = 1; size <= text.size() && found == 0; ++size) {
      found = head_length(std::string_view(text).substr(0, size), searched);
      searched = size;
    }
    EXPECT_EQ(found, text.size()) << end.size();
  }
}

std::string whole(const Blocks& blocks) {
  std::string out;
  for (const std::string& block : blocks) out += block;
  return out;
}

std::string status_of(std::string_view head) {
  const std::string response = whole(answer(head, [](std::string_view accept, Blocks) {
    return Page{"text/plain", {"accept=" + std::string(accept) + "\n"}};
  }));
  return response.substr(0, response.find("\r\n"));
}

TEST(Answer, OnlyGetMetricsWithoutABodyIsServed) {
  struct Case {
    std::string head;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics HTTP/1.1\r\ncontent-length: 5\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /../metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET http://x/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1 x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_of(c.head), c.status) << c.head;
}

TEST(Answer, WritesTheWholeResponseWithTheFirstAcceptHeader) {
  // The page's blocks are counted together and sent as they are, after the head.
  const Blocks response = answer("GET /metrics HTTP/1.1\r\naccept:  a/b \r\nAccept: c/d\r\n\r\n",
                                 [](std::string_view accept, Blocks) {
                                   return Page{"x/y", {std::string(accept), "", "\n"}};
                                 });
  EXPECT_EQ(whole(response),
            "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\nContent-Length: 4\r\nConnection: "
            "close\r\n\r\na/b\n");
  EXPECT_EQ(response.size(), 4u);
  EXPECT_EQ(whole(answer("PUT /metrics HTTP/1.1\r\n\r\n", {})),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: "
            "9\r\nConnection: close\r\nAllow: GET\r\n\r\nonly GET\n");
}

TEST(Evict, TheOldestOfThePeerThatHoldsMost) {
  using std::chrono::seconds;
  const std::chrono::steady_clock::time_point t{};
  struct Case {
    std::vector<Held> held;
    std::size_t chosen;
  };
  const std::vector<Case> cases = {
      {{{1, t + seconds(5)}}, 0},
      {{{1, t + seconds(5)}, {1, t + seconds(3)}, {1, t + seconds(4)}}, 1},
      // The lone scraper is older, but the flooding peer holds more.
      {{{2, t + seconds(1)}, {1, t + seconds(5)}, {1, t + seconds(3)}}, 2},
      {{{2, t + seconds(4)}, {1, t + seconds(5)}, {2, t + seconds(6)}, {1, t + seconds(3)}}, 3},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(evict(cases[i].held), cases[i].chosen) << i;
}

}  // namespace
}  // namespace udprtt::metrics::http
