// A page's gzip: written by zlib's deflate as the exposition hands its text on, read by its
// inflate for scrapers that take the text as it is.
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "metrics_http.h"

namespace udprtt::metrics::http {

namespace {

// Blocks of compressed page: few enough that a page of tens of MiB is some hundreds of them.
constexpr std::size_t kGzipBlock = 256 * 1024;
// zlib's window bits with 16 added: the gzip wrapper (header and CRC) rather than zlib's.
constexpr int kGzipBits = 15 + 16;
// How much text is gathered before deflate is called.
constexpr std::size_t kPending = 64 * 1024;

}  // namespace

struct PageWriter::State {
  z_stream stream{};
  // The text not yet handed to deflate: the exposition writes a page in pieces of a few bytes,
  // and deflate is called for some tens of KiB at a time.
  std::string pending;
  // What one call of deflate gives, before it is appended to the page's blocks.
  std::unique_ptr<unsigned char[]> out = std::make_unique<unsigned char[]>(kGzipBlock);
};

PageWriter::PageWriter() : state_(std::make_unique<State>()), page_(std::make_shared<PageData>()) {
  // The fastest level: the pages are many lines alike, which it takes to a tenth, and a page of
  // 10,000 logs is written every scrape.
  if (deflateInit2(&state_->stream, 1, Z_DEFLATED, kGzipBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  state_->pending.reserve(kPending);
}

PageWriter::~PageWriter() {
  deflateEnd(&state_->stream);
}

void PageWriter::write(std::string_view text) {
  page_->length += text.size();
  state_->pending.append(text);
  if (state_->pending.size() >= kPending) deflate_into(Z_NO_FLUSH);
}

Page PageWriter::finish() {
  deflate_into(Z_FINISH);
  for (const std::string& block : page_->gzip) page_->gzip_length += block.size();
  return std::exchange(page_, nullptr);
}

void PageWriter::deflate_into(int flush) {
  z_stream& stream = state_->stream;
  std::string& pending = state_->pending;
  stream.next_in = reinterpret_cast<Bytef*>(pending.data());
  stream.avail_in = static_cast<uInt>(pending.size());
  for (;;) {
    stream.next_out = state_->out.get();
    stream.avail_out = static_cast<uInt>(kGzipBlock);
    const int result = deflate(&stream, flush);
    append_gzip(kGzipBlock - stream.avail_out);
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && result != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
    if (flush == Z_NO_FLUSH && stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  pending.clear();
}

void PageWriter::append_gzip(std::size_t length) {
  std::vector<std::string>& blocks = page_->gzip;
  const char* bytes = reinterpret_cast<const char*>(state_->out.get());
  while (length != 0) {
    if (blocks.empty() || blocks.back().size() == kGzipBlock) {
      blocks.emplace_back().reserve(kGzipBlock);
    }
    std::string& block = blocks.back();
    const std::size_t taken = std::min(length, kGzipBlock - block.size());
    block.append(bytes, taken);
    bytes += taken;
    length -= taken;
  }
}

Page page_of(std::string_view text) {
  PageWriter writer;
  writer.write(text);
  return writer.finish();
}

struct PageReader::State {
  z_stream stream{};
  std::string window;
  std::size_t from = 0;  // what of the window is sent
  bool done = false;
};

PageReader::PageReader(Page page, bool gzip) : page_(std::move(page)) {
  if (gzip || !page_) return;
  inflating_ = std::make_unique<State>();
  if (inflateInit2(&inflating_->stream, kGzipBits) != Z_OK) throw std::bad_alloc();
}

PageReader::~PageReader() {
  if (inflating_) inflateEnd(&inflating_->stream);
}

PageReader::PageReader(PageReader&& other) noexcept = default;

PageReader& PageReader::operator=(PageReader&& other) noexcept {
  if (this != &other) {
    if (inflating_) inflateEnd(&inflating_->stream);
    page_ = std::move(other.page_);
    block_ = other.block_;
    offset_ = other.offset_;
    inflating_ = std::move(other.inflating_);
  }
  return *this;
}

std::string_view PageReader::next() {
  if (!page_) return {};
  const std::vector<std::string>& blocks = page_->gzip;
  if (!inflating_) {
    while (block_ < blocks.size() && offset_ == blocks[block_].size()) {
      ++block_;
      offset_ = 0;
    }
    if (block_ == blocks.size()) return {};
    return std::string_view(blocks[block_]).substr(offset_);
  }
  State& state = *inflating_;
  if (state.from < state.window.size()) return std::string_view(state.window).substr(state.from);
  // The window is sent: the next one is inflated into the same memory.
  state.window.resize(kWindow);
  state.from = 0;
  z_stream& stream = state.stream;
  stream.next_out = reinterpret_cast<Bytef*>(state.window.data());
  stream.avail_out = static_cast<uInt>(kWindow);
  while (!state.done && stream.avail_out != 0 && block_ < blocks.size()) {
    const std::string& block = blocks[block_];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data() + offset_));
    stream.avail_in = static_cast<uInt>(block.size() - offset_);
    const int result = inflate(&stream, Z_NO_FLUSH);
    offset_ = block.size() - stream.avail_in;
    if (offset_ == block.size()) {
      ++block_;
      offset_ = 0;
    }
    if (result == Z_STREAM_END) state.done = true;
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) state.done = true;
  }
  state.window.resize(kWindow - stream.avail_out);
  return state.window;
}

void PageReader::sent(std::size_t count) {
  if (inflating_) {
    inflating_->from += count;
  } else {
    offset_ += count;
  }
}

}  // namespace udprtt::metrics::http
