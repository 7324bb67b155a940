/*
 * Checks that Instant::now() takes its offset from the zone set in TZ and that the report text
 * ends in the matching suffix.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "instant.h"

namespace udprtt {
namespace {

// Sets TZ for one test and puts the old value back after it.
class ZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    // now() calls tzset only on its first run in the process, so a later change of TZ needs this
    // call.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, NowCarriesTheOffsetTzNames) {
  struct Case {
    const char* zone;
    std::int32_t offset;
    const char* suffix;
  };
  // POSIX counts TZ offsets west of UTC, so UTC-2 means +7200.
  for (const Case& c :
       {Case{"UTC-2", 7200, "+02:00"}, Case{"UTC0", 0, "Z"}, Case{"XST+05:30", -19'800, "-05:30"},
        Case{"XST-01:00:30", 3630, "+01:00"}}) {
    use_zone(c.zone);
    const Instant now = Instant::now();
    EXPECT_EQ(now.offset_seconds(), c.offset) << c.zone;
    EXPECT_TRUE(now.rfc3339_seconds().ends_with(c.suffix))
        << c.zone << " " << now.rfc3339_seconds();
  }
}

}  // namespace
}  // namespace udprtt
