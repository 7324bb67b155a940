/*
 * Runs the system's own Watch against real files. One test makes a single change per case in a
 * fresh folder and compares what take() then tells; the other sets two add() calls on one file
 * against their remove() calls. Both need a system where add() gives a token, since they stop at
 * once without one.
 */
#include "watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "file.h"
#include "test_files.h"

namespace udprtt::report {
namespace {

bool holds(const std::vector<Watch::Token>& tokens, Watch::Token token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

void append(const std::string& name, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // caller goes on to take().
  std::ofstream(name, std::ios::app | std::ios::binary) << text;
}

// What the follower relies on: a write or a cut tells "written", anything done to the file at
// its name tells "moved", and a file left alone tells nothing.
TEST(Watch, TellsWhatHappenedToTheFileOpen) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const std::string& log, const std::string& other)> change;
    bool written, moved;
  };
  // In the "removed" case the file is still open, so Linux tells of a changed link count
  // (IN_ATTRIB) rather than a deletion; take() puts both under moved.
  const Case cases[] = {
      {"nothing", [](auto&, auto&) {}, false, false},
      {"a line appended", [](auto& log, auto&) { append(log, "x\n"); }, true, false},
      {"cut short", [](auto& log, auto&) { fs::resize_file(log, 1); }, true, false},
      {"renamed", [](auto& log, auto& other) { fs::rename(log, other); }, false, true},
      {"removed", [](auto& log, auto&) { fs::remove(log); }, false, true},
      {"another file written", [](auto&, auto& other) { append(other, "x\n"); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Folder folder;
    const std::string log = folder / "a.log", other = folder / "b.log";
    test::write(log, "first\n");
    auto file = open_file(log);
    ASSERT_TRUE(file);
    auto watch = Watch::open();
    // The watch starts after the first write, so that "first\n" is not told as a change and the
    // "nothing" case stays empty.
    const auto token = watch->add(file->get());
    ASSERT_TRUE(token);
    c.change(log, other);
    const Watch::Changes changes = watch->take();
    EXPECT_EQ(holds(changes.written, *token), c.written);
    EXPECT_EQ(holds(changes.moved, *token), c.moved);
    EXPECT_FALSE(changes.lost);
    EXPECT_TRUE(watch->take().written.empty()) << "each change is told once";
  }
}

// Two logs that lead to one file share its watch: letting one go keeps the other told.
TEST(Watch, OneFileOpenTwiceStaysWatchedUntilBothLetGo) {
  test::Folder folder;
  const std::string log = folder / "a.log";
  test::write(log, "first\n");
  auto one = open_file(log), two = open_file(log);
  ASSERT_TRUE(one && two);
  auto watch = Watch::open();
  const auto first = watch->add(one->get()), second = watch->add(two->get());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // Two add() calls gave the same token, so this takes its count from 2 to 1 and the system's
  // watch stays.
  watch->remove(*first);
  append(log, "x\n");
  EXPECT_TRUE(holds(watch->take().written, *second));
  // The count reaches 0 here and the watch ends, so the next append is not told.
  watch->remove(*second);
  append(log, "y\n");
  EXPECT_TRUE(watch->take().written.empty());
}

}  // namespace
}  // namespace udprtt::report
