/*
 * Turns the state of a followed log into output: a plain text summary line, a JSON line for the
 * latest interval, and JSON lines for run starts and ends. The two interval reports take a fresh
 * snapshot from the log and subtract the caller's earlier one, which gives the interval's figures;
 * subtracting an empty snapshot gives those of the whole run. Run events skip the snapshots and
 * are written from the counts they carry. Nothing is kept here between calls, so the caller holds
 * the earlier snapshot and passes it in.
 */
#include "output_follow.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "histogram.h"
#include "json_writer.h"
#include "output.h"

namespace udprtt::report {

namespace {

// The figures of a stretch of a run: the whole run, or the interval since a snapshot.
struct Figures {
  // Loss is worked out from answered and due alone; replies is reported but plays no part in it.
  std::uint64_t replies = 0, answered = 0, due = 0, duplicates = 0, out_of_order = 0;
  RttHistogram::Buckets rtt{};

  // Stays at 0 when more were answered than were due, where the unsigned subtraction would wrap to
  // a huge number.
  std::uint64_t lost() const { return due > answered ? due - answered : 0; }
  // With 200 due and 197 answered, 3 are lost and the result is 1.5. Nothing due gives 0 instead
  // of a division by zero.
  double loss_percent() const {
    return due > 0 ? 100.0 * static_cast<double>(lost()) / static_cast<double>(due) : 0;
  }
  // Empty when the histogram yields no quantile. The quantile is taken as seconds, so 0.0125
  // becomes 12.5 ms.
  std::optional<double> rtt_ms(double q) const {
    auto seconds = histogram_quantile(q, rtt, kRttBoundsUs);
    if (!seconds) return std::nullopt;
    return *seconds * 1000;
  }
};

Figures since(const LiveSnapshot& now, const LiveSnapshot& before) {
  // A snapshot of an earlier run: the interval holds the whole of this one.
  const LiveSnapshot base = before.run == now.run ? before : LiveSnapshot{};
  // Counters that went down count as no change: 3 minus 5 gives 0.
  auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  // The values are matched to the fields of Figures by position, so both must keep the same order.
  Figures out{minus(now.replies, base.replies),
              minus(now.answered, base.answered),
              minus(now.due, base.due),
              minus(now.duplicates, base.duplicates),
              minus(now.out_of_order, base.out_of_order),
              {}};
  // Subtracting bucket by bucket lets the quantiles describe the interval alone, which subtracting
  // two finished quantiles could not do.
  for (std::size_t i = 0; i < out.rtt.size(); ++i) out.rtt[i] = minus(now.rtt[i], base.rtt[i]);
  return out;
}

// The seconds from a snapshot to another, never below 0.
std::int64_t seconds_between(const LiveSnapshot& before, const LiveSnapshot& now) {
  return std::max<std::int64_t>(0, now.unix_seconds - before.unix_seconds);
}

std::string figures_text(const Figures& figures) {
  std::string out = "replies " + std::to_string(figures.replies) + ", lost " +
                    std::to_string(figures.lost()) + " (" + fixed(figures.loss_percent(), 2) +
                    "%), duplicates " + std::to_string(figures.duplicates) + ", out of order " +
                    std::to_string(figures.out_of_order);
  // The p50 check also covers p95, which is dereferenced unchecked: this relies on a histogram
  // with a median having the other quantiles too.
  if (auto p50 = figures.rtt_ms(0.5)) {
    out += ", rtt p50 " + fixed(*p50, 2) + " p95 " + fixed(*figures.rtt_ms(0.95), 2) + " ms";
  }
  return out;
}

void figures_json(JsonWriter& out, const Figures& figures) {
  out.object();
  out.key("replies").number(figures.replies);
  out.key("answered").number(figures.answered);
  out.key("due").number(figures.due);
  out.key("lost").number(figures.lost());
  out.key("loss_percent").fixed(figures.loss_percent(), 3);
  out.key("duplicates").number(figures.duplicates);
  out.key("out_of_order").number(figures.out_of_order);
  // The callback dereferences p95 and p99 on the strength of p50 being present, as in
  // figures_text.
  out.key("rtt_ms").object_or_null(figures.rtt_ms(0.5), [&](double p50) {
    out.key("p50").fixed(p50, 3);
    out.key("p95").fixed(*figures.rtt_ms(0.95), 3);
    out.key("p99").fixed(*figures.rtt_ms(0.99), 3);
  });
  out.end();
}

// What every JSON line begins with: its kind, its time, its log and the run's target (the
// target already made safe when read).
void line_head(JsonWriter& out, std::string_view kind, std::string_view time, std::string_view log,
               const std::optional<std::string>& target) {
  out.object();
  out.key("v").number(1);
  out.key("kind").string(kind);
  out.key("time").string(time);
  out.key("log").text(log);
  out.key("target").string_or_null(target);
}

}  // namespace

std::string follow_summary(const LiveLog& live, const LiveSnapshot& since_then,
                           const Instant& now) {
  std::string line = now.rfc3339_seconds() + " ";
  // Returns before live.run() is used, as there is no run to describe.
  if (live.runs() == 0) return line + "no run yet (" + std::to_string(live.lines()) + " lines)\n";
  const LiveRun& run = live.run();
  const LiveSnapshot current = live.snapshot(now);
  line += run.target.value_or("(no start line)") + (since_then.taken ? ": last " : ": first ") +
          std::to_string(seconds_between(since_then, current)) +
          (since_then.taken ? " s: " : " s with the log's earlier lines: ") +
          figures_text(since(current, since_then)) + "; run: " + figures_text(since(current, {})) +
          ", jitter " + fixed(run.jitter.smoothed_ms(), 2) + " ms";
  std::uint64_t errors = 0;
  for (std::uint64_t count : run.errors) errors += count;
  if (errors > 0) line += ", ended by an error";
  return line + "\n";
}

std::string follow_interval_json(const LiveLog& live, const LiveSnapshot& since_then,
                                 const Instant& now, std::string_view log) {
  const LiveRun& run = live.run();
  JsonWriter out;
  line_head(out, "interval", now.rfc3339_seconds(), log, run.target);
  if (live.runs() == 0) {
    // The line still carries the full head, with a null run in place of the figures.
    out.key("run").null().end();
    return out.take() + "\n";
  }
  const LiveSnapshot current = live.snapshot(now);
  out.key("run_number").number(live.runs());
  out.key("seconds").number(seconds_between(since_then, current));
  figures_json(out.key("interval"), since(current, since_then));
  // An empty snapshot as the base subtracts nothing, whatever its run number, so these are the
  // run's totals.
  figures_json(out.key("run"), since(current, {}));
  out.key("jitter_ms").fixed(run.jitter.smoothed_ms(), 3);
  out.key("answering").boolean(live.answering(now));
  out.key("ended").boolean(run.ended_seconds.has_value());
  out.end();
  return out.take() + "\n";
}

// Gives one line for each event, in the order received, and an empty string when there are none.
std::string follow_run_events_json(std::span<const LiveRunEvent> events, std::string_view log,
                                   const Instant& now) {
  std::string lines;
  JsonWriter out;
  for (const LiveRunEvent& event : events) {
    // An event without a time of its own gets the current one.
    line_head(out, event.start ? "run_start" : "run_end",
              event.time.empty() ? now.rfc3339_seconds() : event.time, log, event.target);
    out.key("run_number").number(event.run);
    // Only an end event carries an error and counts; the error key is written even without an
    // error, as null.
    if (!event.start) {
      out.key("error");
      if (event.error.empty()) {
        out.null();
      } else {
        out.string(event.error);
      }
      out.key("replies").number(event.replies);
      out.key("answered").number(event.answered);
      out.key("due").number(event.due);
      // The same floor at 0 as in Figures::lost(), repeated because the event's counts don't pass
      // through Figures.
      out.key("lost").number(event.due > event.answered ? event.due - event.answered : 0);
      out.key("duplicates").number(event.duplicates);
      out.key("out_of_order").number(event.out_of_order);
    }
    out.end();
    // Taking the text after each event keeps every line a separate JSON document, though one
    // writer serves them all.
    lines += out.take() + "\n";
  }
  return lines;
}

}  // namespace udprtt::report
