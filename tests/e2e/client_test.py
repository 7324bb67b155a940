#!/usr/bin/env python3
"""End-to-end tests of udprtt: the built client against fake servers on loopback.

    client_test.py --client build/default/client/udprtt
    client_test.py --client "wine build/win/client/udprtt.exe" --wine
    client_test.py --client ... Reports          # only the cases whose name holds "Reports"

Every case has servers and ports of its own, so the cases run side by side. Cases that need what
Wine can't give are skipped under --wine, with the reason. (Wine takes the local zone from TZ, as
POSIX does, so the zone cases run there too; and given a terminal, it runs its console on it, so
the terminal cases try the client's console output.)
"""

import argparse
import concurrent.futures
import datetime
import errno
import functools
import os
import queue
import re
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from terminal import Terminal

CLIENT = []  # the command that runs the client, set by main()
WINE = False

# How long any one wait may take before a case fails: generous, the machine is shared.
PATIENCE = 15.0

ZONE = rb"(?:Z|[+-]\d\d:\d\d)"
REPORT_TIME = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d" + ZONE
# The packet's time: fractional seconds without trailing zeros, none on a whole second.
PACKET_TIME = re.compile(
    rb"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{0,8}[1-9]))?(Z|[+-]\d\d:\d\d)"
)
PACKET = re.compile(rb'\{"timestamp":"([^"]*)","id":(-?\d+)\}')
CLOSED = b"use of closed network connection"
SATURATED = 9223372036854  # the largest nanosecond count, in whole milliseconds
# An upper bound of a loopback RTT that no busy machine reaches, far below the hours that a
# zone mistake would add.
SANE_RTT = 10_000
SO_TIMESTAMP = getattr(socket, "SO_TIMESTAMP", 29)  # Linux's number, where Python lacks the name


def posix_only(reason):
    """Skips the case under Wine, saying why."""

    def decorate(case):
        @functools.wraps(case)
        def run(self, *args):
            if WINE:
                self.skipTest(f"not under Wine: {reason}")
            return case(self, *args)

        return run

    return decorate


def usage(program):
    return (
        f"Usage of {program}:\n"
        "  -port string\n"
        '    \tServer port (default "9600")\n'
        "  -server string\n"
        '    \tServer address (default "localhost")\n'
    ).encode()


def offset_text(seconds):
    if seconds == 0:
        return "Z"
    sign = "+" if seconds > 0 else "-"
    minutes = abs(seconds) // 60
    return f"{sign}{minutes // 60:02}:{minutes % 60:02}"


def rfc3339(epoch, offset_seconds=0):
    """The packet form of an instant given as seconds since 1970, in a zone of the given offset."""
    zone = datetime.timezone(datetime.timedelta(seconds=offset_seconds))
    moment = datetime.datetime.fromtimestamp(epoch, zone)
    fraction = f".{moment.microsecond:06}".rstrip("0").rstrip(".")
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + fraction + offset_text(offset_seconds)


def parse_time(text):
    """An RFC 3339 time as the client writes it: (seconds since 1970, zone text, offset seconds)."""
    match = PACKET_TIME.fullmatch(text)
    if not match:
        raise AssertionError(f"not a time as the client writes it: {text!r}")
    year, month, day, hour, minute, second = (int(g) for g in match.groups()[:6])
    fraction = (match.group(7) or b"").decode()
    zone = match.group(8).decode()
    offset = 0
    if zone != "Z":
        offset = (int(zone[1:3]) * 60 + int(zone[4:6])) * 60 * (-1 if zone[0] == "-" else 1)
    civil = datetime.datetime(year, month, day, hour, minute, second, tzinfo=datetime.timezone.utc)
    epoch = civil.timestamp() - offset + (int(fraction.ljust(9, "0")) / 1e9 if fraction else 0)
    return epoch, zone, offset


class Packet:
    """A request datagram, checked to have the exact wire form."""

    def __init__(self, data):
        match = PACKET.fullmatch(data)
        if not match:
            raise AssertionError(f"not a well-formed request: {data!r}")
        self.epoch, self.zone, self.offset = parse_time(match.group(1))
        self.id = int(match.group(2))
        self.data = data


class FakeServer:
    """A UDP socket on loopback that records what the client sends and answers as told."""

    def __init__(self, host="127.0.0.1", port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        # The system stamps each datagram as it arrives, however late the test reads it.
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMP, 1)
        bind_retrying(self.sock, (host, port))
        self.port = self.sock.getsockname()[1]
        self.client = None  # the address the last request came from

    def request(self, timeout=PATIENCE):
        """The next datagram: (when it arrived, in seconds since 1970; bytes). Remembers its
        sender."""
        self.sock.settimeout(timeout)
        try:
            data, ancillary, _, self.client = self.sock.recvmsg(65536, 64)
        except socket.timeout:
            message = f"no request reached port {self.port} within {timeout} s"
            raise AssertionError(message) from None
        arrived = time.time()
        for level, kind, stamp in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMP:
                seconds, microseconds = struct.unpack("qq", stamp[:16])
                arrived = seconds + microseconds / 1e6
        return arrived, data

    def packet(self, timeout=PATIENCE):
        return Packet(self.request(timeout)[1])

    def reply(self, data):
        self.sock.sendto(data, self.client)

    def close(self):
        self.sock.close()


def bind_retrying(sock, address, patience=5.0):
    """Binds, retrying a chosen port for a while: on some network stacks a port released a moment
    ago reads as in use for a short time."""
    deadline = time.monotonic() + patience
    while True:
        try:
            sock.bind(address)
            return
        except OSError as error:
            if error.errno != errno.EADDRINUSE or address[1] == 0 or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def free_port():
    """A loopback port on which nothing listens (just released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Client:
    """The client running in the background, its standard output read line by line."""

    def __init__(self, args, env=None, wrapper=(), stdin=subprocess.DEVNULL, stdout=None,
                 stderr=None, program=None):
        environment = dict(os.environ)
        environment.update(env or {})
        self.command = list(wrapper) + (program or CLIENT) + list(args)
        self.proc = subprocess.Popen(
            self.command,
            stdin=stdin,
            stdout=stdout if stdout is not None else subprocess.PIPE,
            stderr=stderr if stderr is not None else subprocess.PIPE,
            env=environment,
        )
        self.lines = queue.Queue()
        self.seen = []  # every line read so far, for failure messages
        self.stderr = b""
        self.threads = []
        if self.proc.stderr is not None:
            self.threads.append(threading.Thread(target=self._read_err, daemon=True))
        if self.proc.stdout is not None:
            reader = threading.Thread(target=self._read_out, args=(self.proc.stdout,), daemon=True)
            self.threads.append(reader)
        for thread in self.threads:
            thread.start()

    def _read_out(self, stream):
        for line in iter(stream.readline, b""):
            self.lines.put((time.time(), line))
        self.lines.put((time.time(), None))

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def transcript(self):
        return (
            f"\n  command: {shlex.join(self.command)}\n  stdout so far: {b''.join(self.seen)!r}"
            f"\n  stderr: {self.stderr!r}\n  status: {self.proc.poll()}"
        )

    def line(self, timeout=PATIENCE):
        """The next line of standard output and when it came; fails at the end of the output."""
        try:
            when, line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no line within {timeout} s" + self.transcript()) from None
        if line is None:
            self.lines.put((when, None))
            raise AssertionError("the output ended" + self.transcript())
        self.seen.append(line)
        return when, line

    def text(self, timeout=PATIENCE):
        return self.line(timeout)[1]

    def no_more_lines(self, within):
        """Fails if a line comes within `within` seconds; the end of the output is fine."""
        try:
            _, line = self.lines.get(timeout=within)
        except queue.Empty:
            return
        self.lines.put((0, line))
        if line is not None:
            raise AssertionError(f"unexpected line {line!r}" + self.transcript())

    def finish(self, timeout=PATIENCE):
        """Waits for the client to end: its status and the lines it wrote after those read."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running after {timeout} s" + self.transcript()) from None
        for thread in self.threads:
            thread.join(PATIENCE)
        rest = []
        while not self.lines.empty():
            _, line = self.lines.get()
            if line is not None:
                rest.append(line)
        self.seen += rest
        return status, rest

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for thread in self.threads:
            thread.join(PATIENCE)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()


class ClientTest(unittest.TestCase):
    maxDiff = None  # a failure shows the whole of what differs
    def run_client(self, *args, **kwargs):
        client = Client([str(a) for a in args], **kwargs)
        self.addCleanup(self.assert_no_sanitizer_report, client)
        self.addCleanup(client.stop)
        return client

    def run_on_terminal(self, *args, stream="stdout", **kwargs):
        """The client with its standard output or error (`stream`) on a terminal of its own."""
        terminal = Terminal()
        self.addCleanup(terminal.close)
        client = self.run_client(*args, **{stream: terminal.follower}, **kwargs)
        terminal.started()
        return client, terminal

    def assert_no_sanitizer_report(self, client):
        """A sanitizer build reports on standard error what it found, whatever the case checked."""
        for sign in (b"Sanitizer", b"runtime error:"):
            self.assertNotIn(sign, client.stderr, client.transcript())

    def server(self, host="127.0.0.1", port=0):
        server = FakeServer(host, port)
        self.addCleanup(server.close)
        return server

    def start(self, port, *args, **kwargs):
        """The client pinging 127.0.0.1 on `port`, past its start line."""
        client = self.run_client("-server", "127.0.0.1", "-port", port, *args, **kwargs)
        self.assert_started(client, f"127.0.0.1:{port}")
        return client

    def assert_started(self, client, shown):
        """The start line showing the address text `shown`; gives when it came."""
        when, line = client.line()
        self.assertEqual(line, f"Starting UDP ping to {shown}\n".encode(), client.transcript())
        return when

    def assert_report(self, line, id, client):
        """A report line for `id`; gives the RTT it shows."""
        match = re.fullmatch(REPORT_TIME + rb" \| Received: (-?\d+) \| RTT: (-?\d+) ms\n", line)
        self.assertIsNotNone(match, f"not a report line: {line!r}" + client.transcript())
        self.assertEqual(int(match.group(1)), id, client.transcript())
        return int(match.group(2))

    def assert_ends_with(self, client, lines, status=1):
        """The client writes exactly these lines (regular expressions over bytes) and ends."""
        status_seen, rest = client.finish()
        self.assertEqual(len(rest), len(lines), client.transcript())
        for line, pattern in zip(rest, lines):
            self.assertRegex(line, b"\\A" + pattern + b"\\n\\Z", client.transcript())
        self.assertEqual(status_seen, status, client.transcript())


class CommandLine(ClientTest):
    def program_usage(self):
        # The usage screen names the program as invoked; under Wine that is Wine's to choose.
        return usage(CLIENT[0]) if not WINE else None

    def assert_usage(self, client, first_line=b"", shown=None, program=None):
        """The usage screen on standard error, or in `shown` (a terminal's text, tabs expanded)."""
        text = client.stderr if shown is None else shown
        expected = usage(program) if program and not WINE else self.program_usage()
        if shown is not None:
            expected = expected and expected.expandtabs(8)
        if expected is not None:
            self.assertEqual(text, first_line + expected, client.transcript())
        else:
            self.assertTrue(text.startswith(first_line + b"Usage of "), text)
            options = usage("")[len("Usage of :") :]
            self.assertTrue(text.endswith(options if shown is None else options.expandtabs(8)), text)

    def test_help(self):
        for args in (["-h"], ["--help"], ["-help"], ["-port", "1", "-h"], ["-h", "-x"]):
            with self.subTest(args=args):
                client = self.run_client(*args)
                status, rest = client.finish()
                self.assertEqual((status, rest), (0, []), client.transcript())
                self.assert_usage(client)

    def test_bad_command_lines(self):
        for args, message in [
            (["-x"], "flag provided but not defined: -x"),
            (["--nosuch=1"], "flag provided but not defined: -nosuch"),
            (["-port"], "flag needs an argument: -port"),
            (["-server", "x", "--server"], "flag needs an argument: -server"),
            (["---x"], "bad flag syntax: ---x"),
            (["-=x"], "bad flag syntax: -=x"),
            (["-x", "-h"], "flag provided but not defined: -x"),
        ]:
            with self.subTest(args=args):
                client = self.run_client(*args)
                status, rest = client.finish()
                self.assertEqual((status, rest), (2, []), client.transcript())
                self.assert_usage(client, message.encode() + b"\n")

    def test_usage_on_a_terminal(self):
        client, terminal = self.run_on_terminal("-h", stream="stderr")
        shown = terminal.read_until()
        status, rest = client.finish()
        self.assertEqual((status, rest), (0, []), client.transcript())
        self.assert_usage(client, shown=shown)

    def test_non_ascii_text_intact_on_a_pipe_and_a_terminal(self):
        # The program in a folder of a non-ASCII name, named so on the usage screen; a server
        # name of non-ASCII letters, named so in the error.
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        copy = os.path.join(folder.name, "B\u00fccher", os.path.basename(CLIENT[-1]))
        os.mkdir(os.path.dirname(copy))
        shutil.copy2(CLIENT[-1], copy)
        program = CLIENT[:-1] + [copy]
        named = re.compile(rb"\AUsage of .*B\xc3\xbccher[\\/]udprtt(\.exe)?:\n")
        failed = rb"\AError resolving address: lookup b\xc3\xbccher\.invalid: .+\n\Z"
        for where in ("pipe", "terminal"):
            with self.subTest(where=where, args="-h"):
                if where == "pipe":
                    client, shown = self.run_client("-h", program=program), None
                    client.finish()
                else:
                    client, terminal = self.run_on_terminal("-h", stream="stderr", program=program)
                    shown = terminal.read_until()
                    client.finish()
                self.assert_usage(client, shown=shown, program=copy)
                self.assertRegex(shown if shown is not None else client.stderr, named)
            with self.subTest(where=where, args="-server b\u00fccher.invalid"):
                args = ("-server", "b\u00fccher.invalid")
                if where == "pipe":
                    client = self.run_client(*args)
                    status, rest = client.finish()
                    line = b"".join(rest)
                else:
                    client, terminal = self.run_on_terminal(*args)
                    line = terminal.read_until()
                    status, _ = client.finish()
                self.assertRegex(line, failed, client.transcript())
                self.assertEqual(status, 1, client.transcript())

    def test_resolution_failures(self):
        for args, message in [
            (["-port", "abc"], rb"lookup udp/abc: unknown port"),
            (["-port", "70000"], rb"address 70000: invalid port"),
            (["-port", "-1"], rb"address -1: invalid port"),
            (["-server", "::1"], rb"address ::1:9600: too many colons in address"),
            (["-server", "[::1"], rb"address \[::1:9600: missing '\]' in address"),
            (["-server", "nosuchhost.invalid"], rb"lookup nosuchhost\.invalid: .+"),
        ]:
            with self.subTest(args=args):
                client = self.run_client(*args)
                self.assert_ends_with(client, [rb"Error resolving address: " + message])
                self.assertEqual(client.stderr, b"")


class Requests(ClientTest):
    def test_numbered_requests_once_a_second(self):
        server = self.server()
        client = self.run_client("-server", "127.0.0.1", "-port", server.port)
        started = self.assert_started(client, f"127.0.0.1:{server.port}")
        arrivals = []
        for expected_id in range(3):
            arrived, data = server.request()
            packet = Packet(data)
            self.assertEqual(packet.id, expected_id)
            self.assertLess(abs(packet.epoch - time.time()), 5, f"timestamp far from now: {data!r}")
            arrivals.append(arrived)
        # The first leaves at once; each next one after a pause of a second.
        self.assertLess(arrivals[0] - started, 0.9)
        for before, after in zip(arrivals, arrivals[1:]):
            self.assertGreater(after - before, 0.9)
            self.assertLess(after - before, 3)
        self.assertEqual(client.proc.poll(), None, client.transcript())
        self.assertEqual(client.stderr, b"")

    def test_addresses_that_reach_the_server(self):
        for server_host, args, shown in [
            ("127.0.0.1", ["-server=", "-port", "{port}"], ":{port}"),
            ("127.0.0.1", ["-server", "0.0.0.0", "-port", "{port}"], "0.0.0.0:{port}"),
            ("127.0.0.1", ["-server", "[::]", "-port", "{port}"], "[::]:{port}"),
            ("127.0.0.1", ["-server", "localhost", "-port", "+{port}"], "localhost:+{port}"),
            ("127.0.0.1", ["-port", "{port}", "example", "-server", "x"], "localhost:{port}"),
            ("127.0.0.1", ["-server", "127.0.0.1", "-port", "{port}", "--", "-port", "1"],
             "127.0.0.1:{port}"),
            ("::1", ["-server", "[::1]", "-port", "{port}"], "[::1]:{port}"),
        ]:
            with self.subTest(args=args):
                server = self.server(server_host)
                client = self.run_client(*[a.format(port=server.port) for a in args])
                self.assert_started(client, shown.format(port=server.port))
                self.assertEqual(server.packet().id, 0)
                client.stop()

    def test_default_server_and_port(self):
        client = self.run_client()
        self.assert_started(client, "localhost:9600")

    def test_no_server_listening(self):
        port = free_port()
        client = self.start(port)
        # Refusals from the network must not end it or show.
        client.no_more_lines(within=2.5)
        self.assertIsNone(client.proc.poll(), client.transcript())
        server = self.server(port=port)
        packet = server.packet()
        self.assertGreaterEqual(packet.id, 1)
        server.reply(packet.data)
        self.assert_report(client.text(), packet.id, client)


class Reports(ClientTest):
    def test_echo_and_delay(self):
        server = self.server()
        client = self.start(server.port)
        packet = server.packet()
        server.reply(packet.data)
        rtt = self.assert_report(client.text(), 0, client)
        self.assertGreaterEqual(rtt, 0)
        self.assertLess(rtt, SANE_RTT)
        packet = server.packet()
        time.sleep(0.3)
        server.reply(packet.data)
        rtt = self.assert_report(client.text(), 1, client)
        self.assertGreaterEqual(rtt, 300)
        self.assertLess(rtt, 300 + SANE_RTT)

    def test_zones(self):
        for tz, zone in [("UTC0", b"Z"), ("<+0530>-5:30", b"+05:30"), ("<-0330>3:30", b"-03:30")]:
            with self.subTest(tz=tz):
                server = self.server()
                client = self.start(server.port, env={"TZ": tz})
                packet = server.packet()
                self.assertEqual(packet.zone.encode(), zone)
                # The same instant written in other zones gives the same RTT.
                for offset in (9 * 3600, -(3 * 3600 + 1800), 0, packet.offset):
                    text = rfc3339(packet.epoch, offset)
                    server.reply(f'{{"timestamp":"{text}","id":0}}'.encode())
                    line = client.text()
                    rtt = self.assert_report(line, 0, client)
                    self.assertGreaterEqual(rtt, 0, text)
                    self.assertLess(rtt, SANE_RTT, text)
                    shown, shown_zone, _ = parse_time(line.split(b" ")[0])
                    self.assertEqual(shown_zone.encode(), zone, line)
                    self.assertLess(abs(shown - time.time()), 5, line)
                client.stop()

    def test_saturated_and_unusual_replies(self):
        server = self.server()
        client = self.start(server.port)
        server.packet()
        soon = rfc3339(time.time() + 10)
        for reply, id, rtt in [
            (b"null", 0, SATURATED),
            (b"{}", 0, SATURATED),
            (b' {"id":7} ', 7, SATURATED),
            (b'{"timestamp":"0001-01-01T00:00:00Z","id":-3}', -3, SATURATED),
            (b'{"timestamp":"9999-12-31T23:59:59Z","id":5}', 5, -SATURATED),
            (b'{"ID":3,"extra":[1,2,{"a":null}]}', 3, SATURATED),
            (f'{{"timestamp":"{soon}","id":9}}'.encode(), 9, None),
        ]:
            server.reply(reply)
            shown = self.assert_report(client.text(), id, client)
            if rtt is not None:
                self.assertEqual(shown, rtt, reply)
            else:
                self.assertTrue(-10000 <= shown <= -8000, f"{reply!r}: {shown}")

    def test_duplicates_are_each_reported(self):
        server = self.server()
        client = self.start(server.port)
        packet = server.packet()
        server.reply(packet.data)
        server.reply(packet.data)
        self.assert_report(client.text(), 0, client)
        self.assert_report(client.text(), 0, client)

    def test_replies_from_other_addresses_are_not_heard(self):
        server = self.server()
        client = self.start(server.port)
        server.packet()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
            for datagram in (b'{"id":99}', b"x" * 1025, b"not json"):
                stranger.sendto(datagram, server.client)
            time.sleep(0.2)
        server.reply(b'{"id":1}')
        self.assert_report(client.text(), 1, client)
        self.assertIsNone(client.proc.poll(), client.transcript())

    def test_buffer_holds_1024_bytes(self):
        server = self.server()
        client = self.start(server.port)
        server.packet()
        head = b'{"id":7,"pad":"'
        full = head + b"x" * (1024 - len(head) - 2) + b'"}'
        self.assertEqual(len(full), 1024)
        server.reply(full)
        self.assert_report(client.text(), 7, client)
        server.reply(full[:-2] + b'x"}')
        self.assert_ends_with(client, [REPORT_TIME + rb" \| Error receiving response .+"])

    def test_decoding_errors_end_the_client(self):
        for reply, message in [
            (b"", rb"unexpected end of JSON input"),
            (b'{"id":1.0}', rb".+"),
            (b'{"id":"3","timestamp":12}', rb".+"),
            (b'{"id":1} x', rb".+"),
            (b"[]", rb".+"),
        ]:
            with self.subTest(reply=reply):
                server = self.server()
                client = self.start(server.port)
                server.packet()
                server.reply(reply)
                prefix = REPORT_TIME + rb" \| Error decoding response " + re.escape(reply) + b", "
                self.assert_ends_with(client, [prefix + message])

    # Replies, how the decoding-error line shows them, and the decoder's text after them.
    ESCAPED = [
        (b"\x1b]0;title\x07\x1b[2J", rb"\x1b]0;title\x07\x1b[2J", rb"invalid byte 0x1B .+"),
        (b"a\r\n2024-05-01T12:00:00Z | Received: 1 | RTT: 1 ms\n",
         rb"a\x0d\x0a2024-05-01T12:00:00Z | Received: 1 | RTT: 1 ms\x0a", rb"invalid character 'a' .+"),
        (b"\x00x", rb"\x00x", rb"invalid byte 0x00 .+"),
        (b"\xc2\x9b" b"31m", rb"\u009b31m", rb"invalid byte 0xC2 .+"),
        (b"\xe2\x80\xaeevil", rb"\u202eevil", rb".+"),  # a bidirectional override
        (b"a\xe2\x80\x8bb", rb"a\u200bb", rb".+"),  # a zero-width space
        (b"\xff\xfe\xc3", rb"\xff\xfe\xc3", rb"invalid byte 0xFF .+"),  # no UTF-8
        (b"\\x1b\\", rb"\\x1b\\", re.escape(rb"invalid character '\\' ") + rb".+"),
        # Printable text stays as it is, letters beyond ASCII included.
        ('"caf\u00e9 \u00f1 \u65e5\u672c"'.encode(), '"caf\u00e9 \u00f1 \u65e5\u672c"'.encode(),
         re.escape('cannot decode string "caf\u00e9 \u00f1 \u65e5\u672c" into a ping packet '
                   '(an object)'.encode())),
        # The decoder's own text quotes the reply's timestamp: escaped too.
        (b'{"timestamp":"\xc2\x9b2J\xe2\x80\xa8"}', rb'{"timestamp":"\u009b2J\u2028"}',
         re.escape(rb'parsing timestamp "\u009b2J\u2028"') + rb".*"),
    ]

    def decoding_error_output(self, reply, destination):
        """The client's whole output and its status when its server answers `reply`."""
        server = self.server()
        args = ["-server", "127.0.0.1", "-port", server.port]
        if destination == "pipe":
            client = self.run_client(*args)
            server.packet()
            server.reply(reply)
            status, _ = client.finish()
            return status, b"".join(client.seen)
        if destination == "file":
            path = os.path.join(self.directory(), "out.log")
            with open(path, "wb") as out:
                client = self.run_client(*args, stdout=out)
            server.packet()
            server.reply(reply)
            status, _ = client.finish()
            with open(path, "rb") as out:
                return status, out.read()
        client, terminal = self.run_on_terminal(*args)
        server.packet()
        server.reply(reply)
        output = terminal.read_until()
        status, _ = client.finish()
        return status, output

    def directory(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        return directory.name

    def test_replies_escaped_wherever_the_output_goes(self):
        # On a terminal under Wine, the output goes through Wine's console.
        for destination in ["pipe", "file", "terminal"]:
            for reply, shown, message in self.ESCAPED:
                with self.subTest(destination=destination, reply=reply):
                    status, output = self.decoding_error_output(reply, destination)
                    lines = output.splitlines(keepends=True)
                    self.assertEqual(len(lines), 2, output)
                    self.assertRegex(lines[0], rb"\AStarting UDP ping to 127\.0\.0\.1:\d+\n\Z")
                    prefix = REPORT_TIME + re.escape(b" | Error decoding response " + shown + b", ")
                    self.assertRegex(lines[1], b"\\A" + prefix + message + b"\n\\Z")
                    self.assertEqual(status, 1, output)


class Failures(ClientTest):
    def test_send_failure_ends_the_client(self):
        if shutil.which("unshare") is None or shutil.which("ip") is None:
            self.skipTest("unshare or ip is missing")
        unshare = ["unshare", "-rn"]
        if WINE:
            # Wine's server and programs in a process namespace too, so that every one of them
            # ends with the test, even a client that hangs.
            unshare = ["unshare", "-rnm", "--pid", "--fork", "--kill-child", "--mount-proc"]
        if subprocess.run([*unshare, "true"], capture_output=True).returncode != 0:
            self.skipTest(f"this system gives no network namespace of our own ({' '.join(unshare)})")
        # In a namespace of our own, once told, make 127.0.0.1 unreachable ahead of the local
        # routes; the client's next send then fails.
        script = (
            'ip link set lo up || exit 97; "$@" </dev/null & client=$!; read go; '
            "ip rule add prohibit to 127.0.0.1 pref 10 && ip rule del pref 0 && "
            "ip rule add pref 20 table local || exit 98; wait $client"
        )
        if WINE:
            # Wine's sockets are made by its server, so the namespace needs a server of its own:
            # the running one's folder is hidden there, and the program starts another.
            script = f"mount -t tmpfs -o mode=0700 tmpfs {shlex.quote(wine_server_folder())} " \
                     f"|| exit 96; {script}"
        port = free_port()
        client = self.run_client(
            "-server", "127.0.0.1", "-port", port,
            wrapper=[*unshare, "sh", "-c", script, "sh"], stdin=subprocess.PIPE,
        )
        self.assert_started(client, f"127.0.0.1:{port}")
        time.sleep(1.5)  # a send or two go out before the route goes
        client.proc.stdin.write(b"go\n")
        client.proc.stdin.close()
        self.assert_ends_with(
            client,
            [
                rb"Error sending packet: .+",
                REPORT_TIME + rb" \| Error receiving response .*" + CLOSED,
            ],
        )

    def test_packet_that_cannot_be_written(self):
        # A zone a whole day west of UTC has no RFC 3339 offset.
        port = free_port()
        client = self.run_client("-server", "127.0.0.1", "-port", port, env={"TZ": "<-24>24"})
        self.assert_started(client, f"127.0.0.1:{port}")
        self.assert_ends_with(
            client,
            [
                rb"Error creating packet: .*timezone hour outside of range \[0,23\]",
                REPORT_TIME + rb" \| Error receiving response .*" + CLOSED,
            ],
        )


def wine_server_folder():
    """Where the Wine server of our prefix keeps its socket: Debian's Wine names its folder in the
    prefix, Wine's own default is /tmp/.wine-UID."""
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    try:
        with open(os.path.join(prefix, "wineserver")) as named:
            return os.path.join("/tmp", named.read().strip())
    except FileNotFoundError:
        return f"/tmp/.wine-{os.getuid()}"


def run_case(case):
    result = unittest.TestResult()
    started = time.monotonic()
    case.run(result)
    return case, result, time.monotonic() - started


def main():
    global CLIENT, WINE
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--client", default=os.environ.get("UDPRTT_CLIENT"), help="command that runs the client"
    )
    parser.add_argument(
        "--wine", action="store_true", help="the client runs under Wine: skip what it can't do"
    )
    parser.add_argument(
        "--jobs", type=int, default=8, help="cases run at once (most of their time is waiting)"
    )
    parser.add_argument("only", nargs="*", help="run only the cases whose name holds one of these")
    args = parser.parse_args()
    if not args.client:
        parser.error("give the client's command with --client or UDPRTT_CLIENT")
    CLIENT = shlex.split(args.client)
    WINE = args.wine

    def cases(suite):
        for item in suite:
            yield from cases(item) if isinstance(item, unittest.TestSuite) else [item]

    # The cases of the script that was run: this one, or another suite built on it.
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])
    selected = [
        case
        for case in cases(suite)
        if not args.only or any(word in case.id() for word in args.only)
    ]
    passed = failed = skipped = 0
    details = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for case, result, seconds in pool.map(run_case, selected):
            name = case.id().removeprefix("__main__.")
            problems = result.failures + result.errors
            if problems:
                failed += 1
                print(f"FAIL  {name} ({seconds:.1f} s)", flush=True)
                details += [(failed_case.id().removeprefix("__main__."), text)
                            for failed_case, text in problems]
            elif result.skipped:
                skipped += 1
                print(f"skip  {name}: {result.skipped[0][1]}", flush=True)
            else:
                passed += 1
                print(f"ok    {name} ({seconds:.1f} s)", flush=True)
    for name, text in details:
        print(f"\n===== FAIL: {name}\n{text}", end="")
    print(f"\ne2e: {passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
