#include "gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace udprtt::report {

bool is_gzip(std::string_view head) {
  return head.size() >= 3 && head[0] == '\x1f' && head[1] == '\x8b' && head[2] == '\x08';
}

struct GzipInflater::Impl {
  z_stream stream{};
  bool ready = false;
  bool inside_member = false;  // a member has begun and not ended
  bool ended_one = false;      // a member has ended: what follows may be zero padding
  bool padding = false;        // the zeros that fill a tape block or a disk image after the end
  std::vector<unsigned char> out = std::vector<unsigned char>(kInflatedPiece);

  ~Impl() {
    if (ready) inflateEnd(&stream);
  }
};

GzipInflater::GzipInflater() : impl_(std::make_unique<Impl>()) {}
GzipInflater::~GzipInflater() = default;

Expected<void> GzipInflater::feed(std::string_view compressed, const Sink& sink) {
  Impl& z = *impl_;
  if (!z.ready) {
    // 16 + 15: a gzip wrapper around a window of up to 32 KiB.
    if (inflateInit2(&z.stream, 16 + MAX_WBITS) != Z_OK) return fail("cannot start inflating");
    z.ready = true;
  }
  while (!compressed.empty()) {
    if (!z.inside_member && z.ended_one && (z.padding || compressed.front() == '\0')) {
      // As gzip -t: zeros after the last member are padding, not the start of another member,
      // and only zeros may follow them.
      const std::size_t zeros = compressed.find_first_not_of('\0');
      if (zeros != std::string_view::npos) {
        return fail("corrupt compressed data (something other than zeros after the padding)");
      }
      z.padding = true;
      return {};
    }
    if (!z.inside_member && inflateReset(&z.stream) != Z_OK) return fail("cannot start inflating");
    z.inside_member = true;
    // zlib counts in unsigned int: a larger piece goes in parts.
    const auto given = static_cast<uInt>(std::min<std::size_t>(compressed.size(), UINT_MAX));
    z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.stream.avail_in = given;
    int status = Z_OK;
    do {
      z.stream.next_out = z.out.data();
      z.stream.avail_out = static_cast<uInt>(z.out.size());
      status = inflate(&z.stream, Z_NO_FLUSH);
      if (status == Z_NEED_DICT) status = Z_DATA_ERROR;
      if (status == Z_DATA_ERROR || status == Z_MEM_ERROR || status == Z_STREAM_ERROR) {
        const std::string why = z.stream.msg != nullptr ? z.stream.msg : "no reason given";
        return fail("corrupt compressed data (" + why + ")");
      }
      const std::size_t inflated = z.out.size() - z.stream.avail_out;
      if (inflated > 0 &&
          !sink(std::string_view(reinterpret_cast<const char*>(z.out.data()), inflated))) {
        return {};
      }
      // Z_BUF_ERROR: nothing more can be done with what was given; the next piece goes on.
    } while (status == Z_OK && (z.stream.avail_in > 0 || z.stream.avail_out == 0));
    if (status == Z_STREAM_END) {
      z.inside_member = false;
      z.ended_one = true;
    }
    compressed.remove_prefix(given - z.stream.avail_in);
  }
  return {};
}

Expected<void> GzipInflater::finish() const {
  if (impl_->inside_member) {
    return fail("the compressed data ends early: the file is cut short");
  }
  return {};
}

}  // namespace udprtt::report
