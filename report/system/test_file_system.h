/// Memory files: the report's file system in memory, for the tests of the follower and the readers.
/// Names are whole paths
/// ("logs/a.log"); a link's target is a whole name too. Each file keeps its content and identity
/// however it is renamed, and a file still open is read after its name is gone, as on disk.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_system.h"

namespace udprtt::report {

class MemoryFiles final : public FileSystem {
 public:
  enum class Kind { regular, folder, link, pipe };

  /// Appends to the file `name` leads to, made if absent (as `>>` does).
  void write(const std::string& name, std::string_view text);
  /// Gives the file `name` leads to new content in place (`>`: truncated, then written).
  void rewrite(const std::string& name, std::string_view text);
  void rename(const std::string& from, const std::string& to);
  /// Changes the attributes of the file `name` leads to (chmod, touch, a hard link made).
  void touch(const std::string& name);
  void remove(const std::string& name);
  void link(const std::string& name, const std::string& target);
  void make(const std::string& name, Kind kind);  // a folder or a pipe
  /// A file whose size reads 0 while it reads `text` (a kernel's pseudo-file).
  void pseudo(const std::string& name, std::string_view text);
  /// Opening `name` fails so, until refused again with none.
  void refuse(const std::string& name, std::optional<FileFailure> failure);
  /// Reads of the file `name` leads to, open ones too, fail (or work again).
  void fail_reads(const std::string& name, bool failing = true);
  /// What standard input holds; `failing`: its reads fail after that.
  void input(std::string_view text, bool failing = false);
  /// Appends as write() does, without a word to the watches (as through a mapping of the file).
  void write_untold(const std::string& name, std::string_view text);
  /// The watches' next take() says that some changes went untold (the system's queue overflowed).
  void lose();

  /// As open_followed(), a failure in the system's words.
  Expected<std::unique_ptr<File>> open(const std::string& name) override;
  std::expected<std::unique_ptr<File>, FileFailure> open_followed(const std::string& name) override;
  /// As open_followed(), without following a link at the name.
  Expected<std::unique_ptr<File>> open_regular(const std::string& name) override;
  std::unique_ptr<File> standard_input() override;
  bool standard_input_is_terminal() override { return false; }
  std::optional<FileIdentity> identity(const std::string& name) override;
  FileKind kind(const std::string& name) override;
  bool is_folder(const std::string& name) override;
  Expected<std::vector<std::string>> list(const std::string& folder) override;
  /// Tells of every change made through the functions above to the files it watches: written
  /// (write, rewrite, pseudo) or moved (renamed, removed, renamed over).
  std::unique_ptr<Watch> watch() override;
  std::uint64_t raise_open_file_limit() override { return 1024; }
  /// Replaces the content of `name` with a new file's.
  Expected<void> replace(const std::string& name, std::string_view content,
                         const TemporaryNames& temporary) override;

  struct Content {
    std::string data;
    bool pseudo = false, failing = false;
  };

 private:
  struct Node {
    Kind kind = Kind::regular;
    std::uint64_t index = 0;
    std::shared_ptr<Content> content;  // a regular file's
    std::string target;                // a link's
  };
  // The node `name` leads to through links; a failure for none or a loop.
  std::expected<Node*, FileFailure> resolve(const std::string& name);
  Node& made(const std::string& name);
  void tell(std::uint64_t index, bool moved);

  class Watching;
  std::vector<Watching*> watches_;

  std::map<std::string, Node> nodes_;
  std::map<std::string, FileFailure> refused_;
  std::shared_ptr<Content> input_ = std::make_shared<Content>();
  std::uint64_t next_index_ = 1;
};

}  // namespace udprtt::report
