/*
 * Decides whether a chart may be written under a name, by tests that run from the cheapest to the
 * one that reads content. A free name passes at once; then the kind of file, its identity among
 * the logs, and finally its first bytes can each refuse it with a message.
 */
#include "chart_file.h"

#include <algorithm>

#include "escape.h"

namespace udprtt::report {

namespace {

// Whether the file begins as an SVG document does: markup, and an <svg> element early on.
bool is_svg(std::FILE* file) {
  char head[4096];
  std::size_t size = 0;
  // One read may bring less than asked for, so it goes on until the buffer is full, the file ends
  // or a read fails.
  while (size < sizeof head) {
    auto n = read_some(file, head + size, sizeof head - size);
    if (!n || *n == 0) break;
    size += *n;
  }
  std::string_view text(head, size);
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  // For a blank or empty text find_first_not_of() gives npos; min() turns that into the size, as
  // remove_prefix() must not go past the end.
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  return text.starts_with('<') && text.find("<svg") != std::string_view::npos;
}

// What the chart's name leads to, in the words of the message that refuses it.
const char* refused_kind(FileKind kind) {
  switch (kind) {
    case FileKind::link:
      return "a symbolic link";
    case FileKind::folder:
      return "a folder";
    case FileKind::device:
      return "a device";
    case FileKind::pipe:
      return "a pipe";
    case FileKind::socket:
      return "a socket";
    case FileKind::other:
      return "a special file";
    case FileKind::absent:
    case FileKind::regular:
      break;
  }
  // Null means that the kind alone is no reason to refuse.
  return nullptr;
}

}  // namespace

Expected<void> check_chart_name(const std::string& name, const std::vector<FileIdentity>& inputs,
                                std::string_view option) {
  const FileKind kind = kind_of(name);
  if (kind == FileKind::absent) return {};
  if (const char* refused = refused_kind(kind)) {
    return fail(std::string(option) + " " + escape_controls(name) + " is " + refused +
                ", not a regular file; give the chart a name of its own");
  }
  // Compares identities, not names, so another path to the same log is caught. It comes before the
  // content test, which a log that looks like SVG would pass.
  if (const auto id = identity_of(name);
      id && std::find(inputs.begin(), inputs.end(), *id) != inputs.end()) {
    return fail(std::string(option) + " " + escape_controls(name) +
                " names a log being read; give the chart a name of its own");
  }
  auto existing = open_regular_file(name);
  // A file that cannot be opened is refused too, as nothing shows that it is a chart.
  if (!existing || !is_svg(existing->get())) {
    return fail(std::string(option) + " " + escape_controls(name) +
                " would replace a file that is not an SVG chart; give the chart a new name");
  }
  return {};
}

}  // namespace udprtt::report
