/// Memory files: the follower's file system in memory, for its tests. Names are whole paths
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
  void remove(const std::string& name);
  void link(const std::string& name, const std::string& target);
  void make(const std::string& name, Kind kind);  // a folder or a pipe
  /// A file whose size reads 0 while it reads `text` (a kernel's pseudo-file).
  void pseudo(const std::string& name, std::string_view text);
  /// Opening `name` fails so, until refused again with none.
  void refuse(const std::string& name, std::optional<OpenFailure> failure);
  /// Reads of the file `name` leads to, open ones too, fail (or work again).
  void fail_reads(const std::string& name, bool failing = true);
  /// What standard input holds; `failing`: its reads fail after that.
  void input(std::string_view text, bool failing = false);
  /// Appends as write() does, without a word to the watches (as through a mapping of the file).
  void write_untold(const std::string& name, std::string_view text);
  /// The watches' next take() says that some changes went untold (the system's queue overflowed).
  void lose();

  std::expected<std::unique_ptr<FollowedFile>, OpenFailure> open(const std::string& name) override;
  std::unique_ptr<FollowedFile> standard_input() override;
  std::optional<FileIdentity> identity(const std::string& name) override;
  bool is_folder(const std::string& name) override;
  bool is_link(const std::string& name) override;
  Expected<std::vector<std::string>> list(const std::string& folder) override;
  /// Tells of every change made through the functions above to the files it watches: written
  /// (write, rewrite, pseudo) or moved (renamed, removed, renamed over).
  std::unique_ptr<FileWatch> watch() override;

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
  std::expected<Node*, OpenFailure> resolve(const std::string& name);
  Node& made(const std::string& name);
  void tell(std::uint64_t index, bool moved);

  class Watching;
  std::vector<Watching*> watches_;

  std::map<std::string, Node> nodes_;
  std::map<std::string, OpenFailure> refused_;
  std::shared_ptr<Content> input_ = std::make_shared<Content>();
  std::uint64_t next_index_ = 1;
};

}  // namespace udprtt::report
