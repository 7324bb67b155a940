"""The metrics endpoint as a build serves it, against the Linux build's: the same families for
the same logs (udprtt-report -follow -metrics) and for an idle echo server (udprtt-echo -metrics),
scraped from Linux, plain and with gzip. Run natively it checks a build against itself (gzip
against plain); the windows stage runs it with the Wine-run programs against the Linux ones.

    test_metrics_platforms.py --report "wine64 build/windows/report/udprtt-report.exe" \\
        --echo "wine64 build/windows/echo/udprtt-echo.exe" --wine \\
        --linux-report build/default/report/udprtt-report \\
        --linux-echo build/default/echo/udprtt-echo
"""

import gzip
import os
import shlex
import sys
import tempfile
import unittest
import urllib.request

import exposition
import harness
from report_logs import reply, start_line


def families(url, compressed):
    """The families of the page at `url` (their # TYPE lines), read plain or with gzip."""
    request = urllib.request.Request(url)
    if compressed:
        request.add_header("Accept-Encoding", "gzip")
    with urllib.request.urlopen(request, timeout=60) as response:
        body = response.read()
        encoding = response.headers.get("Content-Encoding")
    if compressed:
        if encoding != "gzip":
            raise AssertionError(f"asked for gzip, got Content-Encoding {encoding!r}")
        body = gzip.decompress(body)
    elif encoding is not None:
        raise AssertionError(f"not asked for gzip, got Content-Encoding {encoding!r}")
    text = body.decode("utf-8")
    exposition.parse(text)
    return sorted(line.split(" ")[2] for line in text.split("\n") if line.startswith("# TYPE "))


def other_build(option, ours):
    """The Linux build's program given by `option`, or ours when none is."""
    given = getattr(harness.OPTIONS, option)
    return shlex.split(given) if given else ours


class Families(unittest.TestCase):
    def compare(self, serve, lines_ready):
        """Serves with this build and the Linux one; each page, plain and with gzip, has the
        same families once `lines_ready` holds of its samples."""
        pages = []
        for build in ("ours", "linux"):
            served = serve(build)
            served.until(self, lines_ready, "the logs read", patience=60)
            for compressed in (False, True):
                pages.append(families(served.url, compressed))
        self.assertTrue(pages[0])
        for page in pages[1:]:
            self.assertEqual(page, pages[0])

    def test_report(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        logs = []
        for name in ("a", "b"):
            logs.append(os.path.join(folder.name, f"{name}.log"))
            with open(logs[-1], "w", encoding="utf-8") as log:
                log.write("".join(line + "\n" for line in
                                  [start_line(f"{name}:9600"), *(reply(i, i, 5 + i) for i in
                                                                 range(20))]))

        def serve(build):
            program = harness.REPORT if build == "ours" else other_build("linux_report",
                                                                        harness.REPORT)
            return harness.Served(self, [*program, "-follow", "-metrics", "127.0.0.1:0", *logs],
                                  announced_on_stdout=False)

        self.compare(serve, lambda samples:
                     exposition.value(samples, "udprtt_log_lines_total", log=logs[1]) == 21)

    def test_echo(self):
        def serve(build):
            program = harness.ECHO if build == "ours" else other_build("linux_echo",
                                                                      harness.ECHO)
            return harness.Served(self, [*program, "-listen", "127.0.0.1:0", "-metrics",
                                         "127.0.0.1:0"], announced_on_stdout=True)

        self.compare(serve, lambda samples: bool(samples))


def arguments(parser):
    parser.add_argument("--linux-report", help="the Linux build's udprtt-report to compare with")
    parser.add_argument("--linux-echo", help="the Linux build's udprtt-echo to compare with")


if __name__ == "__main__":
    sys.exit(harness.main(sys.modules[__name__], ["report", "echo"], arguments=arguments))
