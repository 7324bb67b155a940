/*
 * Checks which existing files a chart may replace, and the exact words of each refusal. A table of
 * makers puts a different kind of file at the chart's name in a fresh folder, while devices and
 * logs being read have tests of their own. The tests work on real files, so a case the platform
 * cannot set up is skipped.
 */
#include "chart_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "escape.h"
#include "test_files.h"

namespace udprtt::report {
namespace {

// Begins with an XML declaration, so the <svg> element is found further on and not at the first
// byte.
constexpr std::string_view kChart =
    "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
constexpr std::string_view kLog = "Starting UDP ping to h:1\n";

// What each kind of file at the chart's name gets: "" allowed, or the words of the refusal.
TEST(CheckChartName, OnlyNothingOrARegularSvgFileMayBeReplaced) {
  // An empty `refused` means the name must be allowed; otherwise it holds the middle of the
  // message, between the name and the advice.
  struct Case {
    const char* what;
    std::function<bool(const std::string& chart, const test::Folder&)> make;  // false: skip
    std::string_view refused;
  };
  // Makes a maker that writes `content`. The lambda keeps only a view, which is enough because the
  // contents passed in are literals and constants that live as long as the program.
  const auto file = [](std::string_view content) {
    return [content](const std::string& chart, const test::Folder&) {
      test::write(chart, content);
      return true;
    };
  };
  const Case cases[] = {
      {"nothing there", [](auto&, auto&) { return true; }, ""},
      {"an SVG chart", file(kChart), ""},
      {"an SVG chart with a byte order mark", file("\xef\xbb\xbf  <svg>"), ""},
      {"a log", file(kLog), "would replace a file that is not an SVG chart"},
      {"an empty file", file(""), "would replace a file that is not an SVG chart"},
      {"a folder",
       [](const std::string& chart, auto&) { return std::filesystem::create_directory(chart); },
       "is a folder, not a regular file"},
      {"a link to an SVG chart",
       [](const std::string& chart, const test::Folder& folder) {
         // The target is a proper chart, so the refusal can only come from the link itself.
         test::write(folder / "real.svg", kChart);
         return test::make_link(chart, folder / "real.svg");
       },
       "is a symbolic link, not a regular file"},
      {"a dangling link",
       [](const std::string& chart, const test::Folder& folder) {
         // Nothing exists at the target, yet the name must count as a link and not as free.
         return test::make_link(chart, folder / "nowhere.svg");
       },
       "is a symbolic link, not a regular file"},
      {"a named pipe", [](const std::string& chart, auto&) { return test::make_pipe(chart); },
       "is a pipe, not a regular file"},
      {"a socket", [](const std::string& chart, auto&) { return test::make_socket(chart); },
       "is a socket, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so that a file or link left by one case cannot stand at the next
    // one's name.
    const test::Folder folder;
    const std::string chart = folder / "chart.svg";
    // The maker could not set the case up here; it is reported and passed over, not failed.
    if (!c.make(chart, folder)) {
      std::printf("skipped here: %s\n", c.what);
      continue;
    }
    const auto checked = check_chart_name(system_files(), chart, {});
    if (c.refused.empty()) {
      EXPECT_TRUE(checked) << checked.error().text;
    } else {
      // Stops the test here if the name was allowed, since error() is read next.
      ASSERT_FALSE(checked);
      // Names are shown escaped, as every output shows them: a Windows path's backslashes doubled.
      EXPECT_EQ(checked.error().text,
                "-svg " + escape_controls(chart) + " " + std::string(c.refused) +
                    (c.refused.starts_with("would") ? "; give the chart a new name"
                                                    : "; give the chart a name of its own"));
    }
  }
}

// Uses a device the system already has, which is why this case is not in the table of files made
// in a folder.
TEST(CheckChartName, ADeviceIsRefused) {
  const auto checked = check_chart_name(system_files(), test::device_name(), {});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, "-svg " + escape_controls(test::device_name()) +
                                      " is a device, not a regular file; give the chart a name of "
                                      "its own");
}

// The chart is never drawn over a log being read, whatever name leads to it; an SVG file read
// as a log is a log too.
TEST(CheckChartName, NeverALogBeingRead) {
  const test::Folder folder;
  const std::string log = folder / "ping.log";
  const std::string old = folder / "old.svg";
  test::write(log, kLog);
  test::write(old, kChart);
  // As the report opens them.
  auto log_file = system_files().open(log);
  auto old_file = system_files().open(old);
  ASSERT_TRUE(log_file && old_file);
  // Taken from the open files and not from their names, so the check has to match a name against a
  // file that is already open.
  const auto log_id = (*log_file)->identity();
  const auto old_id = (*old_file)->identity();
  ASSERT_TRUE(log_id && old_id);
  // The log by its own name, the same log by a longer path, and an SVG file that is being read as
  // a log.
  for (const std::string& name : {log, folder / "./ping.log", old}) {
    SCOPED_TRACE(name);
    // Both identities are given each time, so a match must be found wherever it stands in the
    // list.
    const auto checked = check_chart_name(system_files(), name, {*log_id, *old_id});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text,
              "-svg " + escape_controls(name) +
                  " names a log being read; give the chart a name of its own");
  }
  // The same SVG file is allowed once its identity is no longer among the logs, so the refusal
  // above came from the identity and not from the content.
  EXPECT_TRUE(check_chart_name(system_files(), old, {*log_id}));
  // Checking a name must leave the log's content as it was.
  EXPECT_EQ(test::read(log), kLog);
}

}  // namespace
}  // namespace udprtt::report
