#include "follow.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "console.h"
#include "file_system.h"
#include "follow_logs.h"
#include "metrics.h"

namespace udprtt::report {

namespace {

using namespace std::chrono_literals;

// How often the end of each log is looked at again: a log grows by a line a second.
constexpr auto kPollEvery = 200ms;
// Folders are listed again, and logs that could not be opened tried again, this often.
constexpr auto kScanEvery = 2s;
// Descriptors kept free of logs, for the metrics endpoint's connections and the system's needs.
constexpr std::uint64_t kSpareFiles = metrics::kMaxConnections + 64;

void say(const std::string& text) {
  console::write(console::Stream::err, "udprtt-report: " + text + "\n");
}

// How many logs may be open at once, with the process's limit raised as far as it goes.
std::uint64_t most_open_logs(FileSystem& files) {
  const std::uint64_t limit = files.raise_open_file_limit();
  return limit > 2 * kSpareFiles ? limit - kSpareFiles : limit / 2;
}

// The reading thread: follows every log, and lists the folders now and then. Never returns.
[[noreturn]] void follow_files(FollowedLogs& logs) {
  auto next_scan = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() >= next_scan) {
      logs.scan();
      next_scan = std::chrono::steady_clock::now() + kScanEvery;
    }
    if (!logs.poll()) logs.wait(kPollEvery);
  }
}

void write_lines(FollowedLogs& logs, LinePresenter& presenter) {
  const std::string text = presenter.lines(logs, Instant::now());
  if (!text.empty()) console::write(console::Stream::out, text);
}

}  // namespace

Expected<void> follow(const FollowOptions& options) {
  FollowedLogs follower(system_files(), options.names, most_open_logs(system_files()), say);
  std::unique_ptr<metrics::Exporter> endpoint;
  if (options.metrics_address) {
    auto opened = metrics::Exporter::open(
        *options.metrics_address,
        [&follower](metrics::Exposition& out) { write_page(follower, out); });
    if (!opened) return std::unexpected(opened.error());
    endpoint = std::move(*opened);
    say("serving metrics on " + endpoint->url());
  }

  // Without metrics (or with -json), a line per log now and then tells how the runs go.
  LinePresenter presenter(options.lines);
  const bool lines = !endpoint || options.lines == FollowLines::json;
  std::jthread writer;
  if (lines) {
    writer = std::jthread([&, every = options.summary_every](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      while (!wake.wait_for(lock, stop, every, [] { return false; }) && !stop.stop_requested()) {
        write_lines(follower, presenter);
      }
    });
  }

  const bool from_stdin = options.names.size() == 1 && options.names.front() == "-";
  if (!from_stdin) follow_files(follower);
  if (auto read = follower.follow_stdin(); !read) return read;
  if (!endpoint) {
    writer = {};
    write_lines(follower, presenter);
    return {};
  }
  // The figures stay there to be scraped until the process is ended.
  for (;;) std::this_thread::sleep_for(1h);
}

}  // namespace udprtt::report
