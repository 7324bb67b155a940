#include "file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "test_files.h"

namespace udprtt::report {
namespace {

TEST(KindOf, TellsEachKindAndNeverFollowsALink) {
  const test::Folder folder;
  test::write(folder / "file", "x");
  std::filesystem::create_directory(folder / "folder");
  EXPECT_EQ(kind_of(folder / "absent"), FileKind::absent);
  EXPECT_EQ(kind_of(folder / "absent/below"), FileKind::absent);
  EXPECT_EQ(kind_of(folder / "file"), FileKind::regular);
  EXPECT_EQ(kind_of(folder / "folder"), FileKind::folder);
  EXPECT_EQ(kind_of(test::device_name()), FileKind::device);
  if (test::make_link(folder / "link", folder / "file")) {
    EXPECT_EQ(kind_of(folder / "link"), FileKind::link);
    EXPECT_FALSE(open_regular_file(folder / "link"));
  }
  if (test::make_pipe(folder / "pipe")) {
    EXPECT_EQ(kind_of(folder / "pipe"), FileKind::pipe);
    EXPECT_FALSE(open_regular_file(folder / "pipe"));  // and returns: no writer is waited for
  }
  if (test::make_socket(folder / "socket")) {
    EXPECT_EQ(kind_of(folder / "socket"), FileKind::socket);
  }
  EXPECT_FALSE(open_regular_file(folder / "folder"));
  EXPECT_TRUE(open_regular_file(folder / "file"));
}

// A followed log is read to its end, then again once it has grown: an end met once must not
// stick (a runtime that remembered it answered 0 from then on).
TEST(ReadSome, ReadsWhatWasAppendedAfterTheEnd) {
  const test::Folder folder;
  const std::string log = folder / "ping.log";
  test::write(log, "one\n");
  auto file = open_followed(log);
  ASSERT_TRUE(file);
  char buffer[16];
  EXPECT_EQ(read_some(file->get(), buffer, sizeof buffer), 4u);
  EXPECT_EQ(read_some(file->get(), buffer, sizeof buffer), 0u);
  {
    std::ofstream appended(std::filesystem::path(log), std::ios::binary | std::ios::app);
    appended << "two\n";
  }
  EXPECT_EQ(size_of(file->get()), 8u);
  ASSERT_EQ(read_some(file->get(), buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string_view(buffer, 4), "two\n");
  EXPECT_EQ(read_at(file->get(), 0, buffer, 3), 3u);
  EXPECT_EQ(read_some(file->get(), buffer, sizeof buffer), 0u);
}

TEST(OpenFollowed, TellsWhyALogCannotBeOpened) {
  const test::Folder folder;
  test::write(folder / "a.log", "x");
  std::filesystem::create_directory(folder / "folder.log");
  struct Case {
    std::string name;
    std::optional<OpenRefusal> refusal;  // none: opened
  };
  std::vector<Case> cases = {{folder / "a.log", std::nullopt},
                             {folder / "absent.log", OpenRefusal::absent},
                             {folder / "absent/below.log", OpenRefusal::absent},
                             {folder / "folder.log", OpenRefusal::not_a_file}};
  if (test::make_link(folder / "link.log", folder / "a.log")) {
    cases.push_back({folder / "link.log", std::nullopt});  // a link to a log is that log
    test::make_link(folder / "loop1.log", folder / "loop2.log");
    test::make_link(folder / "loop2.log", folder / "loop1.log");
    cases.push_back({folder / "loop1.log", OpenRefusal::link_loop});
  }
  if (test::make_pipe(folder / "pipe.log")) {
    cases.push_back({folder / "pipe.log", OpenRefusal::not_a_file});  // and no writer waited for
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_followed(c.name);
    ASSERT_EQ(opened.has_value(), !c.refusal);
    if (c.refusal) {
      EXPECT_EQ(opened.error().reason, *c.refusal);
      EXPECT_FALSE(opened.error().text.empty());
    }
  }

  auto names = list_folder(folder / "");
  ASSERT_TRUE(names);
  auto expected = folder.list();
  std::sort(names->begin(), names->end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*names, expected);
  EXPECT_TRUE(is_folder(folder / "folder.log"));
  EXPECT_FALSE(is_folder(folder / "a.log"));
  EXPECT_FALSE(list_folder(folder / "absent"));
}

TEST(ReplaceFile, PutsTheContentInPlaceAsANewFileAndLeavesNothingElse) {
  const test::Folder folder;
  const std::string chart = folder / "chart.svg";
  ASSERT_TRUE(replace_file(chart, "first"));
  const auto first = identity_of(chart);
  ASSERT_TRUE(replace_file(chart, "second"));
  EXPECT_EQ(test::read(chart), "second");
  EXPECT_NE(identity_of(chart), first);
  EXPECT_EQ(folder.list(), std::vector<std::string>{"chart.svg"});
  if (const auto permissions = test::new_file_permissions()) {
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(chart).permissions()), *permissions);
  }
}

// Whoever can write the chart's folder may put anything at the names of the temporary files:
// a link to someone's file, or a file of their own. Neither is opened, let alone written.
TEST(ReplaceFile, NeverWritesThroughWhatIsAtATemporaryName) {
  const test::Folder folder;
  const std::string chart = folder / "chart.svg";
  const std::string victim = folder / "victim.txt";
  test::write(victim, "precious");
  std::vector<std::string> planted;
  if (test::make_link(folder / "chart.svg.1.tmp", victim)) planted.push_back("chart.svg.1.tmp");
  test::write(folder / "chart.svg.2.tmp", "someone's");
  planted.push_back("chart.svg.2.tmp");
  int next = 0;
  const TemporaryNames names = [&](const std::string& name) {
    return name + "." + std::to_string(++next) + ".tmp";
  };

  ASSERT_TRUE(replace_file(chart, "<svg/>", names));
  EXPECT_EQ(test::read(chart), "<svg/>");
  EXPECT_EQ(test::read(victim), "precious");
  EXPECT_EQ(test::read(folder / "chart.svg.2.tmp"), "someone's");
  if (planted.size() == 2) {
    EXPECT_EQ(kind_of(folder / "chart.svg.1.tmp"), FileKind::link);
  }
  auto names_now = folder.list();
  std::sort(names_now.begin(), names_now.end());
  planted.insert(planted.begin(), "chart.svg");
  planted.push_back("victim.txt");
  EXPECT_EQ(names_now, planted);
}

TEST(ReplaceFile, AFailureLeavesWhatWasThere) {
  const test::Folder folder;
  const std::string missing = folder / "no/chart.svg";
  const auto created = replace_file(missing, "x");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().text.starts_with("cannot create " + missing + ": "))
      << created.error().text;

  // A folder at the name is not replaced, and the temporary file goes.
  std::filesystem::create_directory(folder / "chart.svg");
  const auto replaced = replace_file(folder / "chart.svg", "x");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text,
            "cannot replace " + (folder / "chart.svg") + ": not a regular file");
  EXPECT_EQ(folder.list(), std::vector<std::string>{"chart.svg"});
}

// -follow reads the first bytes again while it goes on reading where it was.
TEST(ReadAt, LeavesTheNextReadWhereItWas) {
  const test::Folder folder;
  test::write(folder / "log", "0123456789");
  auto file = open_file(folder / "log");
  ASSERT_TRUE(file);
  char buffer[16];
  ASSERT_EQ(read_some(file->get(), buffer, 4), 4u);
  ASSERT_EQ(read_at(file->get(), 0, buffer, 3), 3u);
  EXPECT_EQ(std::string_view(buffer, 3), "012");
  auto rest = read_some(file->get(), buffer, sizeof buffer);
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string_view(buffer, *rest), "456789");
  EXPECT_EQ(size_of(file->get()), 10u);
  ASSERT_TRUE(rewind_file(file->get()));
  EXPECT_EQ(read_some(file->get(), buffer, 2), 2u);
  EXPECT_EQ(std::string_view(buffer, 2), "01");
}

}  // namespace
}  // namespace udprtt::report
