// udprtt-report: reads the output of udprtt runs and tells what happened: loss, duplicates,
// reordering, round-trip times and how each run ended.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "console.h"
#include "files.h"
#include "flags.h"
#include "follow.h"
#include "input.h"
#include "metrics.h"
#include "output.h"
#include "runs.h"
#include "version.h"

namespace udprtt {
namespace {

using namespace udprtt::report;

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

int failure(const std::string& text, int status = kExitError) {
  console::write(console::Stream::err, "udprtt-report: " + text + "\n");
  return status;
}

// The size of a file that can tell it (not a pipe), or 0.
std::uint64_t size_of(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(file);
  std::rewind(file);
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

// Whether the file begins as an SVG document does: markup, and an <svg> element early on.
bool is_svg(std::FILE* file) {
  char head[4096];
  std::string_view text(head, std::fread(head, 1, sizeof head, file));
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  return text.starts_with('<') && text.find("<svg") != std::string_view::npos;
}

// The chart may replace only a chart: never one of the logs being read (the name given twice, or
// the arguments swapped), nor any other file that holds something else.
Expected<void> check_chart_name(const std::string& svg, const std::vector<FileId>& inputs) {
  const auto id = file_id(svg);
  if (!id) return {};
  for (const FileId& input : inputs) {
    if (*id == input)
      return fail("-svg " + svg + " names a log being read; give the chart a name of its own");
  }
  auto existing = open_file(svg, "rb");
  if (!existing || !is_svg(File(*existing).get())) {
    return fail("-svg " + svg +
                " would replace a file that is not an SVG chart; give the chart a new name");
  }
  return {};
}

// Written beside its final place and renamed into it, so that a failure leaves what was there.
Expected<void> write_file(const std::string& name, const std::string& content) {
  std::random_device random;
  const std::string temporary = name + "." + std::to_string(random() % 1000000) + ".tmp";
  auto opened = open_file(temporary, "wb");
  if (!opened) return fail("cannot create " + name + ": " + opened.error().text);
  File file(*opened);
  const bool written =
      std::fwrite(content.data(), 1, content.size(), file.get()) == content.size() &&
      std::fflush(file.get()) == 0;
  const int error = errno;
  file.reset();
  if (!written) {
    std::remove(temporary.c_str());
    return fail("cannot write " + name + ": " + std::strerror(error));
  }
  if (auto replaced = replace_file(temporary, name); !replaced) {
    std::remove(temporary.c_str());
    return replaced;
  }
  return {};
}

int report_main(const std::vector<std::string>& command_line) {
  FlagSet flags(command_line.empty() ? "udprtt-report" : command_line.front(),
                FlagSet::Options::anywhere);
  flags.describe_arguments(
      "Arguments: the logs of udprtt to read, FILE... (none, or \"-\": standard input); options "
      "may "
      "come before or after them, and every argument after \"--\" is a file");
  const bool& json = flags.toggle("json", "Write the report as one JSON object");
  const bool& losses = flags.toggle("losses", "List every period of lost ids in the text report");
  const std::string& svg =
      flags.text("svg", "", "Also draw the round-trip times over time into this SVG file", "file");
  const bool& follow_log = flags.toggle(
      "follow", "Follow one log as it grows (tail -F), keeping its last run's figures current");
  const auto& metrics_address = flags.value<std::optional<std::string>>(
      "metrics", "",
      std::string("With -follow, serve the figures for Prometheus on http://ADDRESS/metrics "
                  "(PORT alone: 127.0.0.1)") +
          (metrics::available() ? "" : "; Linux builds only, not this one"),
      "address", metrics::parse_option);
  const bool& version = flags.toggle("version", "Print the program's name and version, and exit");
  if (auto status = parse_command_line(flags, command_line)) return *status;
  if (version) {
    console::write(console::Stream::out, std::string("udprtt-report ") + kVersion + "\n");
    return kExitSuccess;
  }

  std::vector<std::string> names(flags.rest().begin(), flags.rest().end());
  if (names.empty()) names.emplace_back("-");
  if (follow_log || metrics_address) {
    if (!follow_log || names.size() > 1 || json || !svg.empty()) {
      console::write(console::Stream::err,
                     "-follow reads one log and -metrics needs it; neither goes with -json or "
                     "-svg\n" +
                         flags.usage());
      return kExitUsage;
    }
    FollowOptions options{names.front(), metrics_address};
    auto followed = follow(options);
    return followed ? kExitSuccess : failure(followed.error().text);
  }

  // Every file is opened before any is read, so that a mistyped name costs no waiting.
  std::vector<File> files;
  for (const std::string& name : names) {
    if (name == "-") {
      files.emplace_back(nullptr);
      continue;
    }
    auto opened = open_file(name, "rb");
    if (!opened) return failure("cannot open " + name + ": " + opened.error().text);
    files.emplace_back(*opened);
  }

  if (!svg.empty()) {
    std::vector<FileId> inputs;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (auto id = file_id(files[i] ? files[i].get() : standard_input())) inputs.push_back(*id);
    }
    if (auto checked = check_chart_name(svg, inputs); !checked) {
      return failure(checked.error().text, kExitUsage);
    }
  }
  if (std::find(names.begin(), names.end(), "-") != names.end() && standard_input_is_terminal()) {
    console::write(console::Stream::err,
                   "udprtt-report: reading the log from standard input, a terminal; end it with "
                   "Ctrl-D (Ctrl-Z and Enter on Windows), or name the log: udprtt-report FILE\n");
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
    std::FILE* const file = from_stdin ? standard_input() : files[i].get();
    auto read = read_lines(file, names[i], sink);
    if (!read) return failure(read.error().text);
    splitter.end_file();
    files[i].reset();
  }
  const Report report = splitter.finish();

  if (!svg.empty()) {
    if (auto written = write_file(svg, svg_chart(report)); !written) {
      return failure(written.error().text);
    }
  }
  console::write(console::Stream::out, json ? json_report(report) : text_report(report, losses));
  return kExitSuccess;
}

}  // namespace
}  // namespace udprtt

int main(int argc, char** argv) {
  try {
    return udprtt::report_main(udprtt::command_line(argc, argv));
  } catch (const std::bad_alloc&) {
    return udprtt::failure("out of memory: the log holds more replies than this machine can keep");
  }
}
