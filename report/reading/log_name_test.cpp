/*
 * Checks how paths are taken apart, which names count as logs, and the order in which logs are
 * read. The tests are tables of paths with expected results, and the ordering test builds its
 * input with log_name(), so it covers parsing and sorting together. Expectations that depend on
 * the platform's path separators are worked out from kPathSeparators.
 */
#include "log_name.h"

#include <gtest/gtest.h>

#include "file.h"

namespace udprtt::report {
namespace {

using Rotation = LogName::Rotation;

TEST(LogName, TheNameWithoutFolderExtensionAndRotation) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
    Rotation rotation;
    std::int64_t age;
  };
  // Ages of numbered rotations are negative and dates are taken as plain numbers, so a smaller age
  // is older within either kind. A date may have more than eight digits, as with an hour added.
  const Case cases[] = {
      {"/var/log/udprtt/b.log", "/var/log/udprtt/", "b", Rotation::live, 0},
      {"b.log.1", "", "b", Rotation::numbered, -1},
      {"logs/b.log.12.gz", "logs/", "b", Rotation::numbered, -12},
      {"b.log-20261218", "", "b", Rotation::dated, 20261218},
      {"b.log-2026121806.gz", "", "b", Rotation::dated, 2026121806},
      {"b-20261218.log", "", "b", Rotation::dated, 20261218},
      // A suffix counts only beside ".log": the digits are the name's own otherwise.
      {"10.0.0.1.log", "", "10.0.0.1", Rotation::live, 0},
      {"10.0.0.1.log.3", "", "10.0.0.1", Rotation::numbered, -3},
      {"b.1", "", "b.1", Rotation::live, 0},
      {"b-123.log", "", "b-123", Rotation::live, 0},
      {"log.txt", "", "log.txt", Rotation::live, 0},
      {"b.txt.gz", "", "b.txt", Rotation::live, 0},
      {".log", "", ".log", Rotation::live, 0},
      {"dir/", "dir/", "", Rotation::live, 0},
  };
  for (const Case& c : cases) {
    const LogName got = log_name(c.path);
    EXPECT_EQ(got.folder, c.folder) << c.path;
    EXPECT_EQ(got.name, c.name) << c.path;
    EXPECT_EQ(got.rotation, c.rotation) << c.path;
    EXPECT_EQ(got.age, c.age) << c.path;
  }
  // A backslash ends a folder on Windows only; on POSIX it is a character of the name.
  const bool windows = kPathSeparators.find('\\') != std::string_view::npos;
  // The suffixes come off the same way on both platforms; only the place where the folder ends
  // differs.
  const LogName drive = log_name("C:\\logs\\b.log.2");
  EXPECT_EQ(drive.folder, windows ? "C:\\logs\\" : "");
  EXPECT_EQ(drive.name, windows ? "b" : "C:\\logs\\b");
  EXPECT_EQ(drive.rotation, Rotation::numbered);
  // Where both separators count, the last one of either kind ends the folder, leaving "slash".
  EXPECT_EQ(log_name("logs/back\\slash.log").name, windows ? "slash" : "back\\slash");
  // Rotation and compression do not make a different log, but another folder does, even with the
  // same name.
  EXPECT_TRUE(log_name("a/b.log.2.gz").same_log(log_name("a/b.log")));
  EXPECT_FALSE(log_name("a/b.log").same_log(log_name("c/b.log")));
}

TEST(LogName, ALogFileIsALogOrOneOfItsRotations) {
  struct Case {
    const char* path;
    bool log;
  };
  // The ".log.1" case fails after its suffix is taken off: what remains is ".log" alone, with no
  // name before it. "b.log-1" fails sooner, as one digit is no date.
  const Case cases[] = {
      {"b.log", true},
      {"host/b.log.gz", true},
      {"b.log.1", true},
      {"b.log.12.gz", true},
      {"b.log-20261218", true},
      {"b.log-20261218.gz", true},
      {"b-20261218.log", true},
      {"10.0.0.1.log", true},
      {"C:\\logs\\b.log.2", true},
      // Beside ".log" only, and a date of eight digits at least: not the client's logs.
      {"b.log.bak", false},
      {"b.log-1", false},
      {"b.log.1.bz2", false},
      {"b.txt", false},
      {"b.txt.gz", false},
      {"b.1", false},
      {".log", false},
      {".log.gz", false},
      {".log.1", false},
      {"log", false},
      {"logs/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_log_file(c.path), c.log) << c.path;
}

TEST(LogName, ReadByFirstTimeThenOldestRotationFirst) {
  struct Case {
    const char* name;
    // Path and first time of each file; {} stands for a file without a timed line.
    std::vector<std::pair<const char*, std::optional<std::int64_t>>> logs;
    // Indexes into `logs`, in the order they should be read.
    std::vector<std::size_t> order;
  };
  // In "two logs", a.log has the earliest time, 0, so its files come first, at 0 and 310, and then
  // those of b.log, at 5 and 300: 3, 1, 2, 0. In "a rotation without a time", b.log.1 follows
  // b.log although it is the older rotation, because a file without a time goes last within its
  // log.
  const Case cases[] = {
      {"by time", {{"b.log", 300}, {"b.log.1", 200}, {"b.log.2.gz", 100}}, {2, 1, 0}},
      // A copy and the truncated log begun in the same second.
      {"equal times", {{"b.log", 100}, {"b.log.1", 100}, {"b.log.2", 100}}, {2, 1, 0}},
      {"dates", {{"b.log", 5}, {"b.log-20261218", 5}, {"b.log-20261211.gz", 5}}, {2, 1, 0}},
      {"without a time last, as given", {{"x.log", {}}, {"a.log", 9}, {"w.log", {}}}, {1, 0, 2}},
      // Two logs rotated at once: each log's files together, so that each run can go on.
      {"two logs", {{"b.log", 300}, {"a.log", 310}, {"b.log.1", 5}, {"a.log.1", 0}}, {3, 1, 2, 0}},
      {"a rotation without a time", {{"b.log", 9}, {"b.log.1", {}}, {"a.log", 5}}, {2, 0, 1}},
      {"other logs as given", {{"z.log", 7}, {"a.log", 7}}, {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<LogToOrder> logs;
    // Parsed from the path as for real files, so a rotation misread by log_name() would show here
    // as a wrong order.
    for (const auto& [path, first] : c.logs) logs.push_back({log_name(path), first});
    EXPECT_EQ(reading_order(logs), c.order) << c.name;
  }
}

}  // namespace
}  // namespace udprtt::report
