/*
 * Turns the lines of a growing log into running figures. add() hands a line to records_, which
 * passes it on to count(); that begins a run, tallies a reply or an error, and ends the run at its
 * first error. A finished run is folded into ended_ when the next one begins, so totals are ended_
 * plus the open run. How many probes are due is reckoned from the highest id and the time since
 * its reply. Reading changes state too: probes_due() raises due_given_, and figures() marks the
 * slowest reply as taken.
 */
#include "live.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "escape.h"
#include "log_name.h"

namespace udprtt::report {

namespace {

// Cut at a character boundary, so that the escaping does not turn a cut character into bytes.
std::string_view cut(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text;
  // text[end] is the first byte dropped. If a three-byte character fills bytes 1022 to 1024 and
  // most is 1024, end steps back to 1022 and the whole character goes.
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with the maximum less b keeps the test itself from wrapping.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

void LiveCounts::add(const LiveRun& run, std::uint64_t run_due) {
  replies += run.replies;
  duplicates += run.duplicates;
  out_of_order += run.out_of_order;
  ids += run.unique_ids + run.missing();
  due += run_due;
  answered += run.unique_ids;
  for (std::size_t i = 0; i < errors.size(); ++i) errors[i] += run.errors[i];
  rtt.add(run.rtt);
  ipdv.add(run.ipdv);
}

std::uint64_t LiveRun::missing() const {
  if (!lowest_id) return 0;
  // Unsigned arithmetic: the span between INT64_MIN and INT64_MAX still fits.
  const std::uint64_t span =
      static_cast<std::uint64_t>(*highest_id) - static_cast<std::uint64_t>(*lowest_id);
  // Needs unique_ids of at least 1 once there is a lowest id. Ids 10 to 14 with four seen: 4 - 3 =
  // 1 missing.
  return span - (unique_ids - 1);
}

Instant LiveLog::read_time() const {
  return read_at_ != nullptr ? *read_at_ : Instant::now();
}

void LiveLog::push(LiveRunEvent event) {
  if (events_.size() == kEventsKept) {
    events_.pop_front();
  }
  events_.push_back(std::move(event));
}

void LiveLog::new_run() {
  if (open_ && !run_.ended_seconds) {
    // The run before ended with no error line of its own (the client was stopped).
    const Instant now = read_time();
    // One second back, as probes_due() reckons for a running run, so a probe sent just now is not
    // yet due.
    end_run("", now.unix_seconds() - 1, now.rfc3339_seconds());
  }
  // ended_seconds is set by now, so the empty time given to probes_due() is not used.
  if (open_) ended_.add(run_, probes_due({}));
  run_ = LiveRun{};
  copies_ = FirstCopies{};
  // Without this reset the new run would start from the old run's due count.
  due_given_ = 0;
  open_ = true;
  ++runs_;
}

void LiveLog::end_input() {
  // This may release held lines that begin or end a run, so it comes before the check.
  records_.settle();
  if (!open_ || run_.ended_seconds) return;
  // Nothing more will come: the run's probes are those up to its highest id.
  if (run_.last_reply) {
    end_run("", run_.anchor_seconds, format_report_time(*run_.last_reply));
  } else {
    const Instant now = read_time();
    end_run("", now.unix_seconds(), now.rfc3339_seconds());
  }
}

void LiveLog::end_run(std::string_view error, std::int64_t at_seconds, std::string time) {
  // Set before probes_due({}), which would otherwise reckon from the empty time.
  run_.ended_seconds = at_seconds;
  const std::uint64_t due = probes_due({});
  push({false, runs_, run_.target, std::move(time), std::string(error), run_.replies,
        run_.unique_ids, due, run_.duplicates, run_.out_of_order});
}

void LiveLog::reply(std::int64_t id, std::int64_t rtt_ms, ReportTime time) {
  ++run_.replies;
  run_.last_reply = time;
  if (rtt_ms != kSaturatedRtt && rtt_ms != kSaturatedNegativeRtt) {
    run_.rtt.add(rtt_ms, kRttBoundsUs);
    run_.last_rtt_ms = rtt_ms;
    // Keeps the slowest reply since figures() last took one: after 80 ms is taken, a reply of 20
    // ms replaces it, and then one of 30 ms replaces that.
    if (!slowest_ || slowest_taken_ || rtt_ms > slowest_->rtt_ms) {
      slowest_ = LiveExemplar{id, rtt_ms, time.unix_seconds};
      slowest_taken_ = false;
    }
  }
  const FirstCopies::Copy copy = copies_.add(id);
  run_.lowest_id = copies_.lowest();
  run_.highest_id = copies_.highest();
  switch (copy) {
    case FirstCopies::Copy::first_highest:
      // Only a new highest id moves the anchor, since sent_by() counts on from that id and its
      // time.
      run_.anchor_seconds = time.unix_seconds;
      ++run_.unique_ids;
      break;
    case FirstCopies::Copy::first_late:
      ++run_.unique_ids;
      ++run_.out_of_order;
      break;
    case FirstCopies::Copy::again:
      ++run_.duplicates;
      break;
  }
  if (auto ipdv = run_.jitter.reply(rtt_ms, copy != FirstCopies::Copy::again)) {
    run_.ipdv.add(*ipdv, kIpdvBoundsUs);
  }
}

void LiveLog::add(std::string_view text, bool too_long) {
  ++lines_;
  records_.add(text, too_long, {0, lines_});
}

void LiveLog::add(std::string_view text, bool too_long, const Instant& read_at) {
  // The pointer is good for this call alone. A line held back by records_ gets the read time of
  // the call that releases it.
  read_at_ = &read_at;
  add(text, too_long);
  read_at_ = nullptr;
}

void LiveLog::count(const Line& line) {
  using Kind = Line::Kind;
  if (line.kind == Kind::unrecognised) {
    ++unrecognised_;
    return;
  }
  // A log may begin within a run, so the first recognised line opens one even if it is no start
  // line.
  const bool begins = log_line::begins_run(line.kind) || !open_;
  if (begins) new_run();
  if (has_time(line.kind) && !run_.first_time) run_.first_time = line.time;
  if (line.kind == Kind::start) {
    run_.target = escape_controls(cut(line.target, kLongestTarget));
    last_target_ = run_.target;
    run_.started_seconds = read_time().unix_seconds();
  } else if (line.kind == Kind::reply) {
    reply(line.id, line.rtt_ms, line.time);
  }
  // Pushed after the target is set, so that the event carries it, and before an error on the same
  // line pushes the run's end.
  if (begins) {
    push({true, runs_, run_.target,
          has_time(line.kind) ? format_report_time(line.time) : read_time().rfc3339_seconds(), ""});
  }
  if (line.kind != Kind::start && line.kind != Kind::reply) {
    ++run_.errors[log_line::error_index(line.kind)];
    // Every error line ends the client: the first one ends the run.
    if (!run_.ended_seconds) {
      const std::string_view kind = log_line::kErrorNames[log_line::error_index(line.kind)];
      if (has_time(line.kind)) {
        end_run(kind, line.time.unix_seconds, format_report_time(line.time));
      } else {
        const Instant now = read_time();
        end_run(kind, now.unix_seconds(), now.rfc3339_seconds());
      }
    }
  }
}

// Reckons one probe a second past the anchor. With a start line, highest id 9 answered at second
// 1000 and 1003 asked for: ids 0 to 9 make 10, plus 3 gives 13.
std::uint64_t LiveLog::sent_by(std::int64_t unix_seconds) const {
  std::uint64_t count = 0;
  std::int64_t anchor = 0;
  if (run_.highest_id) {
    // The client numbers its probes from 0; a log that begins within a run, from its lowest id.
    const std::int64_t first =
        run_.target ? std::min<std::int64_t>(0, *run_.lowest_id) : *run_.lowest_id;
    count = saturating_add(
        static_cast<std::uint64_t>(*run_.highest_id) - static_cast<std::uint64_t>(first), 1);
    anchor = run_.anchor_seconds;
  } else if (run_.started_seconds) {
    // Id 0 goes out as the start line is written.
    anchor = *run_.started_seconds - 1;
  } else {
    return 0;
  }
  // A time at or before the anchor adds nothing, which also keeps the unsigned difference from
  // wrapping.
  if (unix_seconds > anchor) {
    count = saturating_add(
        count, static_cast<std::uint64_t>(unix_seconds) - static_cast<std::uint64_t>(anchor));
  }
  return count;
}

std::uint64_t LiveLog::probes_due(const Instant& now) const {
  if (!open_) return 0;
  // A probe is due a second after it was sent; once the run has ended, every probe it sent is.
  const std::uint64_t due =
      run_.ended_seconds ? sent_by(*run_.ended_seconds) : sent_by(now.unix_seconds() - 1);
  // Keeps the count from falling within a run. Id 9 answered at 1000 gives 15 due at 1006; if id
  // 10 is then answered at 1005, the reckoning drops to 11 but 15 is still returned.
  due_given_ = std::max(due_given_, due);
  return due_given_;
}

LiveFigures LiveLog::figures(std::string_view log, const Instant& now) const {
  LiveFigures out;
  out.log = escape_controls(log);
  if (log != "-") out.name = escape_controls(log_name(log).name);
  out.lines = lines_;
  out.unrecognised = unrecognised_;
  out.runs = runs_;
  // Outlives the run, so a later run without a start line still shows the last known target.
  out.target = last_target_.value_or("");
  out.counts = ended_;
  if (open_) {
    auto seconds_of = [](const std::optional<ReportTime>& time) -> std::optional<std::int64_t> {
      if (!time) return std::nullopt;
      return time->unix_seconds;
    };
    out.run =
        LiveRunGauges{run_.missing(), seconds_of(run_.first_time), seconds_of(run_.last_reply),
                      run_.last_rtt_ms, run_.jitter.smoothed_ms()};
    out.probes_due = probes_due(now);
    // Added to the copy, not to ended_, which takes the run in once, when the next begins.
    out.counts.add(run_, out.probes_due);
    out.answering = answering(now);
  }
  out.exemplar = slowest_;
  slowest_taken_ = true;
  return out;
}

// Covers the current run alone, without ended_; runs_ tells one run's snapshot from the next.
LiveSnapshot LiveLog::snapshot(const Instant& now) const {
  return {runs_,
          now.unix_seconds(),
          run_.replies,
          run_.unique_ids,
          probes_due(now),
          run_.duplicates,
          run_.out_of_order,
          run_.rtt.buckets,
          true};
}

bool LiveLog::answering(const Instant& now) const {
  return run_.last_reply && now.unix_seconds() - run_.last_reply->unix_seconds <= kAnsweringSeconds;
}

std::vector<LiveRunEvent> LiveLog::take_run_events() {
  std::vector<LiveRunEvent> out(std::make_move_iterator(events_.begin()),
                                std::make_move_iterator(events_.end()));
  // The moved-from events are still in the queue; clearing it hands each event out once.
  events_.clear();
  return out;
}

}  // namespace udprtt::report
