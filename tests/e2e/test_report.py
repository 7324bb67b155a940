"""udprtt-report end to end: crafted logs in, the report (text, JSON, SVG) and exit status out."""

import json
import os
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import report_fixtures
from report_logs import reply, report_time, start_line

REPORT = os.environ.get("UDPRTT_REPORT", "build/default/report/udprtt-report")


def run(args, stdin=b""):
    return subprocess.run([REPORT, *args], input=stdin, capture_output=True, timeout=120)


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
        for expected in ["Run 1: h:1", "Lost:          2 (50.00%",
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
        self.assertIn("Run 1: h:1 (from " + path + ":1)\n  Replies:       0 (no replies: is the server "
                      "up and the port right?)\n", text)
        # A run that never started is named by its error, and told in that one line.
        self.assertIn("Run 2: not started: Error resolving address: lookup nowhere: no such host (from "
                      + path + ":2)\n\nRun 3: h:2", text)
        svg = os.path.join(self.dir.name, "chart.svg")
        self.report(log, "-svg", svg)
        root = ElementTree.parse(svg).getroot()
        texts = [t.text for t in root.iter("{http://www.w3.org/2000/svg}text")]
        self.assertIn("no replies: is the server up and the port right?", texts)
        self.assertIn("Run 2: not started: Error resolving address: lookup nowhere: no such host", texts)
        self.assertEqual(texts.count("no round-trip times to show"), 0)
        self.assertEqual(len(root.findall(".//*[@class='median']")), 1)  # only run 3 has a chart

    def test_crafted_ids_far_apart_are_counted_not_walked(self):
        log = "\n".join([reply(0, 0, 1), reply(1, 9000000000000000000, 1),
                         reply(2, -9223372036854775808, 1)]) + "\n"
        run_ = self.report(log)["runs"][0]
        self.assertEqual(run_["missing"], 18223372036854775806)
        self.assertEqual(run_["lowest_id"], -9223372036854775808)
        self.assertEqual(len(run_["loss_periods"]), 2)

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
        result = run([self.dir.name])  # a directory opens but cannot be read
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"reading ", result.stderr)

    def test_bad_command_line(self):
        for args, status in [(["-nope"], 2), (["-json=maybe"], 2), (["-h"], 0), (["-svg"], 2)]:
            result = run(args)
            self.assertEqual(result.returncode, status, args)
            self.assertIn(b"Usage of ", result.stderr)

    def test_garbage_is_counted_never_fatal(self):
        garbage = bytes(range(256)) * 40 + b"\n" + b"x" * 200000 + b"\n\x00\x00\n"
        log = (start_line("h:1") + "\n").encode() + garbage + (reply(0, 0, 3) + "\n").encode()
        got = self.report(log)
        self.assertEqual(got["runs"][0]["replies"], 1)
        self.assertEqual(got["unrecognised"]["count"], garbage.count(b"\n"))
        self.assertEqual(got["unrecognised"]["first"][0]["line"], 2)

    def test_unrecognised_list_is_capped(self):
        got = self.report("junk\n" * 50)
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

    def test_windows_redirections(self):
        log = "\r\n".join([start_line("h:1"), reply(0, 0, 3), reply(1, 1, 4)]) + "\r\n"
        for name, content in [("crlf", log.encode()), ("utf8-bom", b"\xef\xbb\xbf" + log.encode()),
                              ("utf16", log.encode("utf-16"))]:
            with self.subTest(name):
                got = self.report(content)
                self.assertEqual(got["unrecognised"]["count"], 0)
                self.assertEqual(got["runs"][0]["target"], "h:1")
                self.assertEqual(got["runs"][0]["replies"], 2)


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
        self.assertIn('Run 1: <script>alert("x")</script>&\\x1b', texts)
        self.assertIn("<b>&amp;\\uffff", texts)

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


def svg_parts(path):
    """The tinted loss buckets by class, the outage bands, and all the texts of an SVG chart."""
    root = ElementTree.parse(path).getroot()
    tints = {}
    for element in root.iter("{http://www.w3.org/2000/svg}rect"):
        kind = element.get("class", "")
        if kind.startswith("loss-") or kind == "outage":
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
        # 1 % scattered loss is a faint tint: most buckets under 5 %, none at 20 % or more.
        self.assertGreater(len(tints.get("loss-1", [])) + len(tints.get("loss-2", [])), 50)
        self.assertNotIn("loss-4", tints)
        legend = {"loss-1": "under 1%", "loss-2": "under 5%", "loss-3": "under 20%", "loss-4": "20% or more"}
        for kind, name in legend.items():
            self.assertEqual(name in texts, kind in tints, name)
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
        self.assertIn("  RTT level:     +25 ms for 3d00h00m00s from 2024-05-20T06:00:00+02:00 "
                      "(hourly median 48 ms, the run's 23 ms)", lines)

        tints, texts = svg_parts(svg)
        self.assertEqual(len(tints["outage"]), 1)
        self.assertIn("30m00s", texts)
        self.assertEqual(set(tints) - {"outage"}, {"loss-1"})  # 0.27 % everywhere
        # Days across the month, with no hour in sight.
        self.assertIn("05-13", texts)
        self.assertFalse([t for t in texts if t and len(t) == 5 and t[2] == ":"])

        shifts = json.loads(run(["-json", self.month]).stdout)["runs"][0]["rtt_level_shifts"]
        self.assertEqual(shifts, [{"from": "2024-05-20T06:00:00+02:00", "hours": 72, "median_ms": 48}])


if __name__ == "__main__":
    unittest.main()
