// udprtt-report: reads the output of udprtt runs and tells what happened: loss, duplicates,
// reordering, round-trip times and how each run ended.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "console.h"
#include "flags.h"
#include "follow.h"
#include "input.h"
#include "metrics.h"
#include "output.h"
#include "runs.h"

namespace {

using namespace udprtt;
using namespace udprtt::report;

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

int failure(const std::string& text) {
  console::write(console::Stream::err, "udprtt-report: " + text + "\n");
  return 1;
}

// The size of a file that can tell it (not a pipe), or 0.
std::uint64_t size_of(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(file);
  std::rewind(file);
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

Expected<void> write_file(const std::string& name, const std::string& content) {
  File file(std::fopen(name.c_str(), "wb"));
  if (!file) return fail("cannot create " + name + ": " + std::strerror(errno));
  if (std::fwrite(content.data(), 1, content.size(), file.get()) != content.size() ||
      std::fflush(file.get()) != 0) {
    return fail("cannot write " + name + ": " + std::strerror(errno));
  }
  return {};
}

int report_main(int argc, char** argv) {
  FlagSet flags(argc > 0 ? argv[0] : "udprtt-report");
  const std::string& json =
      flags.add("json", "false", "Write the report as one JSON object", "bool");
  const std::string& svg =
      flags.add("svg", "", "Also draw the round-trip times over time into this SVG file", "file");
  const std::string& follow_log = flags.add(
      "follow", "false",
      "Follow one log as it grows (tail -F), keeping its last run's figures current", "bool");
  const std::string& metrics_address = flags.add(
      "metrics", "",
      std::string("With -follow, serve the figures for Prometheus on http://ADDRESS/metrics "
                  "(PORT alone: 127.0.0.1)") +
          (metrics::available() ? "" : "; Linux builds only, not this one"),
      "address", checked_by(metrics::parse_address));
  if (auto status = parse_command_line(flags, argc, argv)) return *status;

  std::vector<std::string> names(flags.rest().begin(), flags.rest().end());
  if (names.empty()) names.emplace_back("-");
  if (follow_log == "true" || !metrics_address.empty()) {
    if (follow_log != "true" || names.size() > 1 || json == "true" || !svg.empty()) {
      console::write(console::Stream::err,
                     "-follow reads one log and -metrics needs it; neither goes with -json or "
                     "-svg\n" +
                         flags.usage());
      return 2;
    }
    FollowOptions options{names.front(), std::nullopt};
    if (!metrics_address.empty())
      options.metrics_address = *metrics::parse_address(metrics_address);
    auto followed = follow(options);
    return followed ? 0 : failure(followed.error().text);
  }

  // Every file is opened before any is read, so that a mistyped name costs no waiting.
  std::vector<File> files;
  for (const std::string& name : names) {
    if (name == "-") {
      files.emplace_back(nullptr);
      continue;
    }
    files.emplace_back(std::fopen(name.c_str(), "rb"));
    if (!files.back()) return failure("cannot open " + name + ": " + std::strerror(errno));
  }

  // The shortest reply line the client writes takes 47 bytes.
  RunSplitter splitter;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < names.size(); ++i)
    bytes += size_of(files[i] ? files[i].get() : standard_input());
  splitter.expect_replies(bytes / 47);
  const LineSink sink = [&](std::string_view line, bool too_long) { splitter.add(line, too_long); };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool from_stdin = names[i] == "-";
    splitter.begin_file(from_stdin ? "(standard input)" : names[i]);
    auto read = read_lines(from_stdin ? standard_input() : files[i].get(), names[i], sink);
    if (!read) return failure(read.error().text);
    files[i].reset();
  }
  const Report report = splitter.finish();

  if (!svg.empty()) {
    if (auto written = write_file(svg, svg_chart(report)); !written) {
      return failure(written.error().text);
    }
  }
  console::write(console::Stream::out, json == "true" ? json_report(report) : text_report(report));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return report_main(argc, argv);
  } catch (const std::bad_alloc&) {
    return failure("out of memory: the log holds more replies than this machine can keep");
  }
}
