#!/usr/bin/env python3
"""A quick proof that a build of udprtt-report reads logs and writes its report, through a pipe
and on a terminal, with file names outside any one code page.

    test_report_smoke.py --report build/default/report/udprtt-report
    test_report_smoke.py --report "wine64 build/windows/report/udprtt-report.exe" --wine

For builds whose full suite can't run where they are tested (the Windows .exe under Wine), and
natively as a check of the terminal side. The names hold letters that no single Windows code
page has, so that only a program that hands the system UTF-16 finds its files.
"""
import os
import re
import subprocess
import sys
import tempfile

import harness
from terminal import Terminal

PATIENCE = 30.0  # Wine's first start in a prefix takes seconds on a busy machine
LOG = b"Starting UDP ping to h:1\n2024-05-01T12:00:00+02:00 | Received: 0 | RTT: 41 ms\n"
REPLIES = rb"(?m)^  Replies: *1, id 0 "
NAME = "B\u00fccher-\u03a9\u03bc\u03ad\u03b3\u03b1"  # Latin and Greek letters


def fail(message):
    sys.exit(f"report smoke: {message}")


def run(command, args, cwd, stdin=None, stream=None):
    """Status, standard output and standard error; `stream` ("stdout" or "stderr") goes to a
    terminal, whose text stands in for it."""
    terminal = Terminal() if stream else None
    outputs = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
    if terminal:
        outputs[stream] = terminal.follower
    proc = subprocess.Popen([*command, *args], cwd=cwd,
                            stdin=subprocess.DEVNULL if terminal else subprocess.PIPE, **outputs)
    try:
        if terminal:
            terminal.started()
            shown = terminal.read_until(timeout=PATIENCE)
            out, err = proc.communicate(timeout=PATIENCE)
            out, err = (shown, err) if stream == "stdout" else (out, shown)
        else:
            out, err = proc.communicate(stdin, timeout=PATIENCE)
    finally:
        proc.kill()
        proc.wait()
        if terminal:
            terminal.close()
    return proc.returncode, out, err


def check(condition, what, result):
    if not condition:
        fail(f"{what}: status {result[0]}, stdout {result[1]!r}, stderr {result[2]!r}")


def main(command):
    command = [*command[:-1], os.path.abspath(command[-1])]
    with tempfile.TemporaryDirectory() as folder:
        result = run(command, [], folder, stdin=LOG)
        check(result[0] == 0 and re.search(REPLIES, result[1]), "a log on standard input", result)
        print("report smoke: read a log on standard input")

        with open(os.path.join(folder, NAME + ".log"), "wb") as log:
            log.write(LOG)
        for stream in (None, "stdout"):
            chart = f"{NAME}-{stream or 'pipe'}.svg"
            result = run(command, ["-svg", chart, NAME + ".log"], folder, stream=stream)
            check(result[0] == 0 and re.search(REPLIES, result[1]), f"{NAME}.log", result)
            with open(os.path.join(folder, chart), "rb") as svg:
                check(b"<svg" in svg.read(), f"the chart {chart}", result)
            where = "a terminal" if stream else "a pipe"
            print(f"report smoke: read {NAME}.log and drew {chart}, the report on {where}")

        for stream in (None, "stderr"):
            result = run(command, [NAME + ".missing"], folder, stream=stream)
            expected = f"udprtt-report: cannot open {NAME}.missing: .+\n".encode()
            check(result[0] == 1 and re.fullmatch(expected, result[2]), "a missing file", result)
            where = "a terminal" if stream else "a pipe"
            print(f"report smoke: a missing file named intact in the error, on {where}")

        # A build without metrics (its usage screen says so) refuses -metrics as it reads the
        # command line, before it opens the log.
        if b"not this one" in run(command, ["-h"], folder)[2]:
            result = run(command, ["-follow", "-metrics", "9700", NAME + ".missing"], folder)
            check(result[0] == 2 and b"this build cannot serve metrics" in result[2],
                  "-metrics in a build without metrics", result)
            print("report smoke: -metrics refused on the command line by a build without metrics")


if __name__ == "__main__":
    harness.parse(__doc__, ["report"])
    main(harness.REPORT)
