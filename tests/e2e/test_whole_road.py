#!/usr/bin/env python3
"""The whole road: udprtt against udprtt-echo with loss and duplication on purpose, its output
saved as a user would, and udprtt-report of that file agreeing with the server's own counters.

    test_whole_road.py --client UDPRTT --echo UDPRTT-ECHO --report UDPRTT-REPORT [--seconds N]

Ties together the client's line format, the report's parser and the echo server's counters.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness


class WholeRoad(unittest.TestCase):
    def test_report_agrees_with_the_servers_counters(self):
        seconds = harness.OPTIONS.seconds
        with tempfile.TemporaryDirectory() as directory:
            log_name = os.path.join(directory, "ping.log")
            with harness.EchoServer("-listen", "127.0.0.1:0", "-loss", "20", "-duplicate", "10") as server, \
                    open(log_name, "wb") as log:
                client = subprocess.Popen(
                    [*harness.CLIENT, "-server", "127.0.0.1", "-port", str(server.port)],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.PIPE)
                queued = harness.queue_drops()
                try:
                    time.sleep(seconds + 0.5)  # half-way between two requests
                    # Frozen, the client sends nothing more, while the replies on their way still
                    # land in its socket; so once the server has stopped, its counters hold every
                    # request, and the client, let go, writes every reply before it is ended.
                    client.send_signal(signal.SIGSTOP)
                    time.sleep(0.5)
                    requests_dropped = server.drops()
                    counters = server.stop()
                    client.send_signal(signal.SIGCONT)
                    time.sleep(1.0)
                    replies_dropped = harness.process_drops(client.pid)
                    client.terminate()
                    status = client.wait(timeout=30)
                finally:
                    if client.poll() is None:
                        client.kill()
                        client.wait()
                    stderr = client.stderr.read()
                    client.stderr.close()
            self.assertEqual((status, stderr), (-signal.SIGTERM, b""))
            result = subprocess.run([*harness.REPORT, "-json", log_name], capture_output=True,
                                    timeout=60)
            with open(log_name, "rb") as log:
                transcript = f"\nlog:\n{log.read().decode(errors='replace')}\ncounters: {counters}"
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)
        self.assertEqual(report["unrecognised"]["count"], 0, transcript)
        self.assertEqual(len(report["runs"]), 1, transcript)
        run = report["runs"][0]
        figures = {
            "requests the server got": counters["received"],
            "left unanswered": counters["lost"],
            "sent twice": counters["duplicated"],
            "replies": run["replies"],
            "unique ids": run["unique_ids"],
            "duplicates": run["duplicates"],
        }
        print("\nwhole road: " + ", ".join(f"{name} {value}" for name, value in figures.items()),
              file=sys.stderr)
        self.assertGreaterEqual(counters["received"] + requests_dropped, seconds, transcript)
        self.assertEqual(counters["echoed"],
                         counters["received"] - counters["lost"] + counters["duplicated"],
                         transcript)
        # Every reply the server sent is in the log, but for those the kernel dropped on their
        # way (then the log has fewer ids or fewer duplicates: with none dropped, these are
        # equalities).
        harness.assert_delivered(self, counters["echoed"], run["replies"], replies_dropped, queued,
                                 "replies" + transcript)
        self.assertLessEqual(run["unique_ids"], counters["received"] - counters["lost"],
                             transcript)
        self.assertLessEqual(run["duplicates"], counters["duplicated"], transcript)
        self.assertEqual(run["errors"], [], transcript)


if __name__ == "__main__":
    def arguments(parser):
        parser.add_argument("--seconds", type=float, default=10, help="how long the client runs")

    sys.exit(harness.main(sys.modules[__name__], ["client", "echo", "report"], arguments=arguments))
