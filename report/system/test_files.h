/// Test files: a folder of its own for each test, and the special files (pipes, sockets,
/// devices) that the tests of file.h and chart_file.h put in it, where the system has them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace udprtt::report::test {

/// A new empty folder, removed with all it holds at the end.
class Folder {
 public:
  Folder();
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  /// The name of `last` in the folder, as the report would be given it.
  std::string operator/(std::string_view last) const;
  /// The names in the folder.
  std::vector<std::string> list() const;

 private:
  std::filesystem::path path_;
};

void write(const std::string& name, std::string_view content);
std::string read(const std::string& name);

/// A symbolic link at `name` to `target`; false where the system (or this user) makes none.
bool make_link(const std::string& name, const std::string& target);
/// A named pipe (FIFO) at `name`; false where the system has none.
bool make_pipe(const std::string& name);
/// A listening local socket bound at `name`, kept until the process ends; false where none.
bool make_socket(const std::string& name);
/// A name that leads to a character device that takes anything written to it.
std::string device_name();
/// `text` as gzip writes it, as one member.
std::string gzipped(std::string_view text);

/// The permissions a new file gets here (0666 less the umask); none where there are no such.
std::optional<unsigned> new_file_permissions();

}  // namespace udprtt::report::test
