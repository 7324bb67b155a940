"""The metrics endpoint of udprtt-echo -metrics and udprtt-report -follow -metrics against
clients that hold connections open: idle ones, slow request heads, slow bodies. Scrapes from
another address must still be answered.

    test_metrics_http.py --echo build/default/echo/udprtt-echo \\
        --report build/default/report/udprtt-report [GROUP...]
"""

import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import exposition
import harness

# The holders connect from one address, the scraper from another, as Prometheus does from its
# own host.
HOLDER = "127.0.0.1"
SCRAPER = "127.0.0.2"

# What each kind of holder sends first, and then one byte at a time.
HOLDS = {
    "idle": (b"", b""),
    "slow_head": (b"GET /metrics HTTP/1.1\r\n", b"X"),
    "slow_body": (b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", b"a"),
}


def raise_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))


def start_echo(test):
    """udprtt-echo -metrics on free ports; gives the metrics' host and port."""
    echo = subprocess.Popen([*harness.ECHO, "-listen", "127.0.0.1:0", "-metrics", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    test.addCleanup(lambda: (echo.kill(), echo.wait(), echo.stdout.close(), echo.stderr.close()))
    echo.stdout.readline()
    line = echo.stdout.readline().decode()
    test.assertIn("serving metrics on http://", line)
    host, port = re.search(r"http://([^/]+):(\d+)/metrics", line).groups()
    return host, int(port)


def start_report(test):
    """udprtt-report -follow -metrics on a free port; gives the metrics' host and port."""
    folder = tempfile.TemporaryDirectory()
    test.addCleanup(folder.cleanup)
    log = os.path.join(folder.name, "ping.log")
    open(log, "w").close()
    report = subprocess.Popen([*harness.REPORT, "-follow", "-metrics", "127.0.0.1:0", log],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    test.addCleanup(lambda: (report.kill(), report.wait(), report.stdout.close(),
                             report.stderr.close()))
    line = report.stderr.readline().decode()
    test.assertIn("serving metrics on http://", line)
    host, port = re.search(r"http://([^/]+):(\d+)/metrics", line).groups()
    return host, int(port)


def scrape(address):
    """One GET /metrics from the scraper's address, on a socket with a 1 s deadline; gives the
    response's bytes."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.settimeout(1.0)
        sock.bind((SCRAPER, 0))
        sock.connect(address)
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
        return received


def hold(address, count, first):
    """`count` connections from the holder's address, each having sent `first`. The connections
    are made without waiting: a server that stops accepting leaves them pending, not the test."""
    held = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        held.append(sock)
        sock.bind((HOLDER, 0))
        sock.setblocking(False)
        sock.connect_ex(address)
    if first:
        time.sleep(0.1)
        send_all(held, first)
    return held


def accept_queue(port):
    """How many connections wait in the accept queue of the listener on `port` (Linux's
    /proc/net/tcp* give it as a listening socket's rx_queue)."""
    waiting = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                local, state, queues = fields[1], fields[3], fields[4]
                if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                    waiting += int(queues.split(":")[1], 16)
    return waiting


def until_accepted(address, seconds=120):
    """Waits until the server has taken every pending connection: the held ones are then held by
    it, and a scrape does not queue behind their accept (which a slow, sanitized build on a busy
    machine may take seconds over) but only behind what the server does with them."""
    deadline = time.monotonic() + seconds
    while accept_queue(address[1]) and time.monotonic() < deadline:
        time.sleep(0.02)


def send_all(held, data):
    for sock in held:
        try:
            sock.send(data)
        except OSError:
            pass  # not connected yet, or closed by the server


class SlowClients(unittest.TestCase):
    """Held connections, 2 to 1000 of each kind, against each program: scrapes from another
    address are answered, while the holders trickle bytes."""

    def check(self, start):
        raise_file_limit(4096)
        for kind, (first, trickle) in HOLDS.items():
            for count in (2, 10, 100, 1000):
                with self.subTest(kind=kind, count=count):
                    address = start(self)
                    held = hold(address, count, first)
                    until_accepted(address)
                    try:
                        for _ in range(3):
                            response = scrape(address)
                            self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"),
                                            response[:100])
                            exposition.parse(response.split(b"\r\n\r\n", 1)[1].decode())
                            if trickle:
                                send_all(held, trickle)
                            time.sleep(0.5)
                    finally:
                        for sock in held:
                            sock.close()

    def test_echo(self):
        self.check(start_echo)

    def test_report(self):
        self.check(start_report)


class Requests(unittest.TestCase):
    def setUp(self):
        self.address = start_echo(self)

    def exchange(self, request, patience=30):
        """Sends `request`, then reads until the server closes; gives what came back."""
        with socket.create_connection(self.address, patience) as sock:
            sock.sendall(request)
            received = b""
            try:
                while chunk := sock.recv(65536):
                    received += chunk
            except ConnectionResetError:
                pass
            return received

    def test_a_get_with_a_body_is_refused(self):
        for headers in [b"Content-Length: 5\r\n", b"Transfer-Encoding: chunked\r\n"]:
            with self.subTest(headers=headers):
                answer = self.exchange(b"GET /metrics HTTP/1.1\r\n" + headers + b"\r\nhello")
                self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer)
        answer = self.exchange(b"GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)

    def test_a_request_trickled_past_the_deadline_is_cut_off(self):
        # A byte every half second keeps the connection busy but never makes a request: the
        # server closes it once its deadline (5 s from the connection) has passed.
        with socket.create_connection(self.address, 30) as sock:
            sock.sendall(b"GET /metrics HTTP/1.1\r\n")
            started = time.monotonic()
            closed = False
            while not closed and time.monotonic() - started < 30:
                try:
                    sock.sendall(b"X")
                    sock.settimeout(0.5)
                    sock.recv(100)  # an answer (408) or the end: either way, cut off
                    closed = True
                except socket.timeout:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
            self.assertTrue(closed, "still open after 30 s")

    def test_a_request_in_pieces_is_answered(self):
        with socket.create_connection(self.address, 30) as sock:
            for piece in [b"GET /met", b"rics HTTP/1.1\r\nHo", b"st: x\r\n", b"\r\n"]:
                sock.sendall(piece)
                time.sleep(0.1)
            received = b""
            while chunk := sock.recv(65536):
                received += chunk
        self.assertTrue(received.startswith(b"HTTP/1.1 200 OK\r\n"), received)


class StartUp(unittest.TestCase):
    def test_a_busy_port_is_named_with_the_systems_reason(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            for command, prefix in [
                    ([*harness.ECHO, "-listen", "127.0.0.1:0", "-metrics", str(port)],
                     "udprtt-echo: -metrics: "),
                    ([*harness.REPORT, "-follow", "-metrics", str(port), os.devnull],
                     "udprtt-report: ")]:
                with self.subTest(command=command[0]):
                    result = subprocess.run(command, capture_output=True, timeout=30)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.decode(), f"{prefix}cannot serve metrics on "
                                     f"127.0.0.1:{port}: Address already in use\n")


if __name__ == "__main__":
    sys.exit(harness.main(sys.modules[__name__], ["echo", "report"]))
