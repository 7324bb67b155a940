"""The metrics endpoint of udprtt-echo -metrics and udprtt-report -follow -metrics against
clients that hold connections open: idle ones, slow request heads, slow bodies. Scrapes from
another address must still be answered.

    test_metrics_http.py --echo build/default/echo/udprtt-echo \\
        --report build/default/report/udprtt-report [GROUP...]
"""

import os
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
    served = harness.serve_echo(test, "-listen", "127.0.0.1:0")
    return served.host, served.port


def start_report(test):
    """udprtt-report -follow -metrics on a free port; gives the metrics' host and port."""
    folder = tempfile.TemporaryDirectory()
    test.addCleanup(folder.cleanup)
    log = os.path.join(folder.name, "ping.log")
    open(log, "w").close()
    served = harness.serve_report(test, log)
    return served.host, served.port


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


def exchange(address, request, patience=30):
    """Sends `request`, then reads until the server closes; gives what came back."""
    with socket.create_connection(address, patience) as sock:
        try:
            sock.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the whole request was sent: the answer is there to read
        received = b""
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
        return received


GET = b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
TEXT = b"text/plain; version=0.0.4; charset=utf-8"
OPENMETRICS = b"application/openmetrics-text; version=1.0.0; charset=utf-8"

# Requests and what each program answers them: the status, and the content type of a page.
REQUESTS = [
    # Paths and methods: GET and HEAD of /metrics only.
    (b"GET / HTTP/1.1\r\n\r\n", 404, None),
    (b"GET /metrics/x HTTP/1.1\r\n\r\n", 404, None),
    (b"GET /metricsx HTTP/1.1\r\n\r\n", 404, None),
    (b"GET /../metrics HTTP/1.1\r\n\r\n", 404, None),
    (b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\n\r\n", 404, None),
    (b"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 405, None),
    (b"PUT /metrics HTTP/1.1\r\n\r\n", 405, None),
    (b"DELETE /metrics HTTP/1.1\r\n\r\n", 405, None),
    # A GET takes no body.
    (GET + b"Content-Length: 5\r\n\r\nhello", 400, None),
    (GET + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400, None),
    (GET + b"Content-Length: 0\r\n\r\n", 200, TEXT),
    # A head past 16 KiB.
    (GET + b"X: " + b"a" * 20000 + b"\r\n\r\n", 431, None),
    # Versions.
    (b"GET /metrics HTTP/1.0\r\n\r\n", 200, TEXT),
    (b"GET /metrics HTTP/1.9\r\n\r\n", 505, None),
    (b"GET /metrics HTTP/2.0\r\n\r\n", 505, None),
    (b"GET /metrics HTTP/1.10\r\n\r\n", 400, None),
    (b"GET /metrics http/1.1\r\n\r\n", 400, None),
    (b"GET /metrics\r\n\r\n", 400, None),
    # Header bytes that no header may hold, and a CR that ends no line.
    (GET + b"A\0b: x\r\n\r\n", 400, None),
    (GET + b"A\x7f: x\r\n\r\n", 400, None),
    (GET + b"A: x\0y\r\n\r\n", 400, None),
    (GET + b"A: x\x7fy\r\n\r\n", 400, None),
    (GET + b"A: x\x01y\r\n\r\n", 400, None),
    (GET + b"A: x\ry\r\n\r\n", 400, None),
    (GET + b" folded: x\r\n\r\n", 400, None),
    # Accept, by weight, without regard to case.
    (GET + b"Accept: application/openmetrics-text;q=0, text/plain\r\n\r\n", 200, TEXT),
    (GET + b"Accept: APPLICATION/OpenMetrics-Text\r\n\r\n", 200, OPENMETRICS),
    (GET + b"Accept: text/plain;q=0.5, application/openmetrics-text;q=0.6\r\n\r\n", 200,
     OPENMETRICS),
    (GET + b"Accept: */*\r\n\r\n", 200, TEXT),
    (GET + b"Accept: image/png\r\n\r\n", 406, None),
]


def split(response):
    """(status, headers by lower-case name, body) of a response."""
    head, _, body = response.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = dict((name.strip().lower(), value.strip())
                   for name, _, value in (line.partition(b":") for line in lines[1:]))
    return int(lines[0].split(b" ")[1]), headers, body


class Requests(unittest.TestCase):
    """Every request of the table against both programs, which share one server."""

    def check(self, start):
        address = start(self)
        for request, status, page_type in REQUESTS:
            with self.subTest(request=request[:80]):
                got, headers, body = split(exchange(address, request))
                self.assertEqual(got, status, body[:200])
                self.assertEqual(int(headers[b"content-length"]), len(body))
                if page_type:
                    self.assertEqual(headers[b"content-type"], page_type)
                    exposition.parse(body.decode())

    def test_echo(self):
        self.check(start_echo)

    def test_report(self):
        self.check(start_report)

    def test_head_is_a_get_without_its_body(self):
        for start in (start_echo, start_report):
            with self.subTest(program=start.__name__):
                address = start(self)
                status, headers, body = split(exchange(address, b"HEAD /metrics HTTP/1.1\r\n\r\n"))
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(headers[b"content-type"], TEXT)
                # The page's length, as a GET gets it: an idle echo server's figures hold still.
                if start is start_echo:
                    _, _, page = split(exchange(address, b"GET /metrics HTTP/1.1\r\n\r\n"))
                    self.assertEqual(int(headers[b"content-length"]), len(page))

    def test_a_request_trickled_past_the_deadline_is_cut_off(self):
        address = start_echo(self)
        # A byte every half second keeps the connection busy but never makes a request: the
        # server closes it once its deadline (5 s from the connection) has passed.
        with socket.create_connection(address, 30) as sock:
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
        address = start_echo(self)
        with socket.create_connection(address, 30) as sock:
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
