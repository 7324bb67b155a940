/*
 * Keeps a file tree as a map from whole path to node, so that tests can change files under a
 * reader and its watches. A regular node shares its content with the files opened from it, so they
 * see later writes and stay readable once the name is gone. A node's index, drawn from a counter,
 * serves both as file identity and as watch token. Watches gather the tokens of changed files
 * until take() hands them over.
 */
#include "test_file_system.h"

#include <algorithm>
#include <utility>

namespace udprtt::report {

namespace {

class MemoryFile final : public FollowedFile {
 public:
  MemoryFile(std::shared_ptr<MemoryFiles::Content> content, std::uint64_t index)
      : content_(std::move(content)), index_(index) {}

  std::optional<FileIdentity> identity() const override { return FileIdentity{1, index_}; }
  std::optional<std::uint64_t> size() const override {
    return content_->pseudo ? 0 : content_->data.size();
  }
  // Only a successful read moves the position, so a failed one can be tried again from the same
  // place.
  Expected<std::size_t> read(char* buffer, std::size_t size) override {
    auto n = read_at(position_, buffer, size);
    if (n) position_ += *n;
    return n;
  }
  Expected<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t size) override {
    if (content_->failing) return fail("input/output error");
    // Keeps copy() from throwing on an offset past the end. Short reads are normal: of 10 bytes,
    // offset 8 and size 5 give 2.
    if (offset >= content_->data.size()) return 0;
    return content_->data.copy(buffer, size, offset);
  }
  Expected<void> rewind() override {
    position_ = 0;
    return {};
  }

  std::uint64_t index() const { return index_; }

 private:
  std::shared_ptr<MemoryFiles::Content> content_;
  std::uint64_t index_;
  std::uint64_t position_ = 0;
};

}  // namespace

// A file's token is its index.
class MemoryFiles::Watching final : public FileWatch {
 public:
  // The list holds this object's address, so the MemoryFiles must outlive its watches.
  explicit Watching(MemoryFiles& files) : files_(files) { files_.watches_.push_back(this); }
  ~Watching() override { std::erase(files_.watches_, this); }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

  std::optional<Token> add(FollowedFile& file) override {
    // The cast holds only for files that a MemoryFiles opened. Adds are counted: a token added
    // twice is watched until its second removal.
    const auto token = static_cast<Token>(static_cast<MemoryFile&>(file).index());
    ++uses_[token];
    return token;
  }
  void remove(Token token) override {
    if (--uses_.at(token) == 0) uses_.erase(token);
  }
  Changes take() override { return std::exchange(changes_, {}); }

  void tell(std::uint64_t index, bool moved) {
    const auto token = static_cast<Token>(index);
    // Tokens are not merged: two writes before a take() list the token twice.
    if (!uses_.contains(token)) return;
    (moved ? changes_.moved : changes_.written).push_back(token);
  }
  void lose() { changes_.lost = true; }

 private:
  MemoryFiles& files_;
  std::map<Token, int> uses_;
  Changes changes_;
};

void MemoryFiles::tell(std::uint64_t index, bool moved) {
  for (Watching* watch : watches_) watch->tell(index, moved);
}

std::unique_ptr<FileWatch> MemoryFiles::watch() {
  return std::make_unique<Watching>(*this);
}

void MemoryFiles::lose() {
  for (Watching* watch : watches_) watch->lose();
}

void MemoryFiles::write_untold(const std::string& name, std::string_view text) {
  made(name).content->data += text;
}

bool MemoryFiles::is_link(const std::string& name) {
  const auto found = nodes_.find(name);
  return found != nodes_.end() && found->second.kind == Kind::link;
}

std::expected<MemoryFiles::Node*, OpenFailure> MemoryFiles::resolve(const std::string& name) {
  std::string at = name;
  // Eight lookups in all: a file behind seven links is found by the eighth, while eight links in a
  // row count as a loop. The pointer returned stays good until its node is erased, as a map's
  // insertions move nothing.
  for (int links = 0; links < 8; ++links) {
    const auto found = nodes_.find(at);
    if (found == nodes_.end()) {
      return std::unexpected(OpenFailure{OpenRefusal::absent, "no such file or directory"});
    }
    if (found->second.kind != Kind::link) return &found->second;
    at = found->second.target;
  }
  return std::unexpected(OpenFailure{OpenRefusal::link_loop, "too many levels of symbolic links"});
}

MemoryFiles::Node& MemoryFiles::made(const std::string& name) {
  if (auto node = resolve(name)) return **node;
  std::string at = name;
  while (nodes_.contains(at)) at = nodes_[at].target;  // a dangling link makes its target
  Node& node = nodes_[at];
  // The counter only grows, so a file made again under a removed name has a new identity.
  node = {Kind::regular, next_index_++, std::make_shared<Content>(), {}};
  return node;
}

void MemoryFiles::write(const std::string& name, std::string_view text) {
  Node& node = made(name);
  node.content->data += text;
  tell(node.index, false);
}

// The index stays the same and open readers keep their position: one at 10 reads nothing from a
// new text of 4 bytes until it rewinds.
void MemoryFiles::rewrite(const std::string& name, std::string_view text) {
  Node& node = made(name);
  node.content->data = text;
  tell(node.index, false);
}

void MemoryFiles::rename(const std::string& from, const std::string& to) {
  // Both notices need the old map, so they come first. Renaming index 3 over index 2 tells of 2,
  // then 3, and the new name then holds 3. A link is moved itself, not its target.
  if (const auto over = nodes_.find(to); over != nodes_.end()) tell(over->second.index, true);
  tell(nodes_.at(from).index, true);
  nodes_[to] = nodes_.at(from);
  nodes_.erase(from);
}

void MemoryFiles::remove(const std::string& name) {
  if (const auto gone = nodes_.find(name); gone != nodes_.end()) tell(gone->second.index, true);
  nodes_.erase(name);
}

void MemoryFiles::link(const std::string& name, const std::string& target) {
  nodes_[name] = {Kind::link, next_index_++, nullptr, target};
}

void MemoryFiles::make(const std::string& name, Kind kind) {
  // Folders and pipes have no content, so the functions that write must not be given their names.
  nodes_[name] = {kind, next_index_++, nullptr, {}};
}

void MemoryFiles::pseudo(const std::string& name, std::string_view text) {
  Node& node = made(name);
  node.content->data = text;
  node.content->pseudo = true;
  tell(node.index, false);
}

void MemoryFiles::refuse(const std::string& name, std::optional<OpenFailure> failure) {
  if (failure) {
    refused_[name] = *failure;
  } else {
    refused_.erase(name);
  }
}

void MemoryFiles::fail_reads(const std::string& name, bool failing) {
  made(name).content->failing = failing;
}

void MemoryFiles::input(std::string_view text, bool failing) {
  input_->data = text;
  input_->failing = failing;
}

std::expected<std::unique_ptr<FollowedFile>, OpenFailure> MemoryFiles::open(
    const std::string& name) {
  // Looked up by the name as given, before links are followed: refusing a target does not refuse a
  // link to it.
  if (const auto refused = refused_.find(name); refused != refused_.end()) {
    return std::unexpected(refused->second);
  }
  auto node = resolve(name);
  if (!node) return std::unexpected(node.error());
  if ((*node)->kind != Kind::regular) {
    return std::unexpected(OpenFailure{OpenRefusal::not_a_file, "not a regular file"});
  }
  return std::make_unique<MemoryFile>((*node)->content, (*node)->index);
}

std::unique_ptr<FollowedFile> MemoryFiles::standard_input() {
  // Index 0 is no node's, since the counter starts at 1.
  return std::make_unique<MemoryFile>(input_, 0);
}

std::optional<FileIdentity> MemoryFiles::identity(const std::string& name) {
  auto node = resolve(name);
  if (!node) return std::nullopt;
  return FileIdentity{1, (*node)->index};
}

bool MemoryFiles::is_folder(const std::string& name) {
  auto node = resolve(name);
  return node && (*node)->kind == Kind::folder;
}

Expected<std::vector<std::string>> MemoryFiles::list(const std::string& folder) {
  if (!is_folder(folder)) return fail("no such file or directory");
  const std::string prefix = folder + "/";
  std::vector<std::string> names;
  for (const auto& [name, node] : nodes_) {
    // Direct children only: for "logs", "logs/a.log" gives "a.log", while "logs/old/b.log" has a
    // further slash and is passed over.
    if (name.starts_with(prefix) && name.find('/', prefix.size()) == std::string::npos) {
      names.push_back(name.substr(prefix.size()));
    }
  }
  return names;
}

}  // namespace udprtt::report
