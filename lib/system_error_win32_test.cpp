#include "system_error_win32.h"

#include <gtest/gtest.h>

#include <string>

#include "net_sockaddr.h"
#include "system_error.h"

namespace udprtt {
namespace {

struct Case {
  int code;
  std::string text;
};

const Case kCommon[] = {
    {WSAEADDRINUSE, "address already in use"},
    {WSAEACCES, "permission denied"},
    {WSAEADDRNOTAVAIL, "cannot assign requested address"},
    {WSAECONNREFUSED, "connection refused"},
    {WSAECONNRESET, "connection reset by peer"},
    {WSAENETUNREACH, "network is unreachable"},
    {WSAEHOSTUNREACH, "no route to host"},
    {WSAEMSGSIZE, "message too long"},
    {WSAETIMEDOUT, "connection timed out"},
    {WSAHOST_NOT_FOUND, "host not found"},
};

TEST(WinsockTextTest, CommonCodesHaveOursAndOthersNone) {
  for (const Case& c : kCommon) EXPECT_EQ(winsock_text(c.code), c.text) << c.code;
  for (int other : {0, 2, 10000, 99999}) EXPECT_EQ(winsock_text(other), "") << other;
}

// Whether the system has a text (Windows) or not (Wine), a common code never reads as a bare
// number; ours keeps the number beside it.
TEST(WinsockTextTest, SystemMessageOfACommonCodeIsNeverABareNumber) {
  for (const Case& c : kCommon) {
    const std::string number = "error " + std::to_string(c.code);
    const std::string message = system_error_text(c.code);
    EXPECT_NE(message, number);
    if (message.ends_with("(" + number + ")")) {
      EXPECT_EQ(message, c.text + " (" + number + ")");
    }
  }
  EXPECT_EQ(system_error_text(99999), "error 99999");
}

}  // namespace
}  // namespace udprtt
