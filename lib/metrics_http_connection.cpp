/*
 * Takes one connection from its request to its close, as a state machine that is handed byte
 * counts and the time. Bytes placed in room() are reported to received(), which either refuses the
 * request or leaves it waiting for answer(). The response then goes out through outgoing() and
 * sent(), and a short drain follows. expire() acts on the one deadline that each stage sets anew.
 */
#include "metrics_http_connection.h"

#include <algorithm>
#include <utility>

namespace udprtt::metrics::http {

Connection::Connection(Held held, Clock::time_point now)
    : held_(held), deadline_(now + kRequestDeadline) {
  held_.accepted = now;
}

Held Connection::held() const {
  Held out = held_;
  out.asked = stage_ != Stage::reading;
  out.holding = responding_;
  return out;
}

std::span<char> Connection::room() {
  if (stage_ == Stage::draining) {
    data_.resize(4096);
    return data_;
  }
  // One byte past the longest head tells a head too long.
  data_.resize(kMaxHead + 1);
  // Never empty while reading: received() answers as soon as more than kMaxHead bytes are in,
  // which ends this stage.
  return std::span<char>(data_).subspan(filled_);
}

bool Connection::received(std::size_t count, Clock::time_point now,
                          std::span<const std::string> types) {
  if (stage_ != Stage::reading) return false;  // a drain's bytes are dropped
  const std::size_t size = filled_ += count;
  data_.resize(size);
  // Passing what was searched before lets a head that arrives in pieces be searched on from there.
  const std::size_t head = head_length(data_, searched_);
  searched_ = size;
  if (head > kMaxHead || (head == 0 && size > kMaxHead)) {
    respond(head_too_large(), now);
    return true;
  }
  if (head == 0) return false;
  request_ = read_request(std::string_view(data_).substr(0, head), types);
  asked_ = now;
  if (!request_.refusal.empty()) {
    respond(std::move(request_.refusal), now);
    return true;
  }
  // request_ holds no views into the buffer, so it can be released before the page is ready.
  data_ = {};
  stage_ = Stage::waiting;
  deadline_ = Clock::time_point::max();  // the server decides how long a page takes
  return true;
}

void Connection::answer(const Page& page, std::string_view type, Clock::time_point now) {
  if (!page) {
    respond(build_failed(), now);
    return;
  }
  const bool gzip = request_.gzip;
  respond(page_head(type, gzip ? page->gzip_length : page->length, gzip), now);
  // A HEAD gets the length of the body but holds no page.
  if (!request_.head_only) {
    page_ = page;
    body_.emplace(page, gzip);
  }
  responding_ = now;
}

void Connection::respond(std::string response, Clock::time_point now) {
  if (stage_ == Stage::reading) asked_ = now;
  data_ = {};
  head_ = std::move(response);
  head_sent_ = written_ = 0;
  // The zero is the first sample, so progress is measured from the start of the response.
  taken_.fill(0);  // nothing taken when the response starts
  samples_ = 1;
  stage_ = Stage::writing;
  deadline_ = now + kProgressCheck;
}

std::array<std::string_view, 2> Connection::outgoing() {
  if (stage_ != Stage::writing) return {};
  return {std::string_view(head_).substr(head_sent_), body_ ? body_->next() : std::string_view{}};
}

bool Connection::sent(std::size_t count, Clock::time_point now) {
  written_ += count;
  // The head goes first: with 300 bytes of it left, a count of 500 gives 200 to the body.
  const std::size_t of_head = std::min(count, head_.size() - head_sent_);
  head_sent_ += of_head;
  if (body_) body_->sent(count - of_head);
  if (head_sent_ < head_.size() || (body_ && !body_->next().empty())) return false;
  // All sent: the page may go back to its writer.
  body_.reset();
  page_ = nullptr;
  head_ = {};
  responding_ = Clock::time_point::max();
  stage_ = Stage::draining;
  deadline_ = now + kDrain;
  return true;
}

void Connection::expire(Clock::time_point now, std::size_t unacknowledged) {
  if (now < deadline_) return;
  switch (stage_) {
    case Stage::reading:
      asked_ = now;
      respond(timed_out(), now);
      return;
    case Stage::writing: {
      // What the peer took: what was handed to the socket, less what it has not acknowledged.
      const std::size_t taken = written_ - std::min(unacknowledged, written_);
      // A full window loses its oldest sample, so front() and back() stay one window apart.
      if (samples_ == taken_.size()) {
        std::shift_left(taken_.begin(), taken_.end(), 1);
        --samples_;
      }
      taken_[samples_++] = taken;
      // Judged only once the window is full, so a new response is not cut early. Samples from
      // 100,000 to 160,000 are 60,000 bytes, under kProgressBytes (65,536), and close the
      // connection.
      if (samples_ == taken_.size() && taken_.back() - taken_.front() < kProgressBytes) {
        close();
        return;
      }
      deadline_ = now + kProgressCheck;
      return;
    }
    case Stage::waiting:
      return;
    case Stage::draining:
    case Stage::closed:
      close();
      return;
  }
}

void Connection::close() {
  stage_ = Stage::closed;
  body_.reset();
  page_ = nullptr;
  data_ = {};
  head_ = {};
  responding_ = Clock::time_point::max();
  deadline_ = Clock::time_point::max();
}

}  // namespace udprtt::metrics::http
