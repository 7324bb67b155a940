"""udprtt-report -follow end to end: a log that grows, is rotated and cut short, read as it
goes and served on /metrics.

    test_report_follow.py --report build/default/report/udprtt-report [GROUP...]
"""

import contextlib
import datetime
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import exposition
import harness
import memory
from report_logs import START, reply, report_time, start_line



@contextlib.contextmanager
def following(*args, patience, stderr=subprocess.DEVNULL):
    """udprtt-report with `args`, whose standard output the block reads: killed after `patience`
    seconds (lines that never come, on which a read would wait for ever) and on the way out.
    With stderr=PIPE, what it wrote there is its `errors` after the block."""
    process = subprocess.Popen([*harness.REPORT, *args], stdout=subprocess.PIPE, stderr=stderr)
    watchdog = threading.Timer(patience, process.kill)
    watchdog.start()
    try:
        yield process
    finally:
        watchdog.cancel()
        process.kill()
        process.wait()
        process.stdout.close()
        if stderr == subprocess.PIPE:
            process.errors = process.stderr.read().decode(errors="replace")
            process.stderr.close()


def run_replies(summary, target):
    """The run's replies in a summary line: "TIME TARGET: last N s: ...; run: replies R, ...". """
    match = re.match(rf"\S+ {re.escape(target)}: (?:last|first) \d+ s(?: with the log's earlier lines)?: .*; run: replies (\d+),", summary)
    if not match:
        raise AssertionError(f"not a summary line of {target}: {summary!r}")
    return int(match.group(1))


def lines_read(n):
    return lambda samples: exposition.value(samples, "udprtt_log_lines_total") == n


class Following(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.log = os.path.join(self.dir.name, "ping.log")

    def append(self, *lines, path=None):
        with open(path or self.log, "a", encoding="utf-8") as file:
            file.write("".join(line + "\n" for line in lines))

    def test_rotation_and_truncation_lose_no_line_and_count_none_twice(self):
        self.append(start_line("h:1"), *(reply(i, i, 5) for i in range(10)))
        follower = harness.serve_report(self, self.log)
        follower.until(self, lines_read(11), "the first lines")

        # Rotated by renaming: the old file gets a last line after the follower read it, then a
        # new file takes its name.
        self.append(reply(10, 10, 5))
        os.rename(self.log, self.log + ".1")
        self.append(reply(11, 11, 5), path=self.log + ".1")
        self.append(reply(12, 12, 5), reply(13, 13, 5))
        follower.until(self, lines_read(15), "the lines around the rename")

        # Removed and made anew.
        os.remove(self.log)
        self.append(reply(14, 14, 5))
        follower.until(self, lines_read(16), "the line of the new file")

        # Cut short in place (a copy-and-truncate rotation), then written again.
        with open(self.log, "w"):
            pass
        time.sleep(0.5)  # the follower sees the file shorter than what it has read
        self.append(reply(15, 15, 5), reply(17, 17, 5))
        samples = follower.until(self, lines_read(18), "the lines after truncation")
        for name, expected in [("udprtt_replies_total", 17), ("udprtt_duplicate_replies_total", 0),
                               ("udprtt_missing_ids", 1), ("udprtt_runs_total", 1)]:
            self.assertEqual(exposition.value(samples, name), expected, name)
        # The run goes on under its name and target, though its start line is gone.
        self.assertEqual(
            exposition.value(samples, "udprtt_replies_total", name="ping", target="h:1"), 17)
        follower.stop()

        # An exporter started now never saw the start line: the log's name still tells the target.
        samples = harness.serve_report(self, self.log).until(self, lines_read(2), "the truncated log")
        self.assertEqual(exposition.value(samples, "udprtt_replies_total", name="ping"), 2)

    def test_a_log_written_anew_is_read_from_its_start(self):
        # A new run of the same command: its first line is the old one's, then other times.
        later = START + datetime.timedelta(days=1)
        new_run = [start_line("h:1")] + [reply(i, i, 7, later) for i in range(20) if i != 5]
        new_run.append(reply(20, 7, 9, later))
        new_content = "".join(line + "\n" for line in new_run)

        def in_place(log):  # cat new > log: the same file, longer than what was read
            with open(log, "w", encoding="utf-8") as file:
                file.write(new_content)

        def copied(log):  # cp new log
            source = log + ".new"
            with open(source, "w", encoding="utf-8") as file:
                file.write(new_content)
            shutil.copyfile(source, log)
            os.remove(source)

        def renamed(log):  # an editor's save: a new file renamed over the old
            with open(log + ".tmp", "w", encoding="utf-8") as file:
                file.write(new_content)
            os.replace(log + ".tmp", log)

        for how in [in_place, copied, renamed]:
            with self.subTest(how.__name__), tempfile.TemporaryDirectory() as work:
                log = os.path.join(work, "ping.log")
                self.append(start_line("h:1"), *(reply(i, i, 5) for i in range(10)), path=log)
                follower = harness.serve_report(self, log)
                follower.until(self, lines_read(11), "the old run")
                how(log)
                samples = follower.until(self, lines_read(11 + len(new_run)), "the new run")
                whole = subprocess.run([*harness.REPORT, "-json", log], capture_output=True,
                                       timeout=60)
                run_ = json.loads(whole.stdout)["runs"][-1]
                # The counters go on from the old run's 10 replies; the gauge is the run's own.
                for name, expected in [("udprtt_replies_total", 10 + run_["replies"]),
                                       ("udprtt_missing_ids", run_["missing"]),
                                       ("udprtt_duplicate_replies_total", run_["duplicates"]),
                                       ("udprtt_runs_total", 2)]:
                    self.assertEqual(exposition.value(samples, name), expected, name)
                self.assertEqual(
                    (run_["replies"], run_["missing"], run_["duplicates"]), (20, 1, 1))
                follower.stop()

    def test_a_first_line_still_being_written_is_not_a_new_log(self):
        line = start_line("h:1")
        with open(self.log, "w") as file:
            file.write(line[:10])
        follower = harness.serve_report(self, self.log)
        time.sleep(0.5)  # the follower has read the line's beginning
        self.append(line[10:], reply(0, 0, 5))
        samples = follower.until(self, lines_read(2), "the completed lines")
        self.assertEqual(exposition.value(samples, "udprtt_log_unrecognised_lines_total"), 0)
        self.assertEqual(exposition.value(samples, "udprtt_replies_total"), 1)

    def test_a_partial_line_waits_for_its_end(self):
        self.append(start_line("h:1"))
        follower = harness.serve_report(self, self.log)
        with open(self.log, "a") as file:
            file.write(reply(0, 0, 5)[:20])
        time.sleep(0.5)
        with open(self.log, "a") as file:
            file.write(reply(0, 0, 5)[20:] + "\n")
        samples = follower.until(self, lines_read(2), "the completed line")
        self.assertEqual(exposition.value(samples, "udprtt_replies_total"), 1)

    def test_a_decoding_error_counts_once_written_and_keeps_its_raw_lines(self):
        self.append(start_line("h:1"), reply(0, 0, 5))
        follower = harness.serve_report(self, self.log)
        follower.until(self, lines_read(2), "the first lines")

        def decoding_errors(target, count):
            return lambda samples: exposition.value(samples, "udprtt_errors_total", target=target,
                                                    kind="decode") == count

        # Today's client escapes the reply and ends: nothing follows its line, and it counts.
        error = "invalid byte 0x1B where a value should begin"
        self.append(report_time(1) + " | Error decoding response \\x1b, " + error)
        follower.until(self, decoding_errors("h:1", 1), "the decoding error")

        # An old client wrote the reply raw: the lines it forges belong to the error.
        self.append(start_line("h:2"), report_time(2) + " | Error decoding response \x1b]0;t\x07",
                    start_line("forged:1"), reply(3, 7, 1), "x, " + error)
        # Under another target the counts are that target's alone: the second error is h:2's first.
        samples = follower.until(self, decoding_errors("h:2", 1), "the raw decoding error")
        self.assertEqual(exposition.value(samples, "udprtt_runs_total"), 2)
        self.assertEqual(exposition.value(samples, "udprtt_replies_total", target="h:2"), 0)

    def test_a_new_run_carries_the_logs_counters_on(self):
        # Reset at each run, the last replies of a run read after its last scrape would never
        # reach Prometheus's increase(). A run of another target counts its own replies only.
        self.append(start_line("a:1"), reply(0, 0, 5), reply(0, 0, 5))
        follower = harness.serve_report(self, self.log)
        follower.until(self, lines_read(3), "the first run")
        self.append(start_line("a:1"), reply(1, 0, 5))
        samples = follower.until(self, lines_read(5), "the second run")
        self.assertEqual(exposition.value(samples, "udprtt_replies_total", target="a:1"), 3)
        self.assertEqual(exposition.value(samples, "udprtt_duplicate_replies_total", target="a:1"),
                         1)
        self.assertEqual(exposition.value(samples, "udprtt_missing_ids", target="a:1"), 0)
        self.append(start_line("b:2"), reply(2, 0, 5))
        samples = follower.until(self, lines_read(7), "the run of another target")
        self.assertEqual(exposition.value(samples, "udprtt_replies_total", target="b:2"), 1)
        self.assertEqual(exposition.value(samples, "udprtt_duplicate_replies_total", target="b:2"),
                         0)
        self.assertIsNone(exposition.value(samples, "udprtt_replies_total", target="a:1"))
        self.assertEqual(exposition.value(samples, "udprtt_runs_total"), 3)

    def test_hostile_lines_cannot_break_the_exposition(self):
        target = 'x"} 1 # TYPE evil counter\\n{a="b"}\r\x1b[2J\u202e'
        with open(self.log, "wb") as file:
            file.write(b"Starting UDP ping to " + target.encode() + b"\xff\xfe\n")
            file.write(b"Starting UDP ping to \xc3\n")
            file.write(reply(0, 0, 5).encode() + b"\n")
            file.write(b"\x00\x01 udprtt_replies_total 99\n")
            file.write(b"x" * 100000 + b"\n")
        follower = harness.serve_report(self, self.log)
        # Every scrape is parsed strictly; the two samples the lines could fake are right.
        samples = follower.until(self, lines_read(5), "every line")
        self.assertEqual(exposition.value(samples, "udprtt_replies_total"), 1)
        self.assertEqual(exposition.value(samples, "udprtt_log_unrecognised_lines_total"), 2)
        # The first run's target, escaped as in the report (the invisible
        # right-to-left override too), survives the round trip.
        self.append("Starting UDP ping to " + target)
        samples = follower.until(self, lines_read(6), "the hostile target")
        text, openmetrics = exposition.scrape_both(follower.url)
        self.assertEqual(openmetrics, text)
        labels = [dict(ls)["target"] for (n, ls), _ in samples.items() if n == "udprtt_replies_total"]
        self.assertEqual(labels, ['x"} 1 # TYPE evil counter\\\\n{a="b"}\\x0d\\x1b[2J\\u202e'])

    def test_standard_input(self):
        reader, writer = os.pipe()
        follower = harness.serve_report(self, "-", stdin=reader)
        os.close(reader)
        os.write(writer, (start_line("h:1") + "\n" + reply(0, 0, 5) + "\n").encode())
        follower.until(self, lines_read(2), "the piped lines")
        os.write(writer, reply(1, 1, 5).encode())  # no line end: the end of input completes it
        os.close(writer)
        samples = follower.until(self, lines_read(3), "the last line")
        self.assertEqual(exposition.value(samples, "udprtt_replies_total"), 2)
        self.assertIsNone(follower.process.poll())  # still serving after the input has ended


def has(name, **labels):
    return lambda samples: exposition.value(samples, name, **labels) is not None


def logs_of(samples):
    return sorted(dict(ls)["log"] for (n, ls), _ in samples.items() if n == "udprtt_runs_total")


class Fleet(unittest.TestCase):
    """Many logs in one exporter: folders, logs that come and go, and logs that cannot be read."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.folder = os.path.join(self.dir.name, "logs")
        os.mkdir(self.folder)

    def write(self, name, *lines, folder=None):
        path = os.path.join(folder or self.folder, name)
        with open(path, "w", encoding="utf-8") as file:
            file.write("".join(line + "\n" for line in lines))
        return path

    def test_a_folder_and_a_log_not_there_yet(self):
        # Two logs of one target stay apart; only *.log files count, and not the rotated ones.
        a = self.write("a.log", start_line("t:1"), reply(0, 0, 5))
        b = self.write("b.log", start_line("t:1"), reply(0, 0, 5), reply(1, 1, 5))
        self.write("notes.txt", start_line("n:1"))
        for rotated in ["b.log.1", "b.log.2.gz", "b-20261211.log"]:
            self.write(rotated, start_line("r:1"))
        later = os.path.join(self.dir.name, "later", "ping.log")
        follower = harness.serve_report(self, self.folder, later)
        samples = follower.until(self, lambda s: len(logs_of(s)) == 2, "both logs")
        self.assertEqual(exposition.value(samples, "udprtt_replies_total", log=a, target="t:1"), 1)
        self.assertEqual(exposition.value(samples, "udprtt_replies_total", log=b, target="t:1"), 2)
        self.assertEqual(exposition.value(samples, "udprtt_logs_followed"), 2)

        # A log made later joins, a log removed leaves, a named log that appears is read.
        c = self.write("c.log", start_line("t:3"))
        os.remove(a)
        os.mkdir(os.path.dirname(later))
        self.write("ping.log", start_line("t:4"), folder=os.path.dirname(later))
        samples = follower.until(self, lambda s: logs_of(s) == sorted([b, c, later]),
                                 "the logs made and removed")
        self.assertEqual(exposition.value(samples, "udprtt_logs_followed"), 3)
        self.assertIsNone(exposition.value(samples, "udprtt_replies_total", log=a))
        errors = follower.stop()
        self.assertEqual(errors.count("waiting for " + later + " to appear"), 1, errors)

    def test_bad_logs_are_said_counted_and_leave_the_others_alone(self):
        good = self.write("good.log", start_line("good:1"), reply(0, 0, 5), reply(1, 1, 7))
        junk = self.write("junk.log", "total 12", "drwxr-xr-x 2 root root 4096 .")
        with open(os.path.join(self.folder, "binary.log"), "wb") as file:
            file.write(bytes(range(256)) * 64)
        hostile = self.write("hostile.log", 'Starting UDP ping to h"o\\nst}:1', reply(0, 0, 5))
        long_log = os.path.join(self.folder, "long.log")
        with open(long_log, "wb") as file:
            file.write(start_line("long:1").encode() + b"\n")
            for _ in range(100):  # one line of 100 MB, then a reply
                file.write(b"x" * (1 << 20))
            file.write(b"\n" + reply(0, 0, 9).encode() + b"\n")
        os.symlink("loop2.log", os.path.join(self.folder, "loop1.log"))
        os.symlink("loop1.log", os.path.join(self.folder, "loop2.log"))
        os.mkfifo(os.path.join(self.folder, "pipe.log"))
        os.mkdir(os.path.join(self.folder, "folder.log"))
        secret = self.write("secret.log", start_line("secret:1"))
        os.chmod(secret, 0)
        # Root reads every file: the program runs as nobody then, where the system allows it.
        wrapper = ()
        unreadable = os.geteuid() != 0
        if not unreadable and shutil.which("setpriv"):
            wrapper = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
            os.chmod(self.dir.name, 0o755)
            os.chmod(self.folder, 0o755)
            unreadable = subprocess.run([*wrapper, "true"]).returncode == 0
            if not unreadable:
                wrapper = ()
        follower = harness.serve_report(self, self.folder, wrapper=wrapper)
        expected_skips = {"link_loop": 2, "not_a_file": 2, "unreadable": 1 if unreadable else 0}
        samples = follower.until(
            self, lambda s: exposition.value(s, "udprtt_replies_total", target="long:1") == 1 and
            all(exposition.value(s, "udprtt_logs_skipped_total", reason=r) == n
                for r, n in expected_skips.items()), "every log read or skipped", patience=120)
        peak = memory.peak_kib(follower.process.pid)

        for name, labels, expected in [
                ("udprtt_replies_total", {"log": good}, 2),
                ("udprtt_rtt_seconds_sum", {"log": good}, 0.012),
                ("udprtt_log_unrecognised_lines_total", {"log": junk}, 2),
                ("udprtt_runs_total", {"log": junk}, 0),
                ("udprtt_log_lines_total", {"log": os.path.join(self.folder, "binary.log")}, 64),
                ("udprtt_replies_total", {"log": hostile, "target": 'h"o\\\\nst}:1'}, 1),
                ("udprtt_log_unrecognised_lines_total", {"log": long_log}, 1),
                ("udprtt_logs_followed", {}, 5 if unreadable else 6),
                ("udprtt_logs_skipped_total", {"reason": "read_error"}, 0),
                ("udprtt_logs_skipped", {}, 5 if unreadable else 4)]:
            with self.subTest(name=name, labels=labels):
                self.assertEqual(exposition.value(samples, name, **labels), expected)
        if unreadable:
            # Readable again: followed, and no longer skipped now, though it was once.
            os.chmod(secret, 0o644)
            samples = follower.until(
                self, lambda s: exposition.value(s, "udprtt_logs_skipped") == 4,
                "the log made readable to be followed")
            self.assertEqual(exposition.value(samples, "udprtt_logs_skipped_total",
                                              reason="unreadable"), 1)
        self.assertLess(peak, 64 * 1024, "peak memory in KiB, after a line of 100 MB")
        errors = follower.stop()
        for name in ["loop1.log", "loop2.log", "pipe.log", "folder.log"] + \
                (["secret.log"] if unreadable else []):
            self.assertEqual(errors.count("skipping " + os.path.join(self.folder, name) + ": "), 1,
                             errors)
        if not unreadable:
            print("\nan unreadable log: not tried, root reads every file here and cannot give it up",
                  file=sys.stderr)

    def test_pipes_devices_and_pseudo_files_are_looked_at_never_read(self):
        # A FIFO whose writer waits in open() for a reader, in the folder and named itself: never
        # opened, so the writer is never released (to be killed by SIGPIPE when the reader
        # closes). A link to a device, and links to a kernel's pseudo-file (size 0, yet it reads
        # data): skipped once, not read again at every look. Links to a log are followed.
        target = self.write("target.txt", start_line("linked:1"), reply(0, 0, 5))
        cases = [  # (name, in the folder, the reason it is skipped for; none: followed)
            ("pipe.log", True, "not_a_file"),
            ("named-pipe.log", False, "not_a_file"),
            ("zero.log", True, "not_a_file"),
            ("status.log", True, "size_unknown"),
            ("named-status.log", False, "size_unknown"),
            ("linked.log", True, None),
            ("named-linked.log", False, None),
        ]
        named, writers = [], []
        for name, in_folder, reason in cases:
            path = os.path.join(self.folder if in_folder else self.dir.name, name)
            if not in_folder:
                named.append(path)
            if "pipe" in name:
                os.mkfifo(path)
                writer = subprocess.Popen(
                    [sys.executable, "-c", "import sys; open(sys.argv[1], 'w').write('x\\n')", path])
                self.addCleanup(writer.wait)
                self.addCleanup(writer.kill)
                writers.append(writer)
            else:
                os.symlink({"zero.log": "/dev/zero", "status.log": "/proc/self/status",
                            "named-status.log": "/proc/self/status"}.get(name, target), path)
        expected = {"not_a_file": 3, "size_unknown": 2}
        follower = harness.serve_report(self, self.folder, *named)

        def settled(samples):
            return exposition.value(samples, "udprtt_logs_followed") == 2 and all(
                exposition.value(samples, "udprtt_logs_skipped_total", reason=r) == n
                for r, n in expected.items())
        follower.until(self, settled, "the links followed and the rest skipped")
        time.sleep(4.5)  # two more listings of the folder, two more tries of each skipped log
        samples = exposition.scrape(follower.url, timeout=60)
        self.assertTrue(settled(samples), samples)
        for name, in_folder, reason in cases:
            path = os.path.join(self.folder if in_folder else self.dir.name, name)
            with self.subTest(name=name):
                replies = exposition.value(samples, "udprtt_replies_total", log=path)
                self.assertEqual(replies, None if reason else 1)
        for writer in writers:
            self.assertIsNone(writer.poll(), "a writer waiting on a FIFO was released")

        # A log followed whose name comes to lead to a pseudo-file is let go, counted once.
        rotated = os.path.join(self.dir.name, "named-linked.log")
        os.remove(rotated)
        os.symlink("/proc/self/status", rotated)
        expected["size_unknown"] = 3
        follower.until(self, lambda s: exposition.value(s, "udprtt_logs_followed") == 1 and all(
            exposition.value(s, "udprtt_logs_skipped_total", reason=r) == n
            for r, n in expected.items()), "the log let go")
        time.sleep(2.5)
        samples = exposition.scrape(follower.url, timeout=60)
        self.assertEqual(exposition.value(samples, "udprtt_log_lines_total", log=rotated), 2)
        self.assertEqual(
            exposition.value(samples, "udprtt_logs_skipped_total", reason="size_unknown"), 3)

        errors = follower.stop()
        for name, in_folder, reason in cases:
            path = os.path.join(self.folder if in_folder else self.dir.name, name)
            said = 1 if reason or path == rotated else 0
            self.assertEqual(errors.count("skipping " + path + ": "), said, errors)

    def test_ten_thousand_logs(self):
        for i in range(10000):
            self.write(f"t{i:05}.log", start_line(f"t{i}:1"), reply(0, i, 5))

        # All followed: each log's interval line with its run read (an exposition of 10000 logs
        # is 27 MB, the metrics endpoint's business). A slow build may not have read every log by
        # the first interval: a log not read yet has no run in it, and comes at a later one.
        started = time.monotonic()
        with following("-follow", "-json", self.folder, patience=300,
                       stderr=subprocess.PIPE) as process:
            read = {}
            while len(read) < 10000:  # each log's run boundary comes before its interval
                line = json.loads(process.stdout.readline())
                if line["kind"] == "interval" and line["run"] is not None:
                    read.setdefault(line["log"], line)
            lines = [read[log] for log in sorted(read)]
            seconds = time.monotonic() - started
            peak = memory.peak_kib(process.pid)
        self.assertEqual(process.errors, "")
        self.assertEqual([(o["log"], o["run"]["replies"]) for o in lines],
                         [(os.path.join(self.folder, f"t{i:05}.log"), 1) for i in range(10000)])
        print(f"\n10000 logs followed: their first lines after {seconds:.1f} s (10 s the "
              f"interval); peak memory {peak / 1024:.0f} MiB", file=sys.stderr)

        # Past the limit on open files: the rest skipped and counted, said once, scrapes served.
        follower = harness.serve_report(self, self.folder, limit=300)
        samples = follower.until(
            self, lambda s: exposition.value(s, "udprtt_logs_followed") +
            exposition.value(s, "udprtt_logs_skipped_total", reason="too_many_open") == 10000,
            "every log followed or skipped", patience=120)
        self.assertGreater(exposition.value(samples, "udprtt_logs_followed"), 100)
        peak = memory.peak_kib(follower.process.pid)
        errors = follower.stop()
        self.assertEqual(errors.count("skipping"), 1, errors[:1000])
        self.assertIn("too many", errors)
        print(f"10000 logs, at most 300 open files: "
              f"{exposition.value(samples, 'udprtt_logs_followed'):.0f} followed, "
              f"peak memory {peak / 1024:.0f} MiB", file=sys.stderr)


class Summaries(unittest.TestCase):
    """-follow without -metrics: a line per log every 10 seconds (the Windows build's only way)."""

    def test_lines_appended_by_another_process_and_a_rotation(self):
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "ping.log")
            with open(log, "w") as file:
                file.write(start_line("h:1") + "\n" + reply(0, 0, 4) + "\n")
            with following("-follow", log, patience=90) as process:
                first = process.stdout.readline().decode()
                with open(log, "a") as file:
                    for i in range(1, 21):
                        file.write(reply(i, i, 4) + "\n")
                        file.flush()
                second = process.stdout.readline().decode()
                # Rotated while open (Windows too lets a file held open this way be renamed).
                os.rename(log, log + ".1")
                with open(log, "w") as file:
                    file.write("".join(reply(i, i, 4) + "\n" for i in range(21, 26)))
                third = process.stdout.readline().decode()
        self.assertEqual(run_replies(first, "h:1"), 1, first)
        self.assertEqual(run_replies(second, "h:1"), 21, second)
        self.assertEqual(run_replies(third, "h:1"), 26, third)

    def test_a_folder_a_line_per_log(self):
        with tempfile.TemporaryDirectory() as work:
            for name, lines in [("a.log", [start_line("a:1"), reply(0, 0, 4)]),
                                ("b.log", [start_line("b:2")])]:
                with open(os.path.join(work, name), "w") as file:
                    file.write("".join(line + "\n" for line in lines))
            with following("-follow", work, patience=90) as plain, \
                    following("-follow", "-json", work, patience=90) as json_lines:
                # JSON: each log's run boundary, then its interval.
                text = [[p.stdout.readline().decode() for _ in range(n)]
                        for p, n in [(plain, 2), (json_lines, 4)]]
        a, b = os.path.join(work, "a.log"), os.path.join(work, "b.log")
        self.assertTrue(text[0][0].startswith(a + ": "), text)
        self.assertEqual(run_replies(text[0][0].removeprefix(a + ": "), "a:1"), 1, text)
        self.assertTrue(text[0][1].startswith(b + ": "), text)
        self.assertEqual(run_replies(text[0][1].removeprefix(b + ": "), "b:2"), 0, text)
        objects = [json.loads(line) for line in text[1]]
        self.assertEqual([(o["v"], o["kind"], o["log"], o["target"]) for o in objects],
                         [(1, "run_start", a, "a:1"), (1, "interval", a, "a:1"),
                          (1, "run_start", b, "b:2"), (1, "interval", b, "b:2")])
        self.assertEqual([o["run"]["replies"] for o in objects if o["kind"] == "interval"], [1, 0])



class Endpoint(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.dir.cleanup)
        log = os.path.join(cls.dir.name, "ping.log")
        with open(log, "w") as file:
            file.write(start_line("h:1") + "\n")
        cls.follower = harness.serve_report(cls, log)

    def request(self, method, path, headers=None):
        connection = http.client.HTTPConnection(self.follower.host, self.follower.port,
                                                timeout=30)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def test_openmetrics_when_asked_for(self):
        text, openmetrics = exposition.scrape_both(self.follower.url)
        self.assertEqual(openmetrics, text)

    def test_an_oversized_or_stalled_request_does_not_stop_the_scrapes(self):
        # A request head far beyond any scraper's: refused or cut off, never buffered whole.
        with socket.create_connection((self.follower.host, self.follower.port), 30) as big:
            try:
                big.sendall(b"GET /metrics HTTP/1.1\r\nX: " + b"a" * (4 << 20) + b"\r\n\r\n")
                answer = big.recv(100)
            except (BrokenPipeError, ConnectionResetError):
                answer = b""
            self.assertFalse(answer.startswith(b"HTTP/1.1 200"), answer)
        # Connections that say nothing hold the server's threads only until its request
        # timeout; a scrape after them is answered.
        idle = [socket.create_connection((self.follower.host, self.follower.port), 30)
                for _ in range(4)]
        try:
            self.assertEqual(self.request("GET", "/metrics")[0], 200)
        finally:
            for connection in idle:
                connection.close()


class CommandLine(unittest.TestCase):
    def test_refused_combinations_and_addresses(self):
        for args in [["-metrics", "9602"], ["-follow", "-", "a"], ["-follow", "a", "-"],
                     ["-follow", "-svg", "chart.svg", "a"],
                     ["-follow", "-metrics", "host.example:1", "a"],
                     ["-follow", "-metrics", "127.0.0.1:65536", "a"],
                     ["-follow", "-metrics", "[::1", "a"]]:
            with self.subTest(args=args):
                result = subprocess.run([*harness.REPORT, *args], capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 2, result.stderr)

    def test_without_metrics_a_summary_line_every_ten_seconds(self):
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "ping.log")
            with open(log, "w") as file:
                file.write(start_line("h:1") + "\n" + reply(0, 0, 4) + "\n")
            with following("-follow", log, patience=60) as process:
                started = time.monotonic()
                line = process.stdout.readline().decode()
                waited = time.monotonic() - started
        self.assertEqual(run_replies(line, "h:1"), 1, line)
        self.assertGreater(waited, 5)  # not at once: the first comes after the interval

    def test_without_metrics_a_summary_line_at_the_end_of_input(self):
        log = "\n".join([start_line("h:1"), reply(0, 0, 4), reply(1, 2, 6), reply(2, 2, 6)])
        result = subprocess.run([*harness.REPORT, "-follow", "-"], input=log.encode(), capture_output=True,
                                timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The input's end ends the run: its probes are those up to its highest id.
        figures = ("replies 3, lost 1 (33.33%), duplicates 1, out of order 0, "
                   "rtt p50 5.96 p95 6.00 ms")
        self.assertRegex(result.stdout.decode().splitlines()[-1],
                         rf"^\S+ h:1: first \d+ s with the log's earlier lines: {re.escape(figures)}; run: "
                         rf"{re.escape(figures)}, jitter 0\.12 ms$")


if __name__ == "__main__":
    sys.exit(harness.main(sys.modules[__name__], ["report"]))
