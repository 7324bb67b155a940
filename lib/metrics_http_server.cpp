// The metrics server: one thread polls the listening socket and every connection, and another
// writes the pages, so that a page that takes a while to write keeps no connection from being
// read, answered or closed on time. What a connection does is Connection's; what is here is
// what concerns them all: the places they hold, the pages they share, the loop that feeds them.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "io_poller.h"
#include "io_socket.h"
#include "metrics_http.h"
#include "metrics_http_connection.h"

namespace udprtt::metrics::http {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pages are written here, one at a time, as the poll thread asks.
class Builder {
 public:
  explicit Builder(Serve serve) : serve_(std::move(serve)) {}

  // Runs until stop(); `built` is called, from this thread, after each page.
  void run(const std::function<void()>& built) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wanted_.wait(lock, [this] { return stopping_ || asked_.has_value(); });
      if (stopping_) return;
      const std::size_t type = *asked_;
      lock.unlock();
      Page page;
      try {
        page = serve_(type);
      } catch (const std::exception&) {
        page = nullptr;  // answered 500; the next scrape tries again
      }
      lock.lock();
      asked_.reset();
      done_ = std::pair(type, std::move(page));
      lock.unlock();
      built();
      lock.lock();
    }
  }

  void ask(std::size_t type) {
    {
      std::scoped_lock lock(mutex_);
      asked_ = type;
    }
    wanted_.notify_one();
  }

  // The page written since the last call, with its type: nothing while it is being written.
  std::optional<std::pair<std::size_t, Page>> take() {
    std::scoped_lock lock(mutex_);
    return std::exchange(done_, std::nullopt);
  }

  void stop() {
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    wanted_.notify_one();
  }

 private:
  Serve serve_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::optional<std::size_t> asked_;
  std::optional<std::pair<std::size_t, Page>> done_;
  bool stopping_ = false;
};

struct Place {
  io::Socket socket;
  Connection connection;
};

class LoopServer : public Server {
 public:
  LoopServer(io::Listener listener, io::Poller poller, std::vector<std::string> types, Serve serve)
      : listener_(std::move(listener)),
        poller_(std::move(poller)),
        types_(std::move(types)),
        builder_(std::move(serve)) {}

  ~LoopServer() override {
    stopping_ = true;
    poller_.wake();
    builder_.stop();
    if (thread_.joinable()) thread_.join();
    if (build_thread_.joinable()) build_thread_.join();
  }

  Expected<void> start() {
    try {
      build_thread_ = io::start_thread([this] { builder_.run([this] { poller_.wake(); }); });
      thread_ = io::start_thread([this] { run(); });
    } catch (const std::system_error& error) {
      return fail(std::string("cannot start its threads: ") + error.what());
    }
    return {};
  }

  std::uint16_t port() const override { return listener_.port; }

 private:
  void run() {
    Clock::time_point accept_again{};  // out of descriptors: accepting waits a moment
    for (;;) {
      Clock::time_point now = Clock::now();
      for (Place& place : places_) {
        Connection& connection = place.connection;
        if (connection.deadline() > now) continue;
        const bool reading = connection.stage() == Connection::Stage::reading;
        connection.expire(now, io::unacknowledged(place.socket));
        if (reading) flush(place, now);  // its 408, as far as the socket takes it at once
      }
      Clock::time_point wake = schedule(now);
      drop_closed();
      const bool accepting = now >= accept_again;
      if (!accepting) wake = std::min(wake, accept_again);
      poller_.clear();
      poller_.watch(listener_.socket, accepting ? io::Poller::readable : io::Poller::none);
      for (const Place& place : places_) {
        const Connection& connection = place.connection;
        const Connection::Stage stage = connection.stage();
        poller_.watch(place.socket, connection.reads()                    ? io::Poller::readable
                                    : stage == Connection::Stage::writing ? io::Poller::writable
                                                                          : io::Poller::none);
        wake = std::min(wake, connection.deadline());
      }
      poller_.wait(wake);
      if (stopping_) return;
      // The clock is read after the page is taken, so that a page that took long to write
      // leaves its readers the whole of their deadlines.
      std::optional<std::pair<std::size_t, Page>> built = builder_.take();
      now = Clock::now();
      if (built) hand_out(built->first, built->second, now);
      for (std::size_t i = 0; i < places_.size(); ++i) {
        if (const unsigned events = poller_.ready(i + 1); events != 0) step(i, events, now);
      }
      drop_closed();
      if ((poller_.ready(0) & io::Poller::readable) != 0 && !accept_all(now)) {
        accept_again = now + 100ms;
      }
    }
  }

  void drop_closed() {
    std::erase_if(places_, [](const Place& place) {
      return place.connection.stage() == Connection::Stage::closed;
    });
  }

  std::vector<Held> helds() const {
    std::vector<Held> out;
    out.reserve(places_.size());
    for (const Place& place : places_) out.push_back(place.connection.held());
    return out;
  }

  // Takes the pending connections, a quarter of the places at most, so that one accepted in a
  // flood has its request read before as many newcomers could push it out; false when the
  // process is out of descriptors.
  bool accept_all(Clock::time_point now) {
    for (std::size_t taken = 0; taken < kMaxConnections / 4; ++taken) {
      io::Accepted accepted = io::accept(listener_.socket);
      if (accepted.status == io::Moved::Status::again) return true;
      if (accepted.status == io::Moved::Status::ended) continue;  // reset while it waited
      if (accepted.status == io::Moved::Status::failed) {
        // Out of descriptors or memory: a connection that has not asked makes room, if any.
        const std::optional<std::size_t> chosen = evict(helds());
        if (!chosen) return false;
        places_[*chosen].connection.close();
        drop_closed();
        continue;
      }
      const Held held = accepted.peer ? peer_of(*accepted.peer) : Held{};
      const Admission admission = admit(helds(), held);
      if (admission.close) places_[*admission.close].connection.close();
      drop_closed();
      if (!admission.admit) continue;  // every place is taken by a request already made
      io::limit_send_buffer(accepted.socket, kSendBuffer);
      places_.push_back({std::move(accepted.socket), Connection(held, now)});
      // A scraper's request is often there as soon as its connection: once read, it is one
      // that has asked, which a flood of new connections cannot push out.
      step(places_.size() - 1, io::Poller::readable, now);
      drop_closed();
    }
    return true;
  }

  void step(std::size_t index, unsigned events, Clock::time_point now) {
    Place& place = places_[index];
    Connection& connection = place.connection;
    switch (connection.stage()) {
      case Connection::Stage::reading:
      case Connection::Stage::draining: {
        const io::Moved got = io::receive(place.socket, connection.room());
        if (got.status == io::Moved::Status::again) return;
        if (got.status != io::Moved::Status::moved) return connection.ended();
        if (connection.received(got.bytes, now, types_)) asked(index, now);
        flush(places_[index], now);
        return;
      }
      case Connection::Stage::writing:
        return flush(place, now);
      case Connection::Stage::waiting:
        if ((events & io::Poller::broken) != 0) connection.ended();  // nobody to send it to
        return;
      case Connection::Stage::closed:
        return;
    }
  }

  // A request is whole: past kMaxAsked, the reader that has held its page longest gives way
  // to it, or, when none may yet, it is told to come back.
  void asked(std::size_t index, Clock::time_point now) {
    const std::vector<Held> held = helds();
    const auto asking = std::ranges::count_if(held, [](const Held& one) { return one.asked; });
    if (static_cast<std::size_t>(asking) <= kMaxAsked) return;
    if (const std::optional<std::size_t> chosen = give_way(held, now)) {
      places_[*chosen].connection.close();
      return;
    }
    if (places_[index].connection.stage() == Connection::Stage::waiting) {
      places_[index].connection.respond(unavailable(), now);
    }
  }

  // As much of the response as the socket takes now.
  void flush(Place& place, Clock::time_point now) {
    Connection& connection = place.connection;
    while (connection.stage() == Connection::Stage::writing) {
      const std::array<std::string_view, 2> parts = connection.outgoing();
      const io::Moved moved = io::send(place.socket, parts);
      if (moved.status == io::Moved::Status::again) return;
      if (moved.status != io::Moved::Status::moved) return connection.ended();
      if (connection.sent(moved.bytes, now)) io::shutdown_send(place.socket);
      if (moved.bytes < parts[0].size() + parts[1].size()) return;  // the socket is full
    }
  }

  // Asks for the page the longest-waiting request wants, when none is being written and a page
  // more may be held; when none may, the page held longest gives way once it has been held
  // kHeldBeforeGivingWay. Gives when to look again.
  Clock::time_point schedule(Clock::time_point now) {
    if (building_) return Clock::time_point::max();
    const Connection* first = nullptr;
    for (const Place& place : places_) {
      const Connection& connection = place.connection;
      if (connection.stage() == Connection::Stage::waiting &&
          (first == nullptr || connection.asked() < first->asked())) {
        first = &connection;
      }
    }
    if (first == nullptr) return Clock::time_point::max();
    const std::size_t type = first->request().type;
    std::set<const PageData*> pages;
    const PageData* oldest = nullptr;
    Clock::time_point oldest_held = Clock::time_point::max();
    for (const Place& place : places_) {
      const PageData* page = place.connection.page();
      if (page == nullptr) continue;
      pages.insert(page);
      if (place.connection.held().holding < oldest_held) {
        oldest_held = place.connection.held().holding;
        oldest = page;
      }
    }
    if (pages.size() >= kMaxPages) {
      if (now - oldest_held < kHeldBeforeGivingWay) return oldest_held + kHeldBeforeGivingWay;
      for (Place& place : places_) {
        if (place.connection.page() == oldest) place.connection.close();
      }
    }
    building_ = true;
    builder_.ask(type);
    return Clock::time_point::max();
  }

  // A page written: every request waiting for its type is sent it.
  void hand_out(std::size_t type, const Page& page, Clock::time_point now) {
    building_ = false;
    for (Place& place : places_) {
      Connection& connection = place.connection;
      if (connection.stage() != Connection::Stage::waiting || connection.request().type != type) {
        continue;
      }
      connection.answer(page, types_[type], now);
      flush(place, now);
    }
  }

  io::Listener listener_;
  io::Poller poller_;
  std::vector<std::string> types_;
  Builder builder_;
  bool building_ = false;  // a page is asked of the builder and not yet handed out
  std::atomic<bool> stopping_ = false;
  std::vector<Place> places_;
  std::thread thread_, build_thread_;
};

}  // namespace

Expected<std::unique_ptr<Server>> Server::open(const net::Address& local,
                                               std::vector<std::string> types, Serve serve) {
  Expected<io::Listener> listener = io::listen(local);
  if (!listener) return std::unexpected(listener.error());
  Expected<io::Poller> poller = io::Poller::open();
  if (!poller) return std::unexpected(poller.error());
  auto server = std::make_unique<LoopServer>(std::move(*listener), std::move(*poller),
                                             std::move(types), std::move(serve));
  if (auto started = server->start(); !started) return std::unexpected(started.error());
  return server;
}

}  // namespace udprtt::metrics::http
