// udprtt-report: reads the output of udprtt runs and tells what happened: loss, duplicates,
// reordering, round-trip times and how each run ended.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chart_file.h"
#include "command_line.h"
#include "console.h"
#include "file_system.h"
#include "flags.h"
#include "follow.h"
#include "format.h"
#include "input.h"
#include "log_name.h"
#include "metrics.h"
#include "output.h"
#include "overview.h"
#include "runs.h"
#include "service.h"
#include "version.h"
#include "window.h"

namespace udprtt {
namespace {

using namespace udprtt::report;

using Files = std::vector<std::unique_ptr<File>>;

/// The shortest reply line the client writes takes 47 bytes: a file's size over it bounds the
/// replies it holds.
constexpr std::uint64_t kShortestReplyLine = 47;

int failure(const std::string& text, int status = kExitError) {
  console::write(console::Stream::err, "udprtt-report: " + text + "\n");
  return status;
}

/// What the command line asks for.
struct Request {
  std::vector<std::string> names;  // logs and folders of logs; "-": standard input
  Window window;
  bool follow = false;
  std::optional<ListenAddress> metrics_address;  // with follow
  bool json = false;
  bool losses = false;
  bool days = false;
  std::string svg;       // the chart's file; empty: none
  std::string overview;  // the overview's file; empty: none
};

/// The request, or the exit status to end with at once (-help, -version, a usage error told).
std::expected<Request, int> read_command_line(const std::vector<std::string>& command_line) {
  FlagSet flags(command_line.empty() ? "udprtt-report" : command_line.front(),
                FlagSet::Options::anywhere);
  flags.describe_arguments(
      "Arguments: the logs of udprtt to read, FILE... (none, or \"-\": standard input); "
      "folders too (every *.log in them and its rotations, with -follow the *.log only; "
      "-overview draws a lane for each folder, the logs of one host); options may come before or "
      "after them, and every argument after \"--\" is a file");
  const bool& json = flags.toggle(
      "json",
      "Write the report as one JSON object; with -follow, one JSON line per log and interval");
  const bool& losses = flags.toggle("losses", "List every period of lost ids in the text report");
  const std::string& svg =
      flags.text("svg", "", "Also draw the round-trip times over time into this SVG file", "file");
  const std::string& overview = flags.text(
      "overview", "",
      "Also draw one page of every target's row over one time axis into this SVG file; each log "
      "is read on its own, and the runs of one target join one row",
      "file");
  const bool& follow_log = flags.toggle(
      "follow",
      "Follow the logs as they grow (tail -F), a summary line for each every 10 s; a folder "
      "stands for its *.log files, those made later too");
  const auto& metrics_address = flags.value<std::optional<ListenAddress>>(
      "metrics", "",
      std::string("With -follow, serve every log's figures for Prometheus on "
                  "http://ADDRESS/metrics (PORT alone: 127.0.0.1)") +
          (metrics::available() ? "" : "; Linux builds only, not this one"),
      "address", metrics::parse_option);
  const auto read_bound = [](std::string_view text) -> Expected<std::optional<TimeBound>> {
    return parse_time_bound(text);
  };
  const auto& since = flags.value<std::optional<TimeBound>>(
      "since", "",
      "Report only the lines from this time on: 2026-12-01 (midnight on the clock of the log's "
      "lines) or 2026-12-01T00:00:00+01:00",
      "time", read_bound);
  const auto& until = flags.value<std::optional<TimeBound>>(
      "until", "", "Report only the lines before this time (the same forms as -since)", "time",
      read_bound);
  const bool& days =
      flags.toggle("days", "After each run, a line a day: replies, loss, outages, RTT, jitter");
  const bool& version = flags.toggle("version", "Print the program's name and version, and exit");
  if (auto status = parse_command_line(flags, command_line)) return std::unexpected(*status);
  const auto usage_error = [&](const std::string& text) {
    console::write(console::Stream::err, text + "\n" + flags.usage());
    return std::unexpected(kExitUsage);
  };
  const Window window{since, until};
  if (auto checked = check_window(window); !checked) return usage_error(checked.error().text);
  if (follow_log && (window.bounded() || days)) {
    return usage_error("-since, -until and -days are for the whole-log report, not -follow");
  }
  if (version) {
    console::write(console::Stream::out, std::string("udprtt-report ") + kVersion + "\n");
    return std::unexpected(kExitSuccess);
  }

  std::vector<std::string> names(flags.rest().begin(), flags.rest().end());
  if (names.empty()) names.emplace_back("-");
  if (follow_log || metrics_address) {
    const bool stdin_among_others =
        names.size() > 1 && std::find(names.begin(), names.end(), "-") != names.end();
    if (!follow_log || stdin_among_others || !svg.empty() || !overview.empty()) {
      return usage_error(
          "-metrics needs -follow; -follow goes without -svg and -overview, and follows "
          "standard input (\"-\") alone");
    }
  }
  return Request{.names = std::move(names),
                 .window = window,
                 .follow = follow_log,
                 .metrics_address = metrics_address,
                 .json = json,
                 .losses = losses,
                 .days = days,
                 .svg = svg,
                 .overview = overview};
}

/// The logs to read, every folder among the names replaced by its logs, and beside each the
/// vantage it was gathered from.
struct Logs {
  std::vector<std::string> names;     // "-": standard input
  std::vector<std::string> vantages;  // a folder's own name; empty for a log named alone
};

/// The vantage is the folder's own name: "logs/hostA/" is hostA.
std::string vantage_of(const std::string& folder) {
  const std::size_t end = folder.find_last_not_of(kPathSeparators);
  if (end == std::string::npos) return folder;
  const std::size_t slash = folder.find_last_of(kPathSeparators, end);
  return slash == std::string::npos ? folder.substr(0, end + 1)
                                    : folder.substr(slash + 1, end - slash);
}

/// A folder stands for its logs, *.log and their rotations (read in time order later), in
/// order of name, gathered from one vantage (a host whose logs were copied there): the overview
/// draws a lane for each. A folder named twice, spelt either way, is read once.
Expected<Logs> gather_logs(FileSystem& file_system, std::vector<std::string> names) {
  std::vector<std::string> vantages(names.size());
  std::vector<FileIdentity> folders;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "-" || !file_system.is_folder(names[i])) continue;
    const std::string folder = names[i];
    names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
    vantages.erase(vantages.begin() + static_cast<std::ptrdiff_t>(i));
    const auto id = file_system.identity(folder);
    if (id && std::find(folders.begin(), folders.end(), *id) != folders.end()) {
      --i;
      continue;
    }
    if (id) folders.push_back(*id);
    auto listed = file_system.list(folder);
    if (!listed) return fail("cannot list " + printable(folder) + ": " + listed.error().text);
    const std::vector<std::string> paths = logs_in_folder(folder, *listed, is_log_file);
    if (paths.empty())
      return fail("no *.log file (nor a rotation of one) in the folder " + printable(folder));
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(i), paths.begin(), paths.end());
    vantages.insert(vantages.begin() + static_cast<std::ptrdiff_t>(i), paths.size(),
                    vantage_of(folder));
    i += paths.size() - 1;
  }
  return Logs{std::move(names), std::move(vantages)};
}

/// Every file is opened before any is read, so that a mistyped name costs no waiting.
Expected<Files> open_logs(FileSystem& file_system, const std::vector<std::string>& names) {
  Files files;
  for (const std::string& name : names) {
    if (name == "-") {
      files.push_back(file_system.standard_input());
      continue;
    }
    auto opened = file_system.open(name);
    if (!opened) return fail("cannot open " + printable(name) + ": " + opened.error().text);
    files.push_back(std::move(*opened));
  }
  return files;
}

/// The charts go to files of their own: neither replaces a log being read, nor the other.
Expected<void> check_chart_names(FileSystem& file_system, const Request& request,
                                 const Files& files) {
  if (request.svg.empty() && request.overview.empty()) return {};
  std::vector<FileIdentity> inputs;
  for (const auto& file : files) {
    if (auto id = file->identity()) inputs.push_back(*id);
  }
  for (const auto& [option, name] :
       {std::pair{"-svg", request.svg}, std::pair{"-overview", request.overview}}) {
    if (name.empty()) continue;
    if (auto checked = check_chart_name(file_system, name, inputs, option); !checked) {
      return checked;
    }
  }
  if (request.svg == request.overview) {
    return fail("-svg and -overview name the same file " + printable(request.svg) +
                "; give each its own");
  }
  return {};
}

/// A person who typed no log name may not know that the report waits for one on the terminal.
void tell_of_typed_input(FileSystem& file_system, const std::vector<std::string>& names) {
  if (std::find(names.begin(), names.end(), "-") != names.end() &&
      file_system.standard_input_is_terminal()) {
    console::write(console::Stream::err,
                   "udprtt-report: reading the log from standard input, a terminal; end it with "
                   "Ctrl-D (Ctrl-Z and Enter on Windows), or name the log: udprtt-report FILE\n");
  }
}

/// The files in time order, by their first timed lines: the rotations of a log read oldest
/// first, whatever order the shell gave them in.
Expected<std::vector<std::size_t>> time_order(const std::vector<std::string>& names,
                                              const Files& files) {
  std::vector<LogToOrder> logs;
  for (std::size_t i = 0; i < names.size(); ++i) {
    LogToOrder log{log_name(names[i]), std::nullopt};
    if (names[i] != "-") {
      auto first = first_time_in(*files[i]);
      if (!first)
        return fail("cannot read " + printable(names[i]) + " again: " + first.error().text);
      log.first_time = *first;
    }
    logs.push_back(std::move(log));
  }
  return reading_order(logs);
}

/// Each file's lines, in that order, into the runs and the overview's rows (when it is drawn),
/// each file closed once read.
Expected<void> read_logs(const Logs& logs, Files& files, std::span<const std::size_t> order,
                         RunSplitter& splitter, std::optional<OverviewBuilder>& rows) {
  std::uint64_t lines = 0;  // of the file being read
  const LineSink sink = [&](std::string_view line, bool too_long) {
    ++lines;
    splitter.add(line, too_long);
    if (rows) rows->add(line, too_long);
  };
  for (const std::size_t i : order) {
    const bool from_stdin = logs.names[i] == "-";
    const std::string shown = from_stdin ? "(standard input)" : logs.names[i];
    const std::optional<LogName> log =
        from_stdin ? std::nullopt : std::optional(log_name(logs.names[i]));
    splitter.begin_file(shown, log);
    if (rows) {
      rows->begin_file(shown, log, text_size_of(*files[i]) / kShortestReplyLine, logs.vantages[i]);
    }
    lines = 0;
    if (auto read = read_lines(*files[i], logs.names[i], sink); !read) return read;
    // A file with lines but none of the client's is another program's, or unreadable to us.
    if (splitter.end_file() == 0 && lines > 0) {
      return fail(printable(shown) + " holds no line of udprtt in " +
                  plural(lines, "line", "lines") + ": not a log of the client");
    }
    if (rows) rows->end_file();
    files[i].reset();
  }
  return {};
}

/// The chart and the overview, where they were asked for.
Expected<void> draw_charts(FileSystem& file_system, const Request& request, const Report& report,
                           std::optional<OverviewBuilder>& rows) {
  if (!request.svg.empty()) {
    if (auto written = file_system.replace(request.svg, svg_chart(report)); !written) {
      return written;
    }
  }
  if (rows) return file_system.replace(request.overview, overview_page(rows->finish()).svg);
  return {};
}

int report_main(const std::vector<std::string>& command_line) {
  auto request = read_command_line(command_line);
  if (!request) return request.error();
  if (request->follow) {
    auto followed = follow({request->names, request->metrics_address,
                            request->json ? FollowLines::json : FollowLines::summary});
    return followed ? kExitSuccess : failure(followed.error().text);
  }

  FileSystem& file_system = system_files();
  auto logs = gather_logs(file_system, request->names);
  if (!logs) return failure(logs.error().text);
  auto files = open_logs(file_system, logs->names);
  if (!files) return failure(files.error().text);
  if (auto checked = check_chart_names(file_system, *request, *files); !checked) {
    return failure(checked.error().text, kExitUsage);
  }
  tell_of_typed_input(file_system, logs->names);
  auto order = time_order(logs->names, *files);
  if (!order) return failure(order.error().text);

  RunSplitter splitter(request->window, request->days);
  std::uint64_t bytes = 0;
  for (const auto& file : *files) bytes += text_size_of(*file);
  splitter.expect_replies(bytes / kShortestReplyLine);
  // The overview takes the same lines, through a splitter of its own.
  std::optional<OverviewBuilder> rows;
  if (!request->overview.empty()) rows.emplace(request->window);
  if (auto read = read_logs(*logs, *files, *order, splitter, rows); !read) {
    return failure(read.error().text);
  }
  const Report report = splitter.finish();

  if (auto drawn = draw_charts(file_system, *request, report, rows); !drawn) {
    return failure(drawn.error().text);
  }
  console::write(console::Stream::out,
                 request->json ? json_report(report) : text_report(report, request->losses));
  return kExitSuccess;
}

}  // namespace
}  // namespace udprtt

namespace udprtt {
namespace {

int report_or_out_of_memory(const std::vector<std::string>& command_line) {
  try {
    return report_main(command_line);
  } catch (const std::bad_alloc&) {
    return failure("out of memory: the log holds more replies than this machine can keep");
  }
}

}  // namespace
}  // namespace udprtt

int main(int argc, char** argv) {
  return udprtt::service::run(udprtt::command_line(argc, argv), udprtt::report_or_out_of_memory,
                              udprtt::service::Output::program_log);
}
