#include "follow.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "console.h"
#include "file.h"
#include "input.h"
#include "live.h"
#include "metrics.h"

namespace udprtt::report {

namespace {

using namespace std::chrono_literals;

// How often the end of a file is looked at again: a log grows by a line a second.
constexpr auto kPollEvery = 200ms;

// The log's figures under their lock, shared by the reader, the metrics endpoint's threads and
// the summary.
struct LockedLiveLog {
  std::mutex mutex;
  LiveLog log;
};

// The first bytes of the file being read, kept to tell when it has been written anew in place
// (`cat new > log` within one look: the same file, no shorter, other content).
class LogStart {
 public:
  static constexpr std::size_t kKept = 256;

  // Keeps what is still missing of the first bytes; `offset` is where `bytes` begin in the file.
  void read(std::uint64_t offset, std::string_view bytes) {
    if (offset >= kKept || offset != kept_.size()) return;
    kept_.append(bytes.substr(0, kKept - kept_.size()));
  }

  // Whether the file still begins with the bytes kept. Only those are compared: a log still
  // being written its first line has fewer.
  Expected<bool> same(std::FILE* file) const {
    char now[kKept];
    std::size_t size = 0;
    while (size < kept_.size()) {
      auto n = read_at(file, size, now + size, kept_.size() - size);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return false;
      size += *n;
    }
    return std::string_view(now, size) == kept_;
  }

  void clear() { kept_.clear(); }

 private:
  std::string kept_;
};

// Bytes of one file to lines, into the log, under the log's lock; a new file starts afresh.
class Decoder {
 public:
  explicit Decoder(LockedLiveLog& shared)
      : shared_(shared),
        sink_([this](std::string_view line, bool too_long) { shared_.log.add(line, too_long); }),
        decoder_(sink_) {}

  void feed(std::string_view bytes) {
    std::lock_guard lock(shared_.mutex);
    decoder_.feed(bytes);
  }

  // The file has ended for good (replaced, cut short, or standard input closed): its last
  // line counts even without a line end.
  void finish() {
    std::lock_guard lock(shared_.mutex);
    decoder_.finish();
    shared_.log.settle();
  }

  // Nothing more is there for now. The client writes a decoding error, its datagram included,
  // at once, so one read so far is whole.
  void settle() {
    std::lock_guard lock(shared_.mutex);
    shared_.log.settle();
  }

 private:
  LockedLiveLog& shared_;
  LineSink sink_;
  LogDecoder decoder_;
};

Expected<OpenedFile> open_log(const std::string& name) {
  auto opened = open_file(name);
  if (!opened) return fail("cannot open " + name + ": " + opened.error().text);
  return opened;
}

// Reads everything there is now from `offset` on; gives how many bytes.
Expected<std::uint64_t> drain(std::FILE* file, const std::string& name, std::uint64_t offset,
                              std::vector<char>& block, LogStart& start, Decoder& decoder) {
  std::uint64_t total = 0;
  for (;;) {
    auto n = read_some(file, block.data(), block.size());
    if (!n) return fail("reading " + name + ": " + n.error().text);
    if (*n == 0) return total;
    start.read(offset + total, {block.data(), *n});
    decoder.feed({block.data(), *n});
    total += *n;
  }
}

Expected<void> follow_file(const std::string& name, Decoder& decoder) {
  auto opened = open_log(name);
  if (!opened) return std::unexpected(opened.error());
  OpenedFile file = std::move(*opened);
  std::vector<char> block(64 * 1024);
  std::uint64_t offset = 0;  // bytes of the open file read so far
  LogStart start;
  for (;;) {
    auto read = drain(file.get(), name, offset, block, start, decoder);
    if (!read) return std::unexpected(read.error());
    offset += *read;
    if (*read > 0) continue;
    decoder.settle();
    std::this_thread::sleep_for(kPollEvery);

    const auto now_named = identity_of(name);
    const auto open_one = identity_of(file.get());
    if (now_named && open_one && *now_named != *open_one) {
      // Rotated: what was written to the old file before it was let go comes first.
      if (auto rest = drain(file.get(), name, offset, block, start, decoder); !rest) {
        return std::unexpected(rest.error());
      }
      auto next = open_log(name);
      if (!next) continue;  // gone again already: the next look finds its successor
      decoder.finish();
      file = std::move(*next);
      offset = 0;
      start.clear();
      continue;
    }
    // Cut short, or written anew in place: the content starts again.
    const auto size = size_of(file.get());
    bool anew = size && *size < offset;
    if (size && !anew) {
      auto same = start.same(file.get());
      if (!same) return fail("reading " + name + ": " + same.error().text);
      anew = !*same;
    }
    if (anew) {
      decoder.finish();
      if (auto rewound = rewind_file(file.get()); !rewound) {
        return fail("reading " + name + ": " + rewound.error().text);
      }
      offset = 0;
      start.clear();
    }
  }
}

Expected<void> follow_stdin(Decoder& decoder) {
  std::vector<char> block(64 * 1024);
  std::FILE* in = standard_input();
  for (;;) {
    auto n = read_some(in, block.data(), block.size());
    if (!n) return fail("reading standard input: " + n.error().text);
    if (*n == 0) break;
    decoder.feed({block.data(), *n});
    // A short read took all there was: a pipe gives whole writes of the client's size.
    if (*n < block.size()) decoder.settle();
  }
  decoder.finish();
  return {};
}

void write_summary(LockedLiveLog& shared) {
  std::string line;
  {
    std::lock_guard lock(shared.mutex);
    line = shared.log.summary();
  }
  console::write(console::Stream::out, line);
}

}  // namespace

Expected<void> follow(const FollowOptions& options) {
  LockedLiveLog shared;
  std::unique_ptr<metrics::Exporter> endpoint;
  if (options.metrics_address) {
    auto opened = metrics::Exporter::open(*options.metrics_address, [&shared] {
      std::lock_guard lock(shared.mutex);
      return shared.log.families();
    });
    if (!opened) return std::unexpected(opened.error());
    endpoint = std::move(*opened);
    console::write(console::Stream::err,
                   "udprtt-report: serving metrics on " + endpoint->url() + "\n");
  }

  // Without metrics, a summary line now and then tells how the run goes.
  std::jthread summaries;
  if (!endpoint) {
    summaries = std::jthread([&shared, every = options.summary_every](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      while (!wake.wait_for(lock, stop, every, [] { return false; }) && !stop.stop_requested()) {
        write_summary(shared);
      }
    });
  }

  Decoder decoder(shared);
  if (options.name != "-") return follow_file(options.name, decoder);
  if (auto read = follow_stdin(decoder); !read) return read;
  if (!endpoint) {
    summaries = {};
    write_summary(shared);
    return {};
  }
  // The figures stay there to be scraped until the process is ended.
  for (;;) std::this_thread::sleep_for(1h);
}

}  // namespace udprtt::report
