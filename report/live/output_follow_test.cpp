#include "output_follow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "live.h"
#include "test_live.h"

namespace udprtt::report {
namespace {

using test::at;
using test::kT0;
using test::reply_at;

// The summary line and the JSON lines tell the interval since a snapshot beside the whole run,
// and the run boundaries once each.
TEST(FollowLines, SummaryJsonLinesAndRunEvents) {
  LiveLog live;
  EXPECT_EQ(follow_summary(live, live.snapshot(at(kT0)), at(kT0)),
            "2024-05-01T10:00:00Z no run yet (0 lines)\n");
  EXPECT_EQ(follow_interval_json(live, live.snapshot(at(kT0)), at(kT0), "l"),
            "{\"v\":1,\"kind\":\"interval\",\"time\":\"2024-05-01T10:00:00Z\",\"log\":\"l\","
            "\"target\":null,\"run\":null}\n");
  live.add("Starting UDP ping to h:1", false, at(kT0));
  for (std::int64_t id = 0; id < 10; ++id) live.add(reply_at(kT0 + id, id, id < 5 ? 20 : 40));
  const LiveSnapshot then = live.snapshot(at(kT0 + 10.5));
  // Ids 10 and 11 lost, 12 twice, 13 before 12 came.
  live.add(reply_at(kT0 + 13, 13, 40));
  live.add(reply_at(kT0 + 13, 12, 40));
  live.add(reply_at(kT0 + 14, 12, 40));
  // The interval's three 40 ms replies in the bucket (39, 40]: p50 at 39 + 1.5 / 3 ms; the run's
  // J is 20 / 16 after the step from 20 to 40 ms, then times 15 / 16 for each of six steps of 0.
  const Instant now = at(kT0 + 14.5);
  EXPECT_EQ(follow_summary(live, then, now),
            "2024-05-01T10:00:14Z h:1: last 4 s: replies 3, lost 2 (50.00%), duplicates 1, out of "
            "order 1, rtt p50 39.50 p95 39.95 ms; run: replies 13, lost 2 (14.29%), duplicates 1, "
            "out of order 1, rtt p50 39.19 p95 39.92 ms, jitter 0.85 ms\n");
  // The first summary of a log holds what the log held when it was found: never "last 4 s".
  LiveSnapshot found;
  found.unix_seconds = kT0 + 10;
  EXPECT_TRUE(
      follow_summary(live, found, now)
          .starts_with(
              "2024-05-01T10:00:14Z h:1: first 4 s with the log's earlier lines: replies 13,"));
  EXPECT_EQ(
      follow_interval_json(live, then, now, "a\"b.log"),
      "{\"v\":1,\"kind\":\"interval\",\"time\":\"2024-05-01T10:00:14Z\",\"log\":\"a\\\"b.log\","
      "\"target\":\"h:1\",\"run_number\":1,\"seconds\":4,"
      "\"interval\":{\"replies\":3,\"answered\":2,\"due\":4,\"lost\":2,\"loss_percent\":50.000,"
      "\"duplicates\":1,\"out_of_order\":1,\"rtt_ms\":{\"p50\":39.500,\"p95\":39.950,\"p99\":39."
      "990}},"
      "\"run\":{\"replies\":13,\"answered\":12,\"due\":14,\"lost\":2,\"loss_percent\":14.286,"
      "\"duplicates\":1,\"out_of_order\":1,\"rtt_ms\":{\"p50\":39.188,\"p95\":39.919,\"p99\":39."
      "984}},"
      "\"jitter_ms\":0.849,\"answering\":true,\"ended\":false}\n");

  live.add(format_report_time({kT0 + 15, 0}) + " | Error receiving response closed");
  live.add("Starting UDP ping to h:2", false, at(kT0 + 20));
  EXPECT_EQ(follow_run_events_json(live.take_run_events(), "l", at(kT0 + 21)),
            "{\"v\":1,\"kind\":\"run_start\",\"time\":\"2024-05-01T10:00:00Z\",\"log\":\"l\","
            "\"target\":\"h:1\",\"run_number\":1}\n"
            "{\"v\":1,\"kind\":\"run_end\",\"time\":\"2024-05-01T10:00:15Z\",\"log\":\"l\","
            "\"target\":\"h:1\",\"run_number\":1,"
            "\"error\":\"receive\",\"replies\":13,\"answered\":12,\"due\":16,\"lost\":4,"
            "\"duplicates\":1,\"out_of_order\":1}\n"
            "{\"v\":1,\"kind\":\"run_start\",\"time\":\"2024-05-01T10:00:20Z\",\"log\":\"l\","
            "\"target\":\"h:2\",\"run_number\":2}\n");
  EXPECT_EQ(follow_run_events_json(live.take_run_events(), "l", at(kT0 + 22)), "");
  // A snapshot of the run before: the interval is the new run's whole.
  EXPECT_TRUE(follow_summary(live, then, at(kT0 + 22))
                  .starts_with("2024-05-01T10:00:22Z h:2: last 12 s: replies 0, lost 2 (100.00%)"));
  // A run the client was stopped in ends, with no error, where the next begins.
  live.add("Starting UDP ping to h:3", false, at(kT0 + 30));
  EXPECT_EQ(follow_run_events_json(live.take_run_events(), "l", at(kT0 + 31)),
            "{\"v\":1,\"kind\":\"run_end\",\"time\":\"2024-05-01T10:00:30Z\",\"log\":\"l\","
            "\"target\":\"h:2\",\"run_number\":2,"
            "\"error\":null,\"replies\":0,\"answered\":0,\"due\":10,\"lost\":10,"
            "\"duplicates\":0,\"out_of_order\":0}\n"
            "{\"v\":1,\"kind\":\"run_start\",\"time\":\"2024-05-01T10:00:30Z\",\"log\":\"l\","
            "\"target\":\"h:3\",\"run_number\":3}\n");
}

}  // namespace
}  // namespace udprtt::report
