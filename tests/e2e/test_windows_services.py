#!/usr/bin/env python3
"""The Windows programs as services of Wine's service manager (sc, net): the client against
udprtt-echo on Linux, its lines appended to C:\\ProgramData\\udprtt\\logs\\NAME.log as the console
shows them, stopped promptly, started again as a new run, an error ending it as a stopped service
with its exit code; udprtt-echo.exe answering as a service; udprtt-report.exe following the logs'
folder as a service and, where the Windows build serves -metrics, scraped from Linux with the
figures of udprtt-report -json of the same log. Run in the Wine prefix of WINEPREFIX, whose
Wine server is up.

    test_windows_services.py --echo UDPRTT-ECHO --report UDPRTT-REPORT --windows FOLDER --wine-program WINE
"""
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

import harness

# The console's lines, as the client writes them (Linux's and Windows's alike).
START = re.compile(r"^Starting UDP ping to 127\.0\.0\.1:\d+$")
REPLY = re.compile(r"^" + harness.REPORT_TIME.decode() + r" \| Received: \d+ \| RTT: \d+ ms$")


def wine(*args):
    return subprocess.run([harness.OPTIONS.wine_program, *args], capture_output=True, text=True,
                          errors="replace", timeout=60)


def windows_path(path):
    """The Windows name of a Linux path, through Wine's Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def data_folder():
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    return os.path.join(prefix, "drive_c", "ProgramData", "udprtt")


def query(service):
    """The service's state and its two exit codes, as `sc query` tells them."""
    out = wine("sc", "query", service).stdout
    fields = dict(re.findall(r"^\s*(STATE|WIN32_EXIT_CODE|SERVICE_EXIT_CODE)\s*:\s*(\d+)", out,
                             re.MULTILINE))
    return {name: int(value) for name, value in fields.items()}


def wait_for(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {seconds} s")
        time.sleep(0.2)


def read_lines(path):
    try:
        with open(path, "rb") as log:
            return log.read().decode(errors="replace").splitlines()
    except FileNotFoundError:
        return []


class Services(unittest.TestCase):
    def service(self, name, program, *args):
        """Registers `name` running the Windows `program` with `args`; deleted after the test."""
        command = " ".join([windows_path(os.path.join(harness.OPTIONS.windows, program)), *args])
        created = wine("sc", "create", name, "binPath=", command)
        self.assertEqual(created.returncode, 0, created.stdout + created.stderr)
        self.addCleanup(lambda: wine("sc", "delete", name))
        self.addCleanup(lambda: wine("sc", "stop", name))

    def start(self, name):
        started = wine("net", "start", name)
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr)

    def stop(self, name):
        """Stops `name`, which must then be reported stopped. Wine's `net stop` may return while
        the service still reports a stop pending; how fast it stops is no test's to judge on a
        shared machine."""
        stopped = wine("net", "stop", name)
        self.assertEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr)
        wait_for(f"{name} reported stopped", lambda: query(name).get("STATE") == 1)

    def test_client_logs_its_lines_and_a_restart_is_a_new_run(self):
        log = os.path.join(data_folder(), "logs", "ping-service.log")
        if os.path.exists(log):
            os.remove(log)
        with harness.EchoServer("-listen", "127.0.0.1:0") as server:
            self.service("udprtt@ping-service", "client/udprtt.exe", "-server", "127.0.0.1",
                         "-port", str(server.port))
            for run in (1, 2):
                self.start("udprtt@ping-service")
                wait_for(f"three replies of run {run}",
                         lambda: sum(1 for line in read_lines(log)[-3:] if REPLY.match(line)) == 3)
                self.stop("udprtt@ping-service")
            lines = read_lines(log)
            time.sleep(1.5)  # a client left running would have written its next reply by now
            self.assertEqual(read_lines(log), lines, "lines written after the stop")
        self.assertEqual(query("udprtt@ping-service"),
                         {"STATE": 1, "WIN32_EXIT_CODE": 0, "SERVICE_EXIT_CODE": 0})
        starts = [n for n, line in enumerate(lines) if START.match(line)]
        self.assertEqual(len(starts), 2, lines)
        self.assertEqual(starts[0], 0, lines)
        for line in lines:
            self.assertTrue(START.match(line) or REPLY.match(line), f"{line!r} in {lines}")
        report = json.loads(subprocess.run([*harness.REPORT, "-json", log], capture_output=True,
                                           check=True).stdout)
        self.assertEqual([run["name"] for run in report["runs"]], ["ping-service"] * 2)
        self.assertEqual(sum(run["replies"] for run in report["runs"]), len(lines) - 2)

    def test_a_full_log_is_rotated_before_the_line_that_would_pass_64_mib(self):
        logs = os.path.join(data_folder(), "logs")
        os.makedirs(logs, exist_ok=True)
        log = os.path.join(logs, "rotated.log")
        for n in range(1, 9):
            with open(f"{log}.{n}", "w") as rotation:
                rotation.write(f"rotation {n}\n")
        # A sparse file: a live log with room for the start line and not for a reply after it.
        full = (64 << 20) - 40
        with open(log, "wb") as live:
            live.truncate(full)
        with harness.EchoServer("-listen", "127.0.0.1:0") as server:
            start = f"Starting UDP ping to 127.0.0.1:{server.port}\n"
            self.assertLessEqual(len(start), 40)
            self.service("udprtt@rotated", "client/udprtt.exe", "-server", "127.0.0.1", "-port",
                         str(server.port))
            self.start("udprtt@rotated")
            wait_for("a reply in the new log", lambda: any(REPLY.match(line)
                                                           for line in read_lines(log)))
            self.stop("udprtt@rotated")
        self.assertTrue(all(REPLY.match(line) for line in read_lines(log)), read_lines(log))
        self.assertEqual(os.path.getsize(f"{log}.1"), full + len(start))
        with open(f"{log}.1", "rb") as rotation:
            rotation.seek(full)
            self.assertEqual(rotation.read().decode(), start)
        for n in range(2, 9):
            self.assertEqual(read_lines(f"{log}.{n}"), [f"rotation {n - 1}"])
        self.assertEqual(sorted(name for name in os.listdir(logs) if name.startswith("rotated")),
                         ["rotated.log"] + [f"rotated.log.{n}" for n in range(1, 9)])
        for name in os.listdir(logs):
            if name.startswith("rotated"):
                os.remove(os.path.join(logs, name))

    def test_an_error_stops_the_service_with_the_programs_exit_code(self):
        cases = [
            # A command line it refuses: the usage's status, the message in the log.
            ("udprtt@bad-flag", ["-server", "127.0.0.1", "-port"], 2, "flag needs an argument"),
            # A server no name resolves.
            ("udprtt@bad-server", ["-server", "no-such-host.invalid", "-port", "9"], 1,
             "Error resolving address"),
        ]
        for name, args, status, message in cases:
            with self.subTest(name):
                log = os.path.join(data_folder(), "logs", name.split("@")[1] + ".log")
                self.service(name, "client/udprtt.exe", *args)
                wine("net", "start", name)
                self.assertEqual(
                    wait_for(f"{name} stopped",
                             lambda: (q := query(name)).get("STATE") == 1 and q),
                    # ERROR_SERVICE_SPECIFIC_ERROR, and the program's own status.
                    {"STATE": 1, "WIN32_EXIT_CODE": 1066, "SERVICE_EXIT_CODE": status})
                self.assertIn(message, "\n".join(read_lines(log)))

    def test_echo_answers_as_a_service(self):
        port = harness.free_port()
        self.service("udprtt-echo-test", "echo/udprtt-echo.exe", "-listen", f"127.0.0.1:{port}")
        self.start("udprtt-echo-test")
        with harness.udp_socket(bind=("127.0.0.1", 0), timeout=1) as sock:
            ping = b'{"Id":1,"Timestamp":"2026-12-18T12:00:00Z"}'

            def echoed():
                sock.sendto(ping, ("127.0.0.1", port))
                try:
                    return sock.recvfrom(2048)
                except socket.timeout:
                    return None
            reply, sender = wait_for("an echo", echoed)
        self.assertEqual((reply, sender), (ping, ("127.0.0.1", port)))
        self.stop("udprtt-echo-test")

    def test_exporter_follows_the_logs_folder(self):
        logs = os.path.join(data_folder(), "logs")
        os.makedirs(logs, exist_ok=True)
        log = os.path.join(logs, "exported.log")
        with open(log, "w") as written:
            written.write("Starting UDP ping to 127.0.0.1:9600\n"
                          "2026-12-18T12:00:00Z | Received: 0 | RTT: 12 ms\n"
                          "2026-12-18T12:00:01Z | Received: 1 | RTT: 14 ms\n"
                          "Starting UDP ping to 127.0.0.1:9600\n"
                          "2026-12-18T12:05:00Z | Received: 0 | RTT: 13 ms\n")
        port = harness.free_port()
        self.service("udprtt-exporter-test", "report/udprtt-report.exe", "-follow", "-metrics",
                     f"127.0.0.1:{port}", "C:\\ProgramData\\udprtt\\logs")
        wine("net", "start", "udprtt-exporter-test")
        state = wait_for("the exporter running or stopped",
                         lambda: query("udprtt-exporter-test").get("STATE") in (1, 4) and
                         query("udprtt-exporter-test"))
        self.assertEqual(state["STATE"], 4, f"the exporter service stopped: {state}")

        def page():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as got:
                    text = got.read().decode()
            except OSError:
                return None
            return text if 'udprtt_runs_total{log=' in text and 'name="exported"' in text else None
        text = wait_for("a page with the log", page)
        report = json.loads(subprocess.run([*harness.REPORT, "-json", log], capture_output=True,
                                           check=True).stdout)

        def figure(family):
            return sum(float(value) for value in re.findall(
                rf'^{family}{{[^}}]*name="exported"[^}}]*}} (\S+)$', text, re.MULTILINE))
        self.assertEqual(figure("udprtt_runs_total"), len(report["runs"]), text)
        self.assertEqual(figure("udprtt_replies_total"),
                         sum(run["replies"] for run in report["runs"]), text)
        self.stop("udprtt-exporter-test")


def arguments(parser):
    parser.add_argument("--windows", required=True,
                        help="the Windows build's folder (client/, echo/, report/ in it)")
    parser.add_argument("--wine-program", required=True, help="the Wine loader")


if __name__ == "__main__":
    sys.exit(harness.main(sys.modules[__name__], ["echo", "report"], arguments=arguments))
