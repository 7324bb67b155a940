/*
 * Gives tests a folder of their own under the system's temporary directory, deleted with its
 * contents when the object goes, and helpers that write, read, link and compress whole files.
 */
#include "test_files.h"

#include <zlib.h>

#include <fstream>
#include <random>
#include <sstream>

namespace udprtt::report::test {

Folder::Folder() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          ("udprtt-report-test-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directory(path_);
}

Folder::~Folder() {
  // With an error code, remove_all() reports a failed deletion there instead of throwing out of
  // the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string Folder::operator/(std::string_view last) const {
  return (path_ / last).string();
}

std::vector<std::string> Folder::list() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

void write(const std::string& name, std::string_view content) {
  std::ofstream(name, std::ios::binary) << content;
}

std::string read(const std::string& name) {
  std::ostringstream content;
  // A missing file and an empty one both give an empty string.
  content << std::ifstream(name, std::ios::binary).rdbuf();
  return content.str();
}

bool make_link(const std::string& name, const std::string& target) {
  std::error_code error;
  std::filesystem::create_symlink(target, name, error);
  return !error;
}

std::string gzipped(std::string_view text) {
  z_stream stream{};
  // 16 + 15: a gzip wrapper, as gzip(1) writes.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  // The bound covers the worst case for this stream's settings, so one deflate() call with
  // Z_FINISH takes all the input. It is asked after deflateInit2() because it depends on them, and
  // total_out then cuts the unused tail.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace udprtt::report::test
