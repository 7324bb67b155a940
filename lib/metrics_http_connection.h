/// One connection of the metrics server, as a state machine that the server's loop feeds with
/// what its socket did and what the clock says, and asks what to watch for and what to send.
/// It owns no socket, so every rule of a connection's life (its deadlines, the reading of its
/// request, the sending of its page and when a reader is too slow to keep) is tested without one.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "metrics_http.h"

namespace udprtt::metrics::http {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Stage {
    reading,   // its request, until whole or its deadline
    waiting,   // for a page to be written
    writing,   // its response, for as long as the peer keeps taking it
    draining,  // after the response: what the peer still sends is read and dropped, a moment
    closed,
  };

  Connection(Held held, Clock::time_point now);

  Stage stage() const { return stage_; }
  /// As admit() and give_way() see it.
  Held held() const;
  const Request& request() const { return request_; }
  /// When its request was whole (waiting and after).
  Clock::time_point asked() const { return asked_; }
  /// When expire() is next due.
  Clock::time_point deadline() const { return deadline_; }
  /// The page it is sent, if any: the server holds a bounded number of pages at once.
  const PageData* page() const { return page_.get(); }
  /// Whether the socket is to be watched for reading (else for writing, or for errors alone
  /// while waiting).
  bool reads() const { return stage_ == Stage::reading || stage_ == Stage::draining; }

  /// Where the next bytes read go; received() takes them.
  std::span<char> room();
  /// `count` bytes came into room(). True when they made the request whole (the connection
  /// then waits for its page, or is sent a refusal).
  bool received(std::size_t count, Clock::time_point now, std::span<const std::string> types);
  /// The peer has gone (an end, an error, a hang-up).
  void ended() { close(); }

  /// The page it waits for, of content type `type`; nothing when it could not be written.
  void answer(const Page& page, std::string_view type, Clock::time_point now);
  /// A whole response in place of what it asked (503 when there is no room for it).
  void respond(std::string response, Clock::time_point now);

  /// The bytes to send next, in order; empty unless writing.
  std::array<std::string_view, 2> outgoing();
  /// `count` bytes of outgoing() were sent. True when the response is all sent: the server
  /// then shuts the sending side, and the connection drains.
  bool sent(std::size_t count, Clock::time_point now);

  /// The deadline has passed: a request not whole is answered 408, a drain ends, and a response
  /// is judged on its reader's progress. `unacknowledged`: bytes handed to the socket that the
  /// peer has not taken yet.
  void expire(Clock::time_point now, std::size_t unacknowledged);

  void close();

 private:
  static constexpr std::size_t kChecks = kProgressWindow / kProgressCheck;

  Held held_;
  Stage stage_ = Stage::reading;
  std::string data_;          // the request so far, then a drain's scratch
  std::size_t filled_ = 0;    // of data_, the request's bytes
  std::size_t searched_ = 0;  // how much of the request head_length() has seen
  Request request_;
  Clock::time_point asked_{}, responding_ = Clock::time_point::max(), deadline_;
  std::string head_;  // the response's head, or a whole refusal
  std::size_t head_sent_ = 0;
  Page page_;
  std::optional<PageReader> body_;
  std::size_t written_ = 0;  // of the response, handed to the socket
  // What the peer had taken at the response's start and at each check since, the last
  // kProgressWindow's worth.
  std::array<std::size_t, kChecks + 1> taken_{};
  std::size_t samples_ = 0;
};

}  // namespace udprtt::metrics::http
