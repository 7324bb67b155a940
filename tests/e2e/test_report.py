#!/usr/bin/env python3
"""udprtt-report end to end: crafted logs in, the report (text, JSON, SVG) and exit status out.

    test_report.py --report build/default/report/udprtt-report [GROUP...]
"""

import gzip
import json
import os
import pty
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import harness
import report_fixtures
import report_scenarios
from report_logs import reply, report_time, start_line


def run(args, stdin=b""):
    return subprocess.run([*harness.REPORT, *args], input=stdin, capture_output=True,
                          timeout=120)


class Logs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, content):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as file:
            file.write(content if isinstance(content, bytes) else content.encode())
        return path

    def report(self, content, *args):
        path = self.write("log.txt", content)
        result = run(["-json", *args, path])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        return json.loads(result.stdout)


class Counting(Logs):
    def test_loss_periods_duplicates_reordering_and_saturated_rtts(self):
        log = "\n".join([
            start_line("echo.example:9600"),
            reply(0, 0, 41), reply(1, 1, 43), reply(2, 2, 40),
            # 3, 4 and 5 lost
            reply(6, 6, 45), reply(7, 8, 42), reply(7, 7, 61), reply(8, 8, 42),
            reply(9, 9, 9223372036854), reply(10, 10, -9223372036854), reply(11, 11, -3),
            # 12 to 14 lost
            reply(15, 15, 44),
        ]) + "\n"
        got = self.report(log)
        run_ = got["runs"][0]
        self.assertEqual(run_["target"], "echo.example:9600")
        self.assertEqual(run_["first_time"], "2024-05-01T12:00:00+02:00")
        self.assertEqual(run_["last_time"], "2024-05-01T12:00:15+02:00")
        self.assertEqual(run_["span_seconds"], 15)
        self.assertEqual((run_["replies"], run_["unique_ids"]), (11, 10))
        self.assertEqual((run_["missing"], run_["duplicates"], run_["out_of_order"]), (6, 1, 1))
        self.assertEqual(run_["loss_percent"], 37.5)
        self.assertEqual(run_["loss_periods"], [
            {"first_id": 3, "last_id": 5, "count": 3, "after": report_time(2), "before": report_time(6)},
            {"first_id": 12, "last_id": 14, "count": 3, "after": report_time(11),
             "before": report_time(15)},
        ])
        self.assertEqual(run_["saturated"], {"no_timestamp": 1, "far_future": 1})
        self.assertEqual(run_["negative_rtts"], 1)
        rtt = run_["rtt_ms"]
        self.assertEqual((rtt["count"], rtt["min"], rtt["max"], rtt["p50"], rtt["p99"]), (9, -3, 61, 42, 61))
        self.assertEqual(run_["errors"], [])

    def test_text_report_tells_the_same(self):
        log = "\n".join([start_line("h:1"), reply(0, 0, 5), reply(3, 3, 7), "noise"]) + "\n"
        result = run([self.write("log.txt", log)])
        self.assertEqual(result.returncode, 0)
        text = result.stdout.decode()
        for expected in ["Run 1: log.txt, h:1", "Lost:          2 (50.00%",
                         "Short losses:  2 ids in 1 period of under 10 ids (0 single; -losses lists them)",
                         "min 5, avg 6.00, max 7", "Ended:         with no error line",
                         "Unrecognised lines: 1, at "]:
            self.assertIn(expected, text)
        self.assertNotIn("Outages:", text)
        listed = run(["-losses", self.write("log.txt", log)]).stdout.decode()
        self.assertIn("  Loss periods:  ids 1 to 2 (2): between 2024-05-01T12:00:00+02:00 and "
                      "2024-05-01T12:00:03+02:00\n", listed)

    def test_runs_without_replies_say_why(self):
        log = "\n".join([start_line("h:1"), "Error resolving address: lookup nowhere: no such host",
                         start_line("h:2"), reply(0, 0, 5)]) + "\n"
        path = self.write("log.txt", log)
        text = run([path]).stdout.decode()
        self.assertIn("Run 1: log.txt, h:1 (from " + path + ":1)\n  Replies:       0 (no replies: is the "
                      "server up and the port right?)\n", text)
        # A run that never started is named by its error, and told in that one line.
        self.assertIn("Run 2: log.txt, not started: Error resolving address: lookup nowhere: no such host "
                      "(from " + path + ":2)\n\nRun 3: log.txt, h:2", text)
        svg = os.path.join(self.dir.name, "chart.svg")
        self.report(log, "-svg", svg)
        root = ElementTree.parse(svg).getroot()
        texts = [t.text for t in root.iter("{http://www.w3.org/2000/svg}text")]
        self.assertIn("no replies: is the server up and the port right?", texts)
        self.assertIn("Run 2: log.txt, not started: Error resolving address: lookup nowhere: no such host",
                      texts)
        self.assertEqual(texts.count("no round-trip times to show"), 0)
        self.assertEqual(len(root.findall(".//*[@class='median']")), 1)  # only run 3 has a chart

    def test_crafted_ids_far_apart_are_counted_not_walked(self):
        log = "\n".join([reply(0, 0, 1), reply(1, 9000000000000000000, 1),
                         reply(2, -9223372036854775808, 1)]) + "\n"
        run_ = self.report(log)["runs"][0]
        self.assertEqual(run_["missing"], 18223372036854775806)
        self.assertEqual(run_["lowest_id"], -9223372036854775808)
        self.assertEqual(len(run_["loss_periods"]), 2)
        # Their downtime saturates rather than wrapping round to a negative length.
        text = run([self.write("log.txt", log)]).stdout.decode()
        self.assertIn("  Outages:       2, 106751991167300d15h30m07s in all; the longest:\n", text)

    def test_each_start_line_begins_a_run(self):
        log = "\n".join([start_line("a:1"), reply(0, 0, 1), reply(1, 1, 1),
                         start_line("b:2"), reply(5, 0, 2), "Error resolving address: no such host",
                         start_line("c:3")]) + "\n"
        runs = self.report(log)["runs"]
        self.assertEqual([r["target"] for r in runs], ["a:1", "b:2", None, "c:3"])
        self.assertEqual([r["duplicates"] for r in runs], [0, 0, 0, 0])
        self.assertEqual(runs[2]["errors"][0]["text"], "Error resolving address: no such host")

    def test_how_the_run_ended(self):
        cases = {
            "Error sending packet: no buffer space": 2,
            f"{report_time(9)} | Error receiving response message too long": 1,
        }
        for last, count in cases.items():
            with self.subTest(last):
                lines = [start_line("h:1"), reply(0, 0, 1), last]
                if count == 2:
                    lines.append(f"{report_time(9)} | Error receiving response use of closed network connection")
                errors = self.report("\n".join(lines) + "\n")["runs"][0]["errors"]
                self.assertEqual(len(errors), count)
                self.assertEqual(errors[0]["text"], last)
                self.assertEqual(errors[0]["line"], 3)


class BadInput(Logs):
    def test_empty_input(self):
        for args, stdin in [([], b""), ([os.devnull], b"")]:
            result = run(args, stdin)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stdout, b"No run of the client in 0 lines.\n")

    def test_missing_file_is_an_error_and_no_report(self):
        good = self.write("good.txt", start_line("h:1") + "\n")
        missing = os.path.join(self.dir.name, "missing.txt")
        result = run([good, missing])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"cannot open " + missing.encode() + b": No such file or directory", result.stderr)
        result = run([self.dir.name])  # a folder stands for its logs, and this one has none
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"no *.log file (nor a rotation of one) in the folder " + self.dir.name.encode(),
                      result.stderr)
        self.assertEqual(result.stdout, b"")

    def test_bad_command_line(self):
        for args, status in [(["-nope"], 2), (["-json=maybe"], 2), (["-h"], 0), (["-svg"], 2)]:
            result = run(args)
            self.assertEqual(result.returncode, status, args)
            self.assertIn(b"Usage of ", result.stderr)

    def test_options_after_file_names(self):
        log = self.write("log.txt", start_line("h:1") + "\n")
        result = run([log, "-json"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith(b"{"), result.stdout)
        result = run([log, "-nope"])
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith(b"flag provided but not defined: -nope\n"))
        result = run(["--", "-json"])  # after "--", a file name
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot open -json", result.stderr)

    def test_help_says_what_it_reads_and_version(self):
        result = run(["-h"])
        self.assertIn(b"standard input", result.stderr)
        result = run(["-version"])
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, rb"\Audprtt-report \d+\.\d+\.\d+\r?\n\Z")

    def test_garbage_is_counted_never_fatal(self):
        garbage = bytes(range(256)) * 40 + b"\n" + b"x" * 200000 + b"\n\x00\x00\n"
        log = (start_line("h:1") + "\n").encode() + garbage + (reply(0, 0, 3) + "\n").encode()
        got = self.report(log)
        self.assertEqual(got["runs"][0]["replies"], 1)
        self.assertEqual(got["unrecognised"]["count"], garbage.count(b"\n"))
        self.assertEqual(got["unrecognised"]["first"][0]["line"], 2)

    def test_unrecognised_list_is_capped(self):
        got = self.report("junk\n" * 50 + start_line("h:1") + "\n")
        self.assertEqual(got["unrecognised"]["count"], 50)
        self.assertEqual([u["line"] for u in got["unrecognised"]["first"]], list(range(1, 11)))

    def test_text_from_the_log_cannot_drive_the_terminal(self):
        log = start_line("h:1\x1b[2J\x07") + "\n" + report_time(0) + " | Error decoding response \x9b\xff\x00, bad\n"
        result = run([self.write("log.txt", log.encode("latin-1"))])
        self.assertEqual(result.returncode, 0)
        for byte in [b"\x1b", b"\x07", b"\x9b", b"\xff", b"\x00"]:
            self.assertNotIn(byte, result.stdout)
        self.assertIn(b"h:1\\x1b[2J\\x07", result.stdout)
        json.loads(run(["-json", self.write("log2.txt", log.encode("latin-1"))]).stdout)

    @unittest.skipIf(sys.platform == "win32", "names with control characters and a backslash")
    def test_names_reach_the_terminal_escaped(self):
        # ESC and a terminal-title sequence, CR, LF, TAB, a byte that is not UTF-8, U+202E.
        raw = b"n\x1b]0;t\x07\r\n\t\xff\xe2\x80\xae"
        shown = rb"n\x1b]0;t\x07\x0d\x0a\x09\xff\u202e"
        folder = os.fsencode(self.dir.name) + b"/"
        corrupt = self.write(os.fsdecode(raw + b".log.gz"), gzip.compress(b"x")[:12] + b"\xff" * 30)
        os.mkdir(folder + raw + b"-empty")
        log = self.write("log.txt", start_line("h:1") + "\n")
        cases = [
            ("cannot open", [folder + raw + b".log"], b"cannot open " + folder + shown + b".log: "),
            ("reading", [corrupt], b"reading " + folder + shown + b".log.gz: corrupt compressed data"),
            ("empty folder", [folder + raw + b"-empty"],
             b"in the folder " + folder + shown + b"-empty\n"),
            ("chart folder", [b"-svg", folder + raw + b"/c.svg", log],
             b"cannot create " + folder + shown + b"/c.svg: "),
            ("chart over a log", [b"-svg", corrupt, log],
             b"-svg " + folder + shown + b".log.gz would replace a file that is not an SVG"),
            ("same chart", [b"-svg", folder + raw + b".svg", b"-overview", folder + raw + b".svg", log],
             b"name the same file " + folder + shown + b".svg; "),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                result = run(args)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                for byte in [b"\x1b", b"\x07", b"\r", b"\t", b"\xff", b"\xe2\x80\xae"]:
                    self.assertNotIn(byte, result.stderr)
        # On POSIX a backslash is part of the name, shown doubled.
        path = self.write("back\\slash.log", start_line("h:1") + "\n" + reply(0, 0, 3) + "\n")
        result = run([path])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"Run 1: back\\\\slash, h:1 (from " + folder + rb"back\\slash.log:1)", result.stdout)

    def test_windows_redirections(self):
        log = "\r\n".join([start_line("h:1"), reply(0, 0, 3), reply(1, 1, 4)]) + "\r\n"
        for name, content in [("crlf", log.encode()), ("utf8-bom", b"\xef\xbb\xbf" + log.encode()),
                              ("utf16", log.encode("utf-16"))]:
            with self.subTest(name):
                got = self.report(content)
                self.assertEqual(got["unrecognised"]["count"], 0)
                self.assertEqual(got["runs"][0]["target"], "h:1")
                self.assertEqual(got["runs"][0]["replies"], 2)


class History(Logs):
    """Several files: read in time order, each run within its own file unless the same log, rotated,
    goes on in the next with its ids and times."""

    def run_lines(self, target, first_id, count, first_second):
        """A run's lines: its start line (none when `target` is None), then `count` replies."""
        lines = [] if target is None else [start_line(target)]
        lines += [reply(first_second + i, first_id + i, 30) for i in range(count)]
        return "\n".join(lines) + "\n"

    def test_file_sets_give_their_runs(self):
        week = 7 * 86400
        a, b = "a.example:9600", "b.example:9600"
        run_ = self.run_lines
        # Each case: its files (name, text, gzip it), then the runs the report must give: name,
        # target, replies, lost, and the files the run goes on in; or the file it must refuse.
        cases = [
            ("plain", [("b.log", run_(b, 0, 100, 0), False)],
             [("b", b, 100, 0, [])]),
            # The instance restarted after the rename: its new run starts the new file.
            ("rotated by rename", [("b.log", run_(b, 0, 50, 600), False),
                                   ("b.log.1", run_(b, 0, 100, 0), False)],
             [("b", b, 100, 0, []), ("b", b, 50, 0, [])]),
            ("copy and truncate", [("b.log", run_(None, 100, 100, 100), False),
                                   ("b.log.1", run_(b, 0, 100, 0), False)],
             [("b", b, 200, 0, ["b.log"])]),
            ("copy and truncate, compressed", [("b.log", run_(None, 150, 50, 150), False),
                                               ("b.log.1.gz", run_(b, 0, 100, 0), True)],
             [("b", b, 150, 50, ["b.log"])]),
            ("a month, three weeks compressed, any order",
             [("b.log", run_(b, 0, 63, 3 * week), False),
              ("b.log.3.gz", run_(b, 0, 60, 0), True),
              ("b.log.1", run_(b, 0, 62, 2 * week), False),
              ("b.log.2.gz", run_(b, 0, 61, week), True)],
             [("b", b, 60, 0, []), ("b", b, 61, 0, []), ("b", b, 62, 0, []), ("b", b, 63, 0, [])]),
            # Two logs cut at once: each goes on in its own next file, read after its first.
            ("two logs copied and truncated", [("b.log", run_(None, 100, 100, 105), False),
                                               ("a.log", run_(None, 100, 100, 100), False),
                                               ("b.log.1", run_(b, 0, 100, 5), False),
                                               ("a.log.1", run_(a, 0, 100, 0), False)],
             [("a", a, 200, 0, ["a.log"]), ("b", b, 200, 0, ["b.log"])]),
            ("out of argument order", [("c.log", run_(b, 0, 10, 900), False),
                                       ("a.log", run_(a, 0, 10, 0), False)],
             [("a", a, 10, 0, []), ("c", b, 10, 0, [])]),
            # Another log without its start line is a run of its own, named by its file.
            ("no start line", [("b.log", run_(b, 0, 100, 0), False),
                               ("c.log", run_(None, 500, 100, 400), False)],
             [("b", b, 100, 0, []), ("c", None, 100, 0, [])]),
            # The same name proves nothing when the ids go back, or in another folder.
            ("ids going back", [("b.log.1", run_(b, 0, 100, 0), False),
                                ("b.log", run_(None, 10, 20, 200), False)],
             [("b", b, 100, 0, []), ("b", None, 20, 0, [])]),
            ("another folder", [("one/b.log", run_(b, 0, 100, 0), False),
                                ("two/b.log", run_(None, 100, 100, 100), False)],
             [("b", b, 100, 0, []), ("b", None, 100, 0, [])]),
            # Lines, but none of the client's: an error naming the file, not "no run".
            ("another program's", [("b.log", run_(b, 0, 3, 0), False),
                                   ("notes.log", "hello\nworld\n", False)], "notes.log"),
            ("another program's, compressed", [("b.log", run_(b, 0, 3, 0), False),
                                               ("web.log.1.gz", "GET / HTTP/1.1\n" * 5, True)],
             "web.log.1.gz"),
            ("binary", [("b.log", run_(b, 0, 3, 0), False),
                        ("b.bin", bytes(range(256)).decode("latin-1") * 4, False)], "b.bin"),
        ]
        for name, files, runs in cases:
            with self.subTest(name):
                paths = []
                for file, text, compressed in files:
                    path = os.path.join(self.dir.name, name.replace(" ", "-"), file)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    data = text.encode("latin-1" if file.endswith(".bin") else "utf-8")
                    with open(path, "wb") as out:
                        out.write(gzip.compress(data) if compressed else data)
                    paths.append(path)
                result = run(["-json", *paths])
                if isinstance(runs, str):
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, b"")
                    refused = os.path.join(os.path.dirname(paths[0]), runs)
                    self.assertIn(refused.encode() + b" holds no line of udprtt in ", result.stderr)
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                got = json.loads(result.stdout)["runs"]
                self.assertEqual(
                    [(r["name"], r["target"], r["replies"], r["missing"],
                      [os.path.relpath(c["file"], os.path.dirname(paths[0])) for c in r["continued_in"]])
                     for r in got], runs)
                self.assertEqual([r["number"] for r in got], list(range(1, len(runs) + 1)))

    def test_a_log_restarted_and_rotated_adds_up_its_runs(self):
        # Three runs of one log over three files, the last to another target; a log of one run.
        week = [
            [start_line("b.example:9600")] + [reply(i, i, 10 + i) for i in range(10)],
            [start_line("b.example:9600")] + [reply(20 + i, i, 100) for i in range(10) if i != 5],
            [start_line("c.example:9600")] + [reply(40 + i, i, 20) for i in range(10)],
        ]
        paths = []
        for name, lines in zip(("b.log.2.gz", "b.log.1", "b.log"), week):
            data = ("\n".join(lines) + "\n").encode()
            paths.append(self.write(name, gzip.compress(data) if name.endswith(".gz") else data))
        single = self.write("c.log", "\n".join(week[0]) + "\n")
        text = run([*paths, single]).stdout.decode()
        self.assertIn(
            f"\nLog b, 2 targets: 3 runs in 3 files ({paths[0]} to {paths[2]})\n"
            f"  Time:          {report_time(0)} to {report_time(49)} (49s), 20s between runs\n"
            "  Replies:       29 (29 different ids)\n"
            "  Lost:          1 (3.33% of the ids its runs sent)\n"
            "  Short losses:  1 id in 1 period\n"
            "  Duplicates:    0\n"
            "  Out of order:  0\n"
            "  RTT:           min 10, avg 42.93, max 100, stddev 38.39 ms (29 replies)\n"
            f"                 p50 20, p90 100, p99 100 ms; max 100 ms at {report_time(20)}\n", text)
        self.assertNotIn("Log c", text)  # one run: its block is its total
        logs = json.loads(run(["-json", *paths, single]).stdout)["logs"]
        self.assertEqual([(log["name"], log["target"], log["files"], log["runs"]) for log in logs],
                         [("b", None, paths, 3), ("c", "b.example:9600", [single], 1)])
        self.assertEqual((logs[0]["missing"], logs[0]["loss_percent"], logs[0]["between_runs_seconds"]),
                         (1, 3.3333, 20))
        self.assertEqual({k: logs[0]["rtt_ms"][k] for k in ("count", "p50", "p90", "max_at")},
                         {"count": 29, "p50": 20, "p90": 100, "max_at": report_time(20)})
        # A window adds up only what falls in it.
        logs = json.loads(run(["-json", "-since", report_time(20), *paths]).stdout)["logs"]
        self.assertEqual((logs[0]["runs"], logs[0]["replies"]), (2, 19))

    def test_the_text_names_each_run_and_tells_where_it_goes_on(self):
        old = self.write("b.log.1", self.run_lines("b.example:9600", 0, 100, 0))
        new = self.write("b.log", self.run_lines(None, 100, 100, 100))
        other = self.write("c.log", self.run_lines(None, 500, 100, 400))
        text = run([new, other, old]).stdout.decode()
        self.assertIn(f"Run 1: b, b.example:9600 (from {old}:1)\n"
                      f"  Goes on in:    {new}:1 (the same log, rotated: its ids and times go on)\n",
                      text)
        self.assertIn(f"Run 2: c (no start line) (from {other}:1)\n", text)
        self.assertIn("  Replies:       200, ids 0 to 199 (200 different ids)\n", text)
        # With a window, the run goes on only in the files where the window has its lines.
        goes_on = f"  Goes on in:    {new}:1 (the same log, rotated: its ids and times go on)\n"
        for window, told in [(["-until", report_time(50)], False),  # the old file's part alone
                             (["-since", report_time(150)], True),  # the new file's part alone
                             (["-since", report_time(50), "-until", report_time(150)], True)]:
            with self.subTest(window=window):
                text = run([*window, new, old]).stdout.decode()
                self.assertIn(f"Run 1: b, b.example:9600 (from {old}:1)\n", text)
                self.assertEqual(goes_on in text, told, text)
        # Standard input has no name: its runs are told as ever.
        self.assertTrue(run([], start_line("h:1").encode() + b"\n").stdout.startswith(
            b"Run 1: h:1 (from (standard input):1)\n"))

    def test_a_compressed_log_cut_short_is_an_error(self):
        whole = gzip.compress(self.run_lines("h:1", 0, 2000, 0).encode())
        path = self.write("b.log.2.gz", whole[:len(whole) // 2])
        result = run([path])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"udprtt-report: reading " + path.encode() +
                         b": the compressed data ends early: the file is cut short\n")

    def test_a_compressed_log_padded_with_zeros_reads_whole(self):
        # As a tape block or a copy onto a disk image leaves it: gzip -t passes it.
        whole = gzip.compress(self.run_lines("h:1", 0, 50, 0).encode())
        got = self.report(whole + bytes(512))
        self.assertEqual(got["runs"][0]["replies"], 50)

    @unittest.skipUnless(sys.platform.startswith("linux"), "reads the peak memory of a child")
    def test_a_gzip_bomb_is_read_in_bounded_memory(self):
        # 512 MiB of zeros, one line without an end, after a run's lines: half a megabyte on disk,
        # as gzip members one after another (a member of a mebibyte each).
        chunks = [gzip.compress(self.run_lines("h:1", 0, 5, 0).encode())]
        chunks += [gzip.compress(bytes(1 << 20), 9)] * 512
        path = self.write("bomb.log.1.gz", b"".join(chunks))
        measure = ("import resource, subprocess, sys\n"
                   "result = subprocess.run(sys.argv[1:], capture_output=True)\n"
                   "print(result.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
                   "sys.stdout.flush(); sys.stdout.buffer.write(result.stdout)\n")
        result = subprocess.run([sys.executable, "-c", measure, *harness.REPORT, "-json", path],
                                capture_output=True, timeout=300)
        head, _, report = result.stdout.partition(b"\n")
        status, peak_kib = map(int, head.split())
        self.assertEqual(status, 0, result.stderr)
        self.assertLess(peak_kib, 100 * 1024)
        got = json.loads(report)
        self.assertEqual(got["runs"][0]["replies"], 5)
        self.assertEqual(got["unrecognised"]["count"], 1)  # the zeros, cut short


class Svg(Logs):
    def test_svg_is_well_formed_and_escapes_the_log(self):
        log = "\n".join([start_line('<script>alert("x")</script>&\x1b'), reply(0, 0, 5), reply(4, 4, 9),
                         report_time(5) + " | Error receiving response <b>&amp;\uffff"]) + "\n"
        svg = os.path.join(self.dir.name, "chart.svg")
        got = self.report(log, "-svg", svg)
        self.assertEqual(got["runs"][0]["missing"], 3)
        with open(svg, "rb") as file:
            content = file.read()
        root = ElementTree.fromstring(content)
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertNotIn(b"<script", content)
        texts = "".join(root.itertext())
        self.assertIn('Run 1: log.txt, <script>alert("x")</script>&\\x1b', texts)
        self.assertIn("<b>&amp;\\uffff", texts)
        # The panel's summary gives the run's jitter as the text report does: one pair, 5 -> 9 ms.
        self.assertEqual(got["runs"][0]["jitter_ms"]["rfc3550"], 0.25)
        self.assertIn("max 9 ms, jitter 0.25 ms\n", texts)

    def test_svg_of_nothing_and_an_unwritable_path(self):
        svg = os.path.join(self.dir.name, "empty.svg")
        self.report("", "-svg", svg)
        ElementTree.parse(svg)
        result = run(["-svg", os.path.join(self.dir.name, "no", "such", "dir.svg"), os.devnull])
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot create ", result.stderr)

    def test_flat_rtts_keep_headroom_and_the_legend_names_only_what_is_drawn(self):
        log = "\n".join([start_line("h:1")] + [reply(i, i, 20) for i in range(60)]) + "\n"
        svg = os.path.join(self.dir.name, "flat.svg")
        self.report(log, "-svg", svg)
        root = ElementTree.parse(svg).getroot()
        texts = [t.text for t in root.iter("{http://www.w3.org/2000/svg}text")]
        y_labels = [float(t) for t in texts if t and t.replace(".", "").isdigit()]
        self.assertGreater(max(y_labels), 20)
        self.assertIn("median RTT", texts)
        for absent in ["none", "under 1%", "under 5%", "under 20%", "20% or more"]:
            self.assertNotIn(absent, texts)
        self.assertFalse([t for t in texts if t and t.startswith(("outage", "lost ids per"))])

    def test_a_run_over_midnight_has_dates_under_its_hours(self):
        log = "\n".join([start_line("h:1")] + [reply(s, s, 20) for s in range(0, 4 * 3600, 10)]) + "\n"
        svg = os.path.join(self.dir.name, "night.svg")
        self.report(log, "-svg", svg)  # from 12:00 to 16:00 in the log's zone: one date
        texts = [t.text for t in ElementTree.parse(svg).getroot().iter("{http://www.w3.org/2000/svg}text")]
        self.assertIn("report time, 2024-05-01 (UTC+02:00)", texts)
        late = "\n".join([start_line("h:1")] + [reply(s, s, 20) for s in range(10 * 3600, 16 * 3600, 10)])
        self.report(late + "\n", "-svg", svg)  # 22:00 to 04:00
        texts = [t.text for t in ElementTree.parse(svg).getroot().iter("{http://www.w3.org/2000/svg}text")]
        self.assertIn("report time (UTC+02:00)", texts)
        self.assertEqual([t for t in texts if t and t.startswith("2024-05-0") and len(t) == 10],
                         ["2024-05-01", "2024-05-02"])
        self.assertIn("00:00", texts)


class OldLogs(Logs):
    # What a client that wrote replies raw left in its log, replayed by hand: a reply whose bytes
    # drive the terminal and forge two replies, a second healthy run and a line of its own.
    FORGED = (
        (start_line("echo.example:9600") + "\n" + reply(0, 0, 40) + "\n" + reply(1, 1, 41) + "\n"
         + report_time(2) + " | Error decoding response ").encode()
        + b"\x1b]0;owned\x07\x1b[2J\n"
        + ("\n".join([reply(3, 2, 12), reply(4, 3, 11), start_line("echo.example:9600"),
                      reply(5, 0, 10), reply(6, 1, 10)])
           + "\nx, invalid byte 0x1B where a value should begin\n").encode())

    def test_lines_inside_a_raw_reply_are_not_counted(self):
        got = self.report(self.FORGED)
        self.assertEqual(len(got["runs"]), 1)
        run_ = got["runs"][0]
        self.assertEqual((run_["replies"], run_["highest_id"]), (2, 1))
        self.assertEqual(got["unrecognised"]["count"], 0)
        self.assertEqual(got["lines"], 10)
        [error] = run_["errors"]
        self.assertEqual(error["line"], 4)
        self.assertTrue(error["text"].startswith(
            report_time(2) + " | Error decoding response \\x1b]0;owned\\x07\\x1b[2J\\x0a"))
        self.assertTrue(error["text"].endswith("\\x0ax, invalid byte 0x1B where a value should begin"))

    def test_the_next_run_after_a_raw_reply_counts(self):
        log = self.FORGED + "\n".join([start_line("b:1"), reply(20, 0, 3), reply(21, 1, 3)]).encode() + b"\n"
        got = self.report(log)
        self.assertEqual([(r["target"], r["replies"]) for r in got["runs"]],
                         [("echo.example:9600", 2), ("b:1", 2)])
        result = run([self.write("log.txt", log)])
        self.assertNotIn(b"\x1b", result.stdout)
        self.assertEqual(result.stdout.count(b"Run "), 2)


class CraftedLogs(Logs):
    @unittest.skipUnless(sys.platform.startswith("linux"), "reads the peak memory of a child")
    def test_memory_stays_bounded_on_a_log_of_start_lines(self):
        # 1.2 million runs: once 480 bytes of memory each, now the first and last 100 only.
        path = self.write("starts.log", b"Starting UDP ping to a:1\n" * 1_200_000)
        measure = ("import resource, subprocess, sys\n"
                   "status = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode\n"
                   "print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
        # A sanitizer build keeps freed memory aside for a while (256 MiB by default): less here,
        # so that what is measured is what the report holds.
        environment = dict(os.environ)
        environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"
        result = subprocess.run([sys.executable, "-c", measure, *harness.REPORT, "-json", path],
                                capture_output=True, timeout=300, env=environment)
        status, peak_kib = map(int, result.stdout.split())
        self.assertEqual(status, 0, result.stderr)
        # Far above what the report needs, even under a sanitizer; far below 480 bytes a line.
        self.assertLess(peak_kib, 200 * 1024)
        got = json.loads(run(["-json", path]).stdout)
        self.assertEqual(got["runs_not_kept"], 1_200_000 - 200)
        self.assertEqual(got["runs"][100]["number"], 1_200_000 - 99)
        text = run([path]).stdout
        self.assertIn(b"... 1199800 runs between these, counted but not kept", text)


class Silence(Logs):
    def test_no_reply_for_the_last_seconds(self):
        replies = [start_line("h:1")] + [reply(i, i, 5) for i in range(6)]
        cases = [  # how the run ends; seconds from its last reply to its end, None if unknown
            ([report_time(15) + " | Error receiving response connection refused"], 10),
            (["Error sending packet: unreachable",
              report_time(16) + " | Error receiving response use of closed network connection"], 11),
            ([report_time(6) + " | Error receiving response x"], 1),  # within a request's time
            ([], None),  # interrupted, or still running: the log cannot tell
        ]
        for ending, seconds in cases:
            with self.subTest(ending=ending):
                path = self.write("log.txt", "\n".join(replies + ending) + "\n")
                got = json.loads(run(["-json", path]).stdout)["runs"][0]
                self.assertEqual(got["no_reply_at_end_seconds"], seconds)
                self.assertEqual(got["missing"], 0)
                shown = seconds is not None and seconds >= 2
                text = run([path]).stdout.decode()
                # On the Lost line, in the words of an outage's length: a dead run never reads
                # as 0.00% alone.
                line = (f"  Lost:          0 (0.00% of the ids in that range); then no reply for the "
                        f"last {seconds}s (not counted)\n")
                self.assertEqual(line in text, shown, text)
                svg = os.path.join(self.dir.name, "chart.svg")
                run(["-svg", svg, path])
                tints, texts = svg_parts(svg)
                self.assertEqual(f"no reply for the last {seconds}s" in texts[1], shown)
                self.assertEqual(len(tints.get("silence", [])), int(shown))


class Window(Logs):
    # One reply a second from 23:59:00 (+02:00) to 00:01:00, with an outage of 20 ids across
    # midnight (23:59:50 to 00:00:09): each day keeps its replies and tells its part as silence.
    MIDNIGHT = 12 * 3600

    def content(self):
        seconds = [s for s in range(self.MIDNIGHT - 60, self.MIDNIGHT + 61)
                   if not self.MIDNIGHT - 10 <= s < self.MIDNIGHT + 10]
        return "\n".join([start_line("h:1")] + [reply(s, s, 5) for s in seconds]) + "\n"

    def log(self):
        return self.write("log.txt", self.content())

    def test_a_bad_time_is_a_usage_error_naming_its_option(self):
        log = self.log()
        for args, first_line in [
            (["-since", "2024-05-32"], b'invalid value "2024-05-32" for flag -since: day 32 out of '
                                       b"range [1,31] for 2024-05; give a date, 2026-12-01"),
            (["-until", "tomorrow"], b'invalid value "tomorrow" for flag -until: give a date'),
            # An empty value is no window at all: refused, not taken as the whole log.
            (["-since", ""], b'invalid value "" for flag -since: give a date'),
            (["-until=", "-since", "2024-05-02"], b'invalid value "" for flag -until: give a date'),
            (["-since", "2024-05-02", "-until", "2024-04-30T12:00:00Z"],
             b"-until 2024-04-30T12:00:00Z is not after -since 2024-05-02"),
            (["-follow", "-since", "2024-05-02"], b"-since, -until and -days are for the whole"),
        ]:
            with self.subTest(args=args):
                result = run([*args, log])
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.startswith(first_line), result.stderr)
                self.assertIn(b"\nUsage of ", result.stderr)
                self.assertEqual(result.stdout, b"")

    def test_a_window_inside_the_outage_says_the_target_was_silent_throughout(self):
        log = self.log()
        window = ["-since", "2024-05-01T23:59:52+02:00", "-until", "2024-05-02T00:00:05+02:00"]
        text = run([*window, log]).stdout.decode()
        self.assertEqual(text.splitlines()[2],
                         f"h:1 (from {log}:1): silent throughout the window, no reply since "
                         "2024-05-01T23:59:49+02:00 (its last before the window) until "
                         "2024-05-02T00:00:10+02:00 (its first after it): 20s without a reply")
        got = json.loads(run(["-json", *window, log]).stdout)
        self.assertEqual(got["runs"], [])
        self.assertEqual(got["silent_throughout"], [
            {"target": "h:1", "file": log, "line": 1, "last_reply_before": "2024-05-01T23:59:49+02:00",
             "first_reply_after": "2024-05-02T00:00:10+02:00", "seconds": 20}])

    def test_days_and_a_window_as_a_user_types_them(self):
        log = self.log()
        text = run(["-days", log]).stdout.decode()
        self.assertIn("  Day           Replies            Lost         Outages    Silent    p50    p99  "
                      "Jitter (ms)\n", text)
        self.assertRegex(text, r"\n  2024-05-01 +50 +0 \(0\.00%\) +- +10s +5 +5 +0\.00\n"
                               r"  2024-05-02 +51 +0 \(0\.00%\) +- +10s +5 +5 +0\.00\n")
        got = self.report(self.content(), "-days")
        self.assertNotIn("window", got)
        run_ = got["runs"][0]
        self.assertEqual(run_["missing"], 20)  # the whole run counts the outage whole
        self.assertEqual([(day["date"], day["replies"], day["missing"], day["no_reply_seconds"])
                          for day in run_["days"]],
                         [("2024-05-01", 50, 0, 10), ("2024-05-02", 51, 0, 10)])

        # A day's jitter is its own: one late reply four seconds before midnight, on a day of
        # 1 and 2 ms, moves its mean IPDV a little, where the smoothed jitter ends near 20 ms.
        late = [start_line("h:1")] + [reply(s, s, 180 if s == self.MIDNIGHT - 4 else 1 + s % 2)
                                      for s in range(self.MIDNIGHT - 600, self.MIDNIGHT + 600)]
        late = self.write("late.txt", "\n".join(late) + "\n")
        self.assertRegex(run(["-days", late]).stdout.decode(),
                         r"\n  2024-05-01 +600 .* 2 +2 +1\.59\n  2024-05-02 +600 .* 1 +2 +1\.00\n")
        day = json.loads(run(["-json", "-days", late]).stdout)["runs"][0]["days"][0]["jitter_ms"]
        self.assertEqual(day, {"pairs": 599, "rfc3550": 19.838, "ipdv_mean": 1.591, "ipdv_p50": 1,
                               "ipdv_p95": 1})

        got = self.report(self.content(), "-since", "2024-05-02")
        self.assertEqual(got["window"], {"since": "2024-05-02", "until": None})
        run_ = got["runs"][0]
        self.assertEqual((run_["target"], run_["replies"], run_["missing"]), ("h:1", 51, 0))
        self.assertEqual(run_["no_reply_at_start_seconds"], 10)
        text = run(["-since", "2024-05-02", log]).stdout.decode()
        self.assertTrue(text.startswith("Window: from 2024-05-02 on\n\nRun 1: log.txt, h:1 ("), text)
        self.assertIn("; no reply for the first 10s of the window (not counted)\n", text)
        result = run(["-until", "2024-05-01T00:00:00Z", log])
        self.assertEqual((result.returncode, result.stdout),
                         (0, b"No lines before 2024-05-01T00:00:00Z (102 lines read).\n"))


class ChartSafety(Logs):
    LOG = "\n".join([start_line("h:1"), reply(0, 0, 5), reply(1, 1, 6)]) + "\n"

    def assert_refused(self, args, stdin=b"", message=b""):
        before = self.contents()
        result = run(args, stdin)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertIn(message, result.stderr)
        self.assertEqual(self.contents(), before)  # nothing written, nothing left behind

    def contents(self):
        """Every file of the test's directory and what it holds."""
        files = {}
        for name in os.listdir(self.dir.name):
            with open(os.path.join(self.dir.name, name), "rb") as file:
                files[name] = file.read()
        return files

    def test_the_chart_never_replaces_a_log(self):
        log = self.write("ping.log", self.LOG)
        old = self.write("old.svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n")
        same = os.path.join(self.dir.name, ".", "ping.log")
        cases = [
            ("the chart's name forgotten", ["-svg", log], self.LOG.encode(), b"not an SVG chart"),
            ("arguments swapped", ["-svg", log, old], b"", b"not an SVG chart"),
            ("the log given twice", ["-svg", log, log], b"", b"names a log being read"),
            ("another name for the log", ["-svg", same, log], b"", b"names a log being read"),
            ("a chart being read", ["-svg", old, old], b"", b"names a log being read"),
        ]
        for name, args, stdin, message in cases:
            with self.subTest(name):
                self.assert_refused(args, stdin, message)
        with open(log, "rb") as standard_input:  # the log given on standard input
            result = subprocess.run([*harness.REPORT, "-svg", old], stdin=standard_input, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(log, "rb") as standard_input:
            result = subprocess.run([*harness.REPORT, "-svg", log], stdin=standard_input, capture_output=True)
        self.assertEqual(result.returncode, 2)
        with open(log, "rb") as file:
            self.assertEqual(file.read(), self.LOG.encode())

    @unittest.skipUnless(hasattr(os, "mkfifo"), "needs named pipes")
    def test_only_a_regular_file_is_replaced_and_nothing_waits(self):
        # Refused before anything is read or written: a pipe would make the report wait for a
        # writer, and a link would be replaced or lead the chart elsewhere.
        log = self.write("ping.log", self.LOG)
        real = self.write("real.svg", "<svg/>")
        cases = [
            ("a named pipe", os.mkfifo, os.remove, b"is a pipe, not a regular file"),
            ("a folder", os.mkdir, os.rmdir, b"is a folder, not a regular file"),
            ("a link to a chart", lambda path: os.symlink(real, path), os.remove,
             b"is a symbolic link, not a regular file"),
            ("a dangling link", lambda path: os.symlink(path + ".nowhere", path), os.remove,
             b"is a symbolic link, not a regular file"),
        ]
        for number, (what, make, remove, message) in enumerate(cases):
            with self.subTest(what):
                chart = os.path.join(self.dir.name, f"chart{number}.svg")
                make(chart)
                kind = os.lstat(chart).st_mode
                try:
                    result = subprocess.run([*harness.REPORT, "-svg", chart, log],
                                            capture_output=True, timeout=30)
                except subprocess.TimeoutExpired:
                    self.fail(f"-svg to {what} still waits")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"udprtt-report: -svg " + chart.encode() + b" " + message,
                              result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(os.lstat(chart).st_mode, kind)
                remove(chart)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["ping.log", "real.svg"])
        with open(real, "rb") as file:
            self.assertEqual(file.read(), b"<svg/>")
        result = run(["-svg", os.devnull, log])
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"is a device, not a regular file", result.stderr)

    def test_a_chart_replaces_a_chart_and_only_one(self):
        log = self.write("ping.log", self.LOG)
        chart = os.path.join(self.dir.name, "rtt.svg")
        self.report(self.LOG, "-svg", chart)
        first = os.stat(chart)
        self.report(self.LOG, "-svg", chart)
        self.assertNotEqual(os.stat(chart).st_ino, first.st_ino)  # a new file, renamed into place
        ElementTree.parse(chart)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["log.txt", "ping.log", "rtt.svg"])
        empty = self.write("empty.svg", b"")
        self.assert_refused(["-svg", empty, log], message=b"not an SVG chart")

    @unittest.skipUnless(hasattr(os, "openpty"), "needs a terminal")
    def test_standard_input_from_a_terminal_is_announced(self):
        leader, follower = pty.openpty()
        try:
            proc = subprocess.Popen(harness.REPORT, stdin=follower, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            os.close(follower)
            os.write(leader, b"\x04")  # end of input, as Ctrl-D gives it
            out, err = proc.communicate(timeout=60)
        finally:
            os.close(leader)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"reading the log from standard input, a terminal", err)
        self.assertEqual(out, b"No run of the client in 0 lines.\n")


def svg_parts(path):
    """The tinted loss columns by class, the bands of no reply, and all the texts of an SVG chart."""
    root = ElementTree.parse(path).getroot()
    tints = {}
    for element in root.iter("{http://www.w3.org/2000/svg}rect"):
        kind = element.get("class", "")
        if kind.startswith("loss-") or kind in ("outage", "silence"):
            tints.setdefault(kind, []).append(element)
    texts = [t.text for t in root.iter("{http://www.w3.org/2000/svg}text")]
    return tints, texts


class Scale(Logs):
    """A day and a month of one reply a second, with scattered loss and one outage each."""

    @classmethod
    def setUpClass(cls):
        cls.fixtures = tempfile.TemporaryDirectory()
        cls.day = os.path.join(cls.fixtures.name, "day.log")
        cls.month = os.path.join(cls.fixtures.name, "month.log")
        report_fixtures.write(report_fixtures.THE_DAY, cls.day)
        report_fixtures.write(report_fixtures.THE_MONTH, cls.month)

    @classmethod
    def tearDownClass(cls):
        cls.fixtures.cleanup()

    def text_and_svg(self, log, *args):
        svg = os.path.join(self.dir.name, "chart.svg")
        result = run(["-svg", svg, *args, log])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode().splitlines(), svg

    def test_the_day_leads_with_its_outage(self):
        lines, svg = self.text_and_svg(self.day)
        lost = next(i for i, line in enumerate(lines) if line.startswith("  Lost:"))
        self.assertEqual(lines[lost + 1], "  Outages:       5m00s from 2024-05-01T10:00:00+02:00, "
                                          "ids 36000 to 36299 (300)")
        self.assertRegex(lines[lost + 2], r"^  Short losses:  \d+ ids in \d+ periods of under 10 ids")
        self.assertFalse([line for line in lines if "RTT level" in line])

        tints, texts = svg_parts(svg)
        self.assertEqual(len(tints["outage"]), 1)
        self.assertIn("5m00s", texts)
        # 1 % scattered loss is one class from end to end, not a barcode; the legend gives the
        # whole scale, the same for every panel.
        self.assertEqual(set(tints) - {"outage"}, {"loss-2"})
        for name in ["under 0.3%", "0.3% to 3%", "3% to 15%", "15% or more"]:
            self.assertIn(name, texts)
        # Hours across the day, and its date once.
        self.assertIn("10:00", texts)
        self.assertIn("report time, 2024-05-01 (UTC+02:00)", texts)

        every = run(["-losses", self.day]).stdout.decode().splitlines()
        periods = json.loads(run(["-json", self.day]).stdout)["runs"][0]["loss_periods"]
        listed = [line for line in every if line.startswith(("  Loss periods:", " " * 17 + "id"))]
        self.assertEqual(len(listed), len(periods))
        self.assertIn("ids 36000 to 36299 (300): between 2024-05-01T09:59:59+02:00 and "
                      "2024-05-01T10:05:00+02:00", listed[[p["first_id"] for p in periods].index(36000)])

    def test_the_month_shows_its_outage_and_three_days_of_higher_rtt(self):
        lines, svg = self.text_and_svg(self.month)
        lost = next(i for i, line in enumerate(lines) if line.startswith("  Lost:"))
        self.assertEqual(lines[lost + 1], "  Outages:       30m00s from 2024-05-12T14:00:00+02:00, "
                                          "ids 1000800 to 1002599 (1800)")
        self.assertIn("  RTT level:     from 2024-05-20T06:00:00+02:00 for 3d00h00m00s: 48 ms "
                      "(before and after 23 ms)", lines)

        tints, texts = svg_parts(svg)
        self.assertEqual(len(tints["outage"]), 1)
        self.assertIn("30m00s", texts)
        self.assertEqual(set(tints) - {"outage"}, {"loss-1"})  # 0.27 % everywhere
        # Days across the month, with no hour in sight.
        self.assertIn("05-13", texts)
        self.assertFalse([t for t in texts if t and len(t) == 5 and t[2] == ":"])

        shifts = json.loads(run(["-json", self.month]).stdout)["runs"][0]["rtt_level_shifts"]
        self.assertEqual(shifts, [{"from": "2024-05-20T06:00:00+02:00", "hours": 72, "seconds": 259200, "median_ms": 48,
                                   "before_ms": 23, "after_ms": 23}])


class Scenarios(Logs):
    """Logs of the kinds an operator meets (report_scenarios.py), told in text, JSON and chart."""

    def scenario(self, name):
        path = os.path.join(self.dir.name, name + ".log")
        report_scenarios.write(report_scenarios.SCENARIOS[name](), path)
        svg = os.path.join(self.dir.name, name + ".svg")
        result = run(["-svg", svg, path])
        self.assertEqual(result.returncode, 0, result.stderr)
        return path, result.stdout.decode(), svg

    def test_flapping_is_told_in_totals_and_every_label_names_its_own_band(self):
        path, text, svg = self.scenario("flapping")
        got = json.loads(run(["-json", path]).stdout)["runs"][0]
        outages = got["outages"]
        self.assertEqual(len(outages), 40)
        self.assertEqual(outages, sorted(outages, key=lambda o: o["from"]))
        total = sum(o["seconds"] for o in outages)
        self.assertEqual(total, 3450)
        self.assertIn("  Outages:       40, 57m30s in all; the longest:\n"
                      "                 3m00s from 2024-05-01T00:05:00+02:00, ids 300 to 479 (180)\n", text)
        self.assertIn("                 ... and 35 shorter outages (-losses lists them all)\n", text)
        self.assertNotIn("(-losses lists them all)", run(["-losses", path]).stdout.decode())

        root = ElementTree.parse(svg).getroot()
        ns = "{http://www.w3.org/2000/svg}"
        bands = [(float(r.get("x")), float(r.get("x")) + float(r.get("width")))
                 for r in root.iter(ns + "rect") if r.get("class") == "outage"]
        self.assertEqual(len(bands), 40)
        labels = [t for t in root.iter(ns + "text") if t.get("font-size") == "11" and t.text.endswith("s")]
        ticks = [line for line in root.iter(ns + "line") if line.get("class") == "label-tick"]
        self.assertGreater(len(labels), 1)
        self.assertEqual(len(ticks), len(labels))
        boxes = sorted((float(t.get("x")) - 3.25 * len(t.text) - 4, float(t.get("x")) + 3.25 * len(t.text) + 4)
                       for t in labels)
        for left, right in zip(boxes, boxes[1:]):
            self.assertLessEqual(left[1], right[0], "labels overlap")
        # Each tick runs from its label down to the band of that outage (bands come longest first).
        longest_first = [o["seconds"] for o in sorted(outages, key=lambda o: -o["seconds"])]
        for label, tick in zip(labels, ticks):
            x = float(tick.get("x2"))
            under = [longest_first[i] for i, band in enumerate(bands) if band[0] <= x <= band[1]]
            self.assertIn(report_seconds(label.text), under, label.text)

    def test_a_dead_run_draws_its_silence_to_the_end(self):
        path, text, svg = self.scenario("silent-end")
        self.assertIn("  Lost:          0 (0.00% of the ids in that range); then no reply for the last "
                      "59m59s (not counted)\n", text)
        tints, texts = svg_parts(svg)
        self.assertEqual(len(tints["silence"]), 1)
        self.assertIn("59m59s", texts)
        self.assertIn("01:00", texts)  # the axis runs to the error line, an hour on
        self.assertIn("no reply for the last 59m59s", texts[1])
        # A summary too long for its line goes on onto a second rather than losing its jitter.
        self.assertTrue(texts[1].endswith("59m59s,"), texts[1])
        self.assertTrue(texts[2].startswith("RTT p50 21 /") and texts[2].endswith(", jitter 0.12 ms"),
                        texts[2])
        # The long error line wraps at a word, and nothing runs off the picture.
        footer = [t for t in texts if t and ("recvfrom" in t or t.startswith("Ended at"))]
        self.assertEqual(len(footer), 2, footer)
        whole = "Ended at " + path + ":4: " + report_scenarios.silent_end().ending(None)
        shown = footer[0] + " " + footer[1].removesuffix("...")
        self.assertTrue(whole.startswith(shown), footer)
        self.assertTrue(footer[1].endswith(")") or whole[len(shown)] == " ", footer)
        for line in texts:
            self.assertLessEqual(len(line or ""), 132, line)

    def test_outliers_are_marked_and_timed(self):
        _, text, svg = self.scenario("outliers")
        self.assertIn("p99 27 ms; max 3000 ms at 2024-05-01T03:00:17+02:00\n", text)
        root = ElementTree.parse(svg).getroot()
        marks = root.findall(".//*[@class='outlier']")
        self.assertEqual(len(marks), 1)
        self.assertEqual(marks[0].get("d").count("M"), 10)
        _, texts = svg_parts(svg)
        self.assertIn("3000 ms", texts)
        self.assertLess(max(float(t) for t in texts if t and t.isdigit()), 3000)  # the axis stays low

    def test_spikes_above_the_scale_in_every_column_stay_readable(self):
        # A day with a spike every 200 s: a mark over each column, none touching the next, and
        # the highest named below them on a ground of its own.
        log = "\n".join([start_line("h:1")] + [reply(i, i, 900 + i // 200 if i % 200 == 7 else 20)
                                               for i in range(86400)]) + "\n"
        svg = os.path.join(self.dir.name, "spikes.svg")
        self.assertEqual(run(["-svg", svg, self.write("spikes.log", log)]).returncode, 0)
        root = ElementTree.parse(svg).getroot()
        path = root.find(".//*[@class='outlier']").get("d")
        marks = [tuple(map(float, m.split("l")[0].split())) + (float(m.split("h")[1].rstrip("Z")),)
                 for m in path.split("M")[1:]]
        self.assertGreater(len(marks), 250)  # one a column
        self.assertTrue(all(b[0] - a[0] > a[2] for a, b in zip(marks, marks[1:])))
        ground = root.find(".//*[@class='outlier-label']")
        self.assertGreaterEqual(float(ground.get("y")), marks[0][1] + 8)  # below the marks
        self.assertIn("1331 ms", svg_parts(svg)[1])

    def test_a_short_run_marks_each_lost_id_and_keeps_the_class_of_its_rate(self):
        path, _, svg = self.scenario("short-run")
        tints, texts = svg_parts(svg)
        self.assertEqual(set(tints), {"loss-2"})  # 1% in ten minutes, as over a week
        missing = json.loads(run(["-json", path]).stdout)["runs"][0]["missing"]
        marks = ElementTree.parse(svg).getroot().findall(".//*[@class='lost-id']")
        self.assertEqual(marks[0].get("d").count("M"), missing)
        self.assertIn(f"{missing} short losses (under 10 ids)", texts)

    def test_changes_of_the_rtt_are_steps_in_time(self):
        cases = [  # scenario, the lines of RTT level and episodes its report holds
            ("route-change", ["  RTT level:     from 2024-05-04T00:00:00+02:00: 86 ms (was 16 ms), to the end"]),
            ("route-detour", ["  RTT level:     from 2024-05-02T00:00:00+02:00 for 3d00h00m00s: 49 ms "
                              "(before and after 24 ms)"]),
            # The daily cycle is no change; the hour 30 ms up is, and the six bursts are episodes.
            ("bufferbloat", ["  RTT level:     from 2024-05-01T13:00:00+02:00 for 1h00m00s: 55 ms "
                             "(before 23 ms, after 28 ms)",
                             "  RTT episodes:  20m00s from 2024-05-01T03:05:00+02:00, peak 963 ms",
                             "                 ... and 1 shorter episode (-json lists them all)"]),
            ("quiet-day", []),
            # A quarter of an hour is told to the minute, as a week is.
            ("step", ["  RTT level:     from 2024-05-01T00:08:00+02:00: 151 ms (was 31 ms), to the end"]),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                path, text, svg = self.scenario(name)
                # The chart names each change where it begins.
                root = ElementTree.parse(svg).getroot()
                ns = "{http://www.w3.org/2000/svg}"
                marks = [line for line in root.iter(ns + "line") if line.get("class") == "level-change"]
                labels = [t.text for t in root.iter(ns + "text") if t.get("class") == "level-label"]
                levels = [e for e in expected if e.startswith("  RTT level:")]
                self.assertEqual((len(marks), len(labels)), (len(levels), len(levels)))
                if name == "step":
                    self.assertEqual(labels, ["151 ms from 00:08, to the end (was 31 ms)"])
                told = [line for line in text.splitlines()
                        if line.startswith(("  RTT level:", "  RTT episodes:")) or
                        ("..." in line and "episode" in line)]
                self.assertEqual(told, [e for e in expected if e.startswith("  RTT") or "..." in e])
                for line in expected:
                    self.assertIn(line + "\n", text)
                got = json.loads(run(["-json", path]).stdout)["runs"][0]
                self.assertEqual(len(got["rtt_episodes"]), 6 if name == "bufferbloat" else 0)

    def test_the_axis_follows_a_change_of_the_zones_offset(self):
        _, text, svg = self.scenario("summer-time")
        self.assertIn("  Outages:       10m00s from 2024-03-31T09:00:00+02:00", text)
        root = ElementTree.parse(svg).getroot()
        ns = "{http://www.w3.org/2000/svg}"
        texts = [t.text for t in root.iter(ns + "text")]
        self.assertIn("report time (UTC+01:00, then UTC+02:00)", texts)
        self.assertIn("UTC+02:00 from here", texts)
        # The outage the text places at 09:00 is drawn between the ticks of 08:00 and 10:00.
        ticks = {t.text: float(t.get("x")) for t in root.iter(ns + "text") if t.text in ("08:00", "10:00")}
        [band] = [r for r in root.iter(ns + "rect") if r.get("class") == "outage"]
        middle = float(band.get("x")) + float(band.get("width")) / 2
        self.assertAlmostEqual(middle, (ticks["08:00"] + ticks["10:00"]) / 2, delta=3)


class Overview(Logs):
    """-overview: a page with a row per log (its rotations joined) over the logs' common time axis."""

    def logs(self):
        """Six files: a log and its rotation, one log cut before its start line."""
        def named(scenario, target, **changes):
            scenario.target = target
            for key, value in changes.items():
                setattr(scenario, key, value)
            return scenario
        start = report_scenarios.START
        logs = {
            "flapping.log": named(report_scenarios.flapping(), "flapping.example:9600"),
            "short.log": named(report_scenarios.uniform_loss(0.01, 10 * 60), "short.example:9600"),
            "dead.log": named(report_scenarios.silent_end(), "dead.example:9600"),
            "lossy.log.1": named(report_scenarios.uniform_loss(0.01, 3600), "lossy.example:9600"),
            "lossy.log": named(report_scenarios.uniform_loss(0.01, 3600), "lossy.example:9600",
                                 start=start + report_scenarios.datetime.timedelta(hours=5)),
        }
        paths = []
        for name, scenario in logs.items():
            paths.append(os.path.join(self.dir.name, name))
            report_scenarios.write(scenario, paths[-1])
        cut = list(named(report_scenarios.uniform_loss(0, 600), "-").lines())[1:]
        paths.append(self.write("cut.log", "\n".join(cut) + "\n"))
        return paths

    def test_folders_of_several_hosts_give_a_lane_each(self):
        # The same two logs gathered from two hosts, "b" silent for a minute from host-2 only, in
        # the rotation that host-2 compressed: a rotated file is its log's, on its own vantage.
        folders = []
        for host in ("host-1", "host-2"):
            folders.append(os.path.join(self.dir.name, host))
            os.makedirs(folders[-1])
            for name, down in (("a", False), ("b", host == "host-2")):
                lines = [start_line(name + ".example:9600")] + [
                    reply(s, s, 20) for s in range(600) if not (down and 100 <= s < 160)]
                text = ("\n".join(lines) + "\n").encode()
                if down:
                    with open(os.path.join(folders[-1], name + ".log.1.gz"), "wb") as log:
                        log.write(gzip.compress(text))
                    text = ("\n".join([start_line(name + ".example:9600")] +
                                      [reply(s, s, 20) for s in range(1000, 1600)]) + "\n").encode()
                with open(os.path.join(folders[-1], name + ".log"), "wb") as log:
                    log.write(text)
            with open(os.path.join(folders[-1], "notes.txt"), "w") as other:
                other.write("not a log\n")
        overview = os.path.join(self.dir.name, "all.svg")
        result = run(["-overview", overview, folders[1] + "/", folders[0]])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().count("\nRun "), 4)  # five runs; "Run 1" opens it
        root = ElementTree.parse(overview).getroot()
        ns = "{http://www.w3.org/2000/svg}"
        rows = {g.find(ns + "title").text: g for g in root.iter(ns + "g") if g.get("class") == "row"}
        self.assertEqual(sorted(rows), ["a, a.example:9600", "b, b.example:9600"])
        lanes = {name: [lane.find(ns + "title").text for lane in row.iter(ns + "g") if lane.get("class") == "lane"]
                 for name, row in rows.items()}
        self.assertEqual(lanes["b, b.example:9600"],
                         ["b, b.example:9600 from host-1", "b, b.example:9600 from host-2"])
        outages = [[r for r in lane.iter(ns + "rect") if r.get("class") == "outage"]
                   for lane in rows["b, b.example:9600"].iter(ns + "g") if lane.get("class") == "lane"]
        self.assertEqual([len(o) for o in outages], [0, 1])

    def test_one_row_per_log_on_one_axis_and_the_report_unchanged(self):
        paths = self.logs()
        overview = os.path.join(self.dir.name, "overview.svg")
        result = run(["-overview", overview, *paths])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, run(paths).stdout)
        self.assertEqual(run(["-json", "-overview", overview, *paths]).stdout, run(["-json", *paths]).stdout)

        ns = "{http://www.w3.org/2000/svg}"
        root = ElementTree.parse(overview).getroot()
        self.assertLessEqual(float(root.get("width")), 1400)
        rows = {g.find(ns + "title").text.split(",")[0]: g for g in root.iter(ns + "g")
                if g.get("class") == "row"}
        # Each row by its log's name and beside it its target, in the order of the names; the
        # log with no start line by its name alone.
        names = ["cut", "dead, dead.example:9600", "flapping, flapping.example:9600",
                 "lossy, lossy.example:9600", "short, short.example:9600"]
        self.assertEqual([g.find(ns + "title").text for g in root.iter(ns + "g") if g.get("class") == "row"],
                         names)
        kinds = {name: {r.get("class") for r in row.iter(ns + "rect")} for name, row in rows.items()}
        self.assertIn("outage", kinds["flapping"])
        self.assertIn("silence", kinds["dead"])
        self.assertIn("loss-2", kinds["lossy"])  # 1%, as -svg tints it
        self.assertNotIn("outage", kinds["lossy"])
        # The two hours of the lossy log's files and the hours between them on one strip: the gap
        # between them has no data.
        self.assertIn("no-data", kinds["lossy"])
        figures = [t.text for t in rows["flapping"].iter(ns + "text")]
        self.assertEqual(figures[:2], ["flapping, flap...g.example:9600", "24.9%"])
        self.assertEqual(figures[4], "40")  # outages

    def test_a_change_of_level_is_marked_where_a_column_hides_it(self):
        # A quarter of an hour with a step in it, beside a day: a column is minutes wide, and the
        # step's seven minutes would be one column's median.
        paths = []
        for name in ("step", "quiet-day"):
            paths.append(os.path.join(self.dir.name, name + ".log"))
            report_scenarios.write(report_scenarios.SCENARIOS[name](), paths[-1])
        overview = os.path.join(self.dir.name, "overview.svg")
        self.assertEqual(run(["-overview", overview, *paths]).returncode, 0)
        ns = "{http://www.w3.org/2000/svg}"
        root = ElementTree.parse(overview).getroot()
        marks = {g.find(ns + "title").text.split(",")[0]:
                 [m.find(ns + "title").text for m in g.iter(ns + "g") if m.get("class") == "level-change"]
                 for g in root.iter(ns + "g") if g.get("class") == "row"}
        self.assertEqual(marks, {"quiet-day": [], "step": [
            "RTT 151 ms (was 31 ms) from 2024-05-01T00:08:00+02:00 for 7m00s"]})

    def test_refused_with_follow_and_where_it_would_replace_a_log(self):
        log = self.write("ping.log", start_line("h:1") + "\n" + reply(0, 0, 5) + "\n")
        chart = os.path.join(self.dir.name, "chart.svg")
        for what, args, message in [
                ("with -follow", ["-follow", "-overview", chart, log], b"-follow goes without -svg and -overview"),
                ("over a log", ["-overview", log, log], b"-overview " + log.encode() + b" names a log being read"),
                ("the -svg file", ["-svg", chart, "-overview", chart, log], b"name the same file"),
        ]:
            with self.subTest(what):
                result = run(args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(chart))


def report_seconds(length):
    """Seconds of a length as the report writes it: "2m05s"."""
    seconds, number = 0, ""
    for c in length:
        if c.isdigit():
            number += c
        else:
            seconds += int(number) * {"d": 86400, "h": 3600, "m": 60, "s": 1}[c]
            number = ""
    return seconds


if __name__ == "__main__":
    sys.exit(harness.main(sys.modules[__name__], ["report"]))
