/// Files: what the report asks of the system about the files it reads and the chart it writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "error.h"

namespace udprtt::report {

/// What tells one file from another, whatever names lead to it.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

/// The file behind an open stream, when it is one (not a terminal or a pipe).
std::optional<FileId> file_id(std::FILE* file);

/// The file of that name, when there is one.
std::optional<FileId> file_id(const std::string& name);

/// Whether standard input is an interactive terminal.
bool standard_input_is_terminal();

/// Puts the file `temporary` in the place of `name` in one step, replacing what was there.
Expected<void> replace_file(const std::string& temporary, const std::string& name);

}  // namespace udprtt::report
