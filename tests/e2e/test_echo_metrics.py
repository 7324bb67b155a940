"""udprtt-echo -metrics end to end: the counters on /metrics agree with the datagrams sent.

    test_echo_metrics.py --echo build/default/echo/udprtt-echo [GROUP...]
"""

import re
import socket
import subprocess
import sys
import time
import unittest

import exposition
import harness
from harness import DROP_REASONS


class EchoMetrics(unittest.TestCase):
    def test_counters_by_reason(self):
        echo = harness.serve_echo(self, "-listen", "127.0.0.1:0", "-rate", "0", "-loss", "50",
                                  metrics="0")
        port = int(re.search(r" 127\.0\.0\.1:(\d+)", echo.start_line)[1])
        queued = harness.queue_drops()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            for i in range(200):  # numbered, or the loop detector would take them for a loop
                sock.sendto(b"%04d" % i, ("127.0.0.1", port))
        # The kernel may drop some before the server, at its full socket or (rarely) in the
        # machine's input queues: it has them all once it has received the rest.
        deadline = time.monotonic() + 30
        while True:
            samples = exposition.scrape(echo.url)
            received = exposition.value(samples, "udprtt_echo_received_total")
            answered = (exposition.value(samples, "udprtt_echo_echoed_total") +
                        exposition.value(samples, "udprtt_echo_dropped_total", reason="loss"))
            unseen = 200 - received - harness.process_drops(echo.process.pid)
            if answered == received and unseen <= harness.queue_drops() - queued:
                break  # every datagram answered or dropped, none in flight
            self.assertLess(time.monotonic(), deadline, samples)
            time.sleep(0.1)
        harness.assert_delivered(self, 200, received, harness.process_drops(echo.process.pid), queued,
                                 "requests")
        lost = exposition.value(samples, "udprtt_echo_dropped_total", reason="loss")
        self.assertGreater(lost, 0)
        self.assertEqual(exposition.value(samples, "udprtt_echo_echoed_total"), received - lost)
        self.assertEqual(exposition.value(samples, "udprtt_echo_echoed_bytes_total"),
                         4 * (received - lost))
        # Every reason of the counters line is there by its name, and none but -loss took any;
        # the drops add up to what was received and not echoed.
        for reason, _ in DROP_REASONS:
            self.assertEqual(exposition.value(samples, "udprtt_echo_dropped_total",
                                              reason=reason), 0, reason)
        dropped = sum(value for (name, _), value in samples.items()
                      if name == "udprtt_echo_dropped_total")
        self.assertEqual(exposition.value(samples, "udprtt_echo_received_total") +
                         exposition.value(samples, "udprtt_echo_duplicated_total") -
                         exposition.value(samples, "udprtt_echo_echoed_total"), dropped)

    def test_never_on_the_echo_port(self):
        # A port that was just free; the echo server binds it, and -metrics names it too.
        for _ in range(20):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            result = subprocess.run([*harness.ECHO, "-listen", f"127.0.0.1:{port}", "-metrics", str(port)],
                                    capture_output=True, timeout=30)
            if b"is the echo port" in result.stderr:
                break
            time.sleep(0.2)  # the port was taken meanwhile: another one
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"is the echo port", result.stderr)


if __name__ == "__main__":
    sys.exit(harness.main(sys.modules[__name__], ["echo"]))
