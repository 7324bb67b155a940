#!/usr/bin/env python3
"""End-to-end tests of udprtt-echo over loopback.

    test_echo.py PATH-TO-udprtt-echo [GROUP...]

Each GROUP is one of the test classes below; without one, all run.
"""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

ECHO = None  # the binary, from the command line

START_LINE = re.compile(r"^udprtt-echo listening on ((?:\S+:\d+ ?)+)\n$")
COUNTERS_LINE = re.compile(
    r"^udprtt-echo: received (?P<received>\d+) datagrams, echoed (?P<echoed>\d+) "
    r"\((?P<bytes>\d+) bytes\); dropped (?P<rate_limited>\d+) by rate limit, "
    r"(?P<loop_guarded>\d+) by loop guard, (?P<queue_full>\d+) by full delay queue, "
    r"(?P<send_failed>\d+) by send errors; lost (?P<lost>\d+) and duplicated "
    r"(?P<duplicated>\d+) on purpose\n$")


class Server:
    """A running udprtt-echo; stop() ends it with a signal and gives its counters."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([ECHO, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        if not ready:
            self.proc.kill()
            raise AssertionError("no start line within 30 s")
        self.start_line = self.proc.stdout.readline().decode()
        match = START_LINE.match(self.start_line)
        if not match:
            self.proc.kill()
            raise AssertionError(f"bad start line {self.start_line!r}, stderr "
                                 f"{self.proc.stderr.read()!r}")
        self.addresses = match.group(1).split()
        self.port = int(self.addresses[0].rsplit(":", 1)[1])

    def stop(self, signum=signal.SIGINT):
        self.proc.send_signal(signum)
        out, err = self.proc.communicate(timeout=30)
        assert self.proc.returncode == 0, (self.proc.returncode, err)
        assert err == b"", err
        match = COUNTERS_LINE.match(out.decode())
        assert match, out
        return {name: int(value) for name, value in match.groupdict().items()}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def client(family=socket.AF_INET, bind=None, timeout=5.0):
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    if bind:
        sock.bind(bind)
    sock.settimeout(timeout)
    return sock


def receive_all(sock, quiet=0.5):
    """Every datagram that arrives until none has come for `quiet` seconds."""
    got = []
    sock.settimeout(quiet)
    try:
        while True:
            got.append(sock.recv(70000))
    except socket.timeout:
        pass
    return got


class Echo(unittest.TestCase):
    SIZES = [0, 1, 2, 100, 1472, 1473, 9000, 65507]

    def echo_every_size(self, sock, address):
        for size in self.SIZES:
            datagram = os.urandom(size)
            sock.sendto(datagram, address)
            reply, sender = sock.recvfrom(70000)
            self.assertEqual(reply, datagram, size)
            self.assertEqual(sender[1], address[1])

    def test_localhost_is_both_loopbacks_byte_for_byte(self):
        with Server("-listen", "localhost:0") as server:
            self.assertEqual(server.addresses,
                             [f"127.0.0.1:{server.port}", f"[::1]:{server.port}"])
            with client() as v4, client(socket.AF_INET6) as v6:
                self.echo_every_size(v4, ("127.0.0.1", server.port))
                self.echo_every_size(v6, ("::1", server.port))
            counters = server.stop()
        self.assertEqual(counters["echoed"], 2 * len(self.SIZES))
        self.assertEqual(counters["bytes"], 2 * sum(self.SIZES))

    def test_empty_host_is_every_interface(self):
        with Server("-listen", ":0") as server:
            self.assertEqual(server.addresses,
                             [f"0.0.0.0:{server.port}", f"[::]:{server.port}"])
            with client() as v4, client(socket.AF_INET6) as v6:
                for sock, host in ((v4, "127.0.0.1"), (v6, "::1")):
                    sock.sendto(b"ping", (host, server.port))
                    self.assertEqual(sock.recv(100), b"ping")
            server.stop()

    def test_many_sources_over_many_workers_get_every_reply(self):
        with Server("-listen", "127.0.0.1:0", "-workers", "4", "-rate", "0") as server:
            socks = [client() for _ in range(8)]
            try:
                expected = set()
                for round_ in range(20):
                    for i, sock in enumerate(socks):
                        for k in range(5):
                            datagram = f"{i}/{round_}/{k}".encode()
                            expected.add((i, datagram))
                            sock.sendto(datagram, ("127.0.0.1", server.port))
                    for i, sock in enumerate(socks):
                        for _ in range(5):
                            expected.remove((i, sock.recv(100)))
                self.assertEqual(expected, set())
            finally:
                for sock in socks:
                    sock.close()
            self.assertEqual(server.stop()["echoed"], 8 * 20 * 5)


class LoopGuard(unittest.TestCase):
    def assert_unanswered(self, source_port):
        # The server listens on 127.0.0.1 only, so 127.0.0.2 may use any port, its own included.
        with Server("-listen", "127.0.0.1:0", "-rate", "0") as server:
            port = server.port if source_port == "own" else source_port
            try:
                guarded = client(bind=("127.0.0.2", port))
            except PermissionError:
                self.skipTest(f"binding port {port} needs privileges")
            with guarded, client() as normal:
                for _ in range(3):
                    guarded.sendto(b"loop?", ("127.0.0.1", server.port))
                normal.sendto(b"fine", ("127.0.0.1", server.port))
                self.assertEqual(normal.recv(100), b"fine")
                self.assertEqual(receive_all(guarded), [])
            counters = server.stop()
        self.assertEqual(counters["loop_guarded"], 3)
        self.assertEqual(counters["echoed"], 1)

    def test_source_on_the_servers_own_port(self):
        self.assert_unanswered("own")

    def test_privileged_source_ports(self):
        for port in (7, 1000, 1023):
            with self.subTest(port=port):
                self.assert_unanswered(port)

    def test_first_unprivileged_port_is_answered(self):
        with Server("-listen", "127.0.0.1:0") as server:
            try:
                sock = client(bind=("127.0.0.2", 1024))
            except OSError as error:
                self.skipTest(f"port 1024: {error}")
            with sock:
                sock.sendto(b"hi", ("127.0.0.1", server.port))
                self.assertEqual(sock.recv(100), b"hi")
            server.stop()


class RateLimit(unittest.TestCase):
    def test_flood_is_cut_while_another_source_gets_every_reply(self):
        # 100 per second with a burst of 10; the flood takes a few milliseconds to send.
        flood = 150
        with Server("-listen", "127.0.0.1:0", "-rate", "100") as server:
            with client() as noisy, client(bind=("127.0.0.2", 0)) as quiet:
                start = time.monotonic()
                for i in range(flood):
                    noisy.sendto(b"%d" % i, ("127.0.0.1", server.port))
                elapsed = time.monotonic() - start
                answered = len(receive_all(noisy))
                self.assertGreaterEqual(answered, 10)
                self.assertLessEqual(answered, 10 + 100 * elapsed + 5)
                for i in range(10):
                    quiet.sendto(b"q%d" % i, ("127.0.0.1", server.port))
                self.assertEqual(len(receive_all(quiet)), 10)
            counters = server.stop()
        self.assertEqual(counters["received"], flood + 10)
        self.assertEqual(counters["rate_limited"], flood - answered)
        self.assertEqual(counters["echoed"], answered + 10)


class Impairments(unittest.TestCase):
    def test_delay_holds_each_reply_without_holding_back_the_rest(self):
        with Server("-listen", "127.0.0.1:0", "-delay", "300ms") as server:
            # Bound before the receiver waits on it (a socket otherwise gets its port at its first
            # send).
            with client(bind=("127.0.0.1", 0), timeout=10) as sock:
                arrived = {}

                def receive():
                    while len(arrived) < 5:
                        reply = sock.recv(100)
                        arrived[int(reply)] = time.monotonic()

                receiver = threading.Thread(target=receive)
                receiver.start()
                sent = []
                for i in range(5):
                    sent.append(time.monotonic())
                    sock.sendto(b"%d" % i, ("127.0.0.1", server.port))
                    time.sleep(0.2)
                receiver.join(30)
            server.stop()
        self.assertEqual(len(arrived), 5)
        for i in range(5):
            self.assertGreaterEqual(arrived[i] - sent[i], 0.28, i)
        # Each reply comes on its own time (0.8 s apart from first to last, as they were sent),
        # not all at once; loosely, for a busy machine.
        self.assertGreaterEqual(arrived[4] - arrived[0], 0.3)

    def test_loss_and_duplication(self):
        cases = [  # options, copies of each datagram expected (None: anything between)
            (["-loss", "100"], 0),
            (["-duplicate", "100"], 2),
            (["-loss", "100", "-duplicate", "100"], 0),
            (["-duplicate", "100", "-delay", "50ms"], 2),
            (["-loss", "50"], None),
        ]
        count = 100
        for options, copies in cases:
            with self.subTest(options=options):
                with Server("-listen", "127.0.0.1:0", "-rate", "0", *options) as server:
                    with client() as sock:
                        for i in range(count):
                            sock.sendto(b"%d" % i, ("127.0.0.1", server.port))
                            if i % 20 == 19:
                                time.sleep(0.01)  # keep well inside the socket buffers
                        replies = receive_all(sock)
                    counters = server.stop()
                if copies is None:
                    self.assertTrue(count * 0.2 <= len(replies) <= count * 0.8, len(replies))
                    self.assertEqual(len(set(replies)), len(replies))
                else:
                    self.assertEqual(sorted(replies), sorted([b"%d" % i for i in range(count)] *
                                                             copies))
                self.assertEqual(counters["echoed"], len(replies))
                self.assertEqual(counters["lost"], count - len(set(replies)))


class Lifecycle(unittest.TestCase):
    def test_signals_end_it_with_the_counters(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum):
                with Server("-listen", "127.0.0.1:0") as server:
                    self.assertEqual(server.start_line,
                                     f"udprtt-echo listening on 127.0.0.1:{server.port}\n")
                    with client() as sock:
                        sock.sendto(b"abc", ("127.0.0.1", server.port))
                        sock.recv(100)
                    counters = server.stop(signum)
                self.assertEqual(counters["received"], 1)
                self.assertEqual(counters["bytes"], 3)

    def run_failing(self, *args):
        proc = subprocess.run([ECHO, *args], capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 1, proc)
        self.assertEqual(proc.stdout, b"")
        return proc.stderr.decode()

    def test_port_in_use(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("127.0.0.1", 0))
            port = holder.getsockname()[1]
            self.assertEqual(self.run_failing("-listen", f"127.0.0.1:{port}"),
                             f"udprtt-echo: listen 127.0.0.1:{port}: Address already in use\n")

    def test_second_instance_on_the_same_port(self):
        # Our own sockets share their port among themselves, never with another instance.
        with Server("-listen", "127.0.0.1:0") as first:
            self.assertEqual(self.run_failing("-listen", f"127.0.0.1:{first.port}"),
                             f"udprtt-echo: listen 127.0.0.1:{first.port}: "
                             "Address already in use\n")
            first.stop()

    def test_address_not_on_this_machine(self):
        self.assertEqual(self.run_failing("-listen", "192.0.2.1:0"),
                         "udprtt-echo: listen 192.0.2.1:0: Cannot assign requested address\n")


class CommandLine(unittest.TestCase):
    def test_help(self):
        proc = subprocess.run([ECHO, "-h"], capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout, b"")
        usage = proc.stderr.decode()
        self.assertTrue(usage.startswith("Usage of udprtt-echo:\n"), usage)
        for option in ("delay", "duplicate", "listen", "loss", "rate", "workers"):
            self.assertIn(f"  -{option} ", usage)

    def test_bad_command_lines(self):
        cases = [
            (["-workers", "abc"], 'invalid value "abc" for flag -workers: not a whole number'),
            (["-workers", "0"], 'invalid value "0" for flag -workers: not in 1..1024'),
            (["-rate", "-3"], 'invalid value "-3" for flag -rate: not a whole number'),
            (["-loss", "150"], 'invalid value "150" for flag -loss: not a percentage'),
            (["-duplicate", "nan"], 'invalid value "nan" for flag -duplicate: not a percentage'),
            (["-delay", "5"], 'invalid value "5" for flag -delay: missing unit'),
            (["-delay", "-1s"], 'invalid value "-1s" for flag -delay: not a duration'),
            (["-delay", "2h"], 'invalid value "2h" for flag -delay: longer than 1h'),
            (["-listen", "localhost"], 'invalid value "localhost" for flag -listen: missing port'),
            (["-listen", "::1:9600"], 'invalid value "::1:9600" for flag -listen: too many colons'),
            (["-nosuch"], "flag provided but not defined: -nosuch"),
            (["-rate"], "flag needs an argument: -rate"),
            (["extra"], "unexpected argument: extra"),
        ]
        for args, first_line in cases:
            with self.subTest(args=args):
                proc = subprocess.run([ECHO, *args], capture_output=True, timeout=30)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, b"")
                lines = proc.stderr.decode().splitlines()
                self.assertTrue(lines[0].startswith(first_line), lines[0])
                self.assertEqual(lines[1], "Usage of udprtt-echo:")


if __name__ == "__main__":
    ECHO = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
