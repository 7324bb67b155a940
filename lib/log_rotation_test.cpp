#include "log_rotation.h"

#include <gtest/gtest.h>

namespace udprtt::log_rotation {
namespace {

TEST(LogRotation, DueWhenTheLineWouldPassTheLimit) {
  struct Case {
    std::uint64_t size, line;
    bool due;
  } cases[] = {
      {0, 10, false},  // a new log, even for a line longer than the limit
      {0, 200, false},
      {90, 10, false},  // exactly at the limit
      {90, 11, true},
      {100, 1, true},
      {250, 1, true},  // past the limit already (a line longer than it, or a log grown
                       // while a reader held it)
      {1, ~std::uint64_t{0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(due(c.size, c.line, 100), c.due) << c.size << " + " << c.line;
  }
}

TEST(LogRotation, RenamesOldestFirstAndTheLiveLogLast) {
  using Steps = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(renames("C:\\logs\\a.log", 3), (Steps{{"C:\\logs\\a.log.2", "C:\\logs\\a.log.3"},
                                                  {"C:\\logs\\a.log.1", "C:\\logs\\a.log.2"},
                                                  {"C:\\logs\\a.log", "C:\\logs\\a.log.1"}}));
  EXPECT_EQ(renames("a.log", 1), (Steps{{"a.log", "a.log.1"}}));
  // Every name it makes is read by udprtt-report as a rotation of the same log, the default rule's
  // oldest included (report/log_name_test.cpp reads those names).
  EXPECT_EQ(renames("a.log").front().second, "a.log." + std::to_string(kKept));
}

}  // namespace
}  // namespace udprtt::log_rotation
