"""The end-to-end harness: what every suite in this folder stands on.

A suite is a script named test_*.py. It is pointed at the programs it tries by the same options
everywhere, each a command line split as a shell would:

    --client COMMAND   udprtt          e.g. --client build/default/client/udprtt
    --echo COMMAND     udprtt-echo     e.g. --echo "wine64 build/windows/echo/udprtt-echo.exe"
    --report COMMAND   udprtt-report
    --wine             the programs run under Wine: cases that need what Wine can't give skip

A unittest suite ends with `sys.exit(harness.main(sys.modules[__name__], ["client"]))`, naming
the programs it needs; main() parses the options above, sets CLIENT, ECHO, REPORT and WINE here,
and runs the suite's cases (those whose name holds one of the words given after the options, or
all), one after another or, with jobs > 1, side by side. A suite that is not a unittest one
calls parse() for the same options. Helpers that are not suites have no test_ prefix.

Here: the program runners (Client, ClientTest, EchoServer; Served, serve_echo and serve_report for
a program serving its metrics), the fake server the client talks to
(FakeServer), ports (bind_retrying, free_port, udp_socket), the kernel's drops on a loaded
loopback (socket_drops, process_drops, queue_drops, assert_delivered) and the runner (main, parse).
"""

import argparse
import concurrent.futures
import datetime
import errno
import functools
import os
import queue
import re
import resource
import select
import shlex
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import exposition
from terminal import Terminal

# The commands that run the programs under test, split into words; set by parse().
CLIENT = []
ECHO = []
REPORT = []
WINE = False  # the programs run under Wine
OPTIONS = None  # every option given, a suite's own among them

# The options that point a suite at a program: option, what it runs.
PROGRAMS = {"client": "udprtt", "echo": "udprtt-echo", "report": "udprtt-report"}

# How long any one wait may take before a case fails: generous, the machine is shared.
PATIENCE = 15.0

# The client's report lines start with a time in this form.
ZONE = rb"(?:Z|[+-]\d\d:\d\d)"
REPORT_TIME = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d" + ZONE
# The packet's time: fractional seconds without trailing zeros, none on a whole second.
PACKET_TIME = re.compile(
    rb"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{0,8}[1-9]))?(Z|[+-]\d\d:\d\d)"
)
PACKET = re.compile(rb'\{"timestamp":"([^"]*)","id":(-?\d+)\}')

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
        self.client = None  # the client's address, once its first request has come

    def request(self, timeout=PATIENCE):
        """The client's next datagram: (when it arrived, in seconds since 1970; bytes). The client
        is the sender of the first well-formed request; datagrams from anyone else on the host
        are passed over."""
        deadline = time.monotonic() + timeout
        while True:
            self.sock.settimeout(max(deadline - time.monotonic(), 1e-3))
            try:
                data, ancillary, _, sender = self.sock.recvmsg(65536, 64)
            except socket.timeout:
                message = f"no request reached port {self.port} within {timeout} s"
                raise AssertionError(message) from None
            if sender == self.client or (self.client is None and PACKET.fullmatch(data)):
                self.client = sender
                break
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


def popen_retrying(command, patience=5.0, **kwargs):
    """subprocess.Popen, retried while the program file reads as busy: a program copied by one
    case can still be open for writing in a child that another case is forking at that moment."""
    deadline = time.monotonic() + patience
    while True:
        try:
            return subprocess.Popen(command, **kwargs)
        except OSError as error:
            if error.errno != errno.ETXTBSY or time.monotonic() > deadline:
                raise
            time.sleep(0.02)


class Client:
    """The client running in the background, its standard output read line by line."""

    def __init__(self, args, env=None, wrapper=(), stdin=subprocess.DEVNULL, stdout=None,
                 stderr=None, program=None):
        environment = dict(os.environ)
        environment.update(env or {})
        self.command = list(wrapper) + (program or CLIENT) + list(args)
        self.proc = popen_retrying(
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
    """A case of the client's suites: the client and fake servers, ended with the case."""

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


def wine_server_folder():
    """Where the Wine server of our prefix keeps its socket: Debian's Wine names its folder in the
    prefix, Wine's own default is /tmp/.wine-UID."""
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    try:
        with open(os.path.join(prefix, "wineserver")) as named:
            return os.path.join("/tmp", named.read().strip())
    except FileNotFoundError:
        return f"/tmp/.wine-{os.getuid()}"


# udprtt-echo: its start line and the counters line it writes when it stops.
START_LINE = re.compile(r"^udprtt-echo listening on (?P<addresses>[^;]+); (?P<settings>.*)\n$")
# Why a datagram went unanswered, in the order of the counters line.
DROP_REASONS = [
    ("source_port", "by source port"),
    ("source_address", "by source address"),
    ("loop", "by loop detection"),
    ("source_budget", "by source budget"),
    ("prefix_budget", "by prefix budget"),
    ("server_budget", "by server budget"),
    ("delay_queue_full", "by full delay queue"),
    ("send_failed", "by send errors"),
    ("held_at_stop", "held at stop"),
]
COUNTERS_LINE = re.compile(
    r"^udprtt-echo: received (?P<received>\d+) datagrams, echoed (?P<echoed>\d+) "
    r"\((?P<bytes>\d+) bytes\); dropped " +
    ", ".join(rf"(?P<{name}>\d+) {text}" for name, text in DROP_REASONS) +
    r"; lost (?P<lost>\d+) and duplicated (?P<duplicated>\d+) on purpose\n$")


def add_up(counters):
    """Whether the counters account for every datagram (and every second copy)."""
    dropped = sum(counters[name] for name, _ in DROP_REASONS)
    return (counters["received"] + counters["duplicated"] ==
            counters["echoed"] + counters["lost"] + dropped)


class EchoServer:
    """A running udprtt-echo; stop() ends it with a signal and gives its counters, after checking
    that they add up and that standard error holds `stderr` and nothing else."""

    def __init__(self, *args, stderr=b""):
        self.expected_stderr = stderr
        self.proc = subprocess.Popen([*ECHO, *args], stdout=subprocess.PIPE,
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
        self.addresses = match.group("addresses").split()
        self.settings = match.group("settings")
        self.port = int(self.addresses[0].rsplit(":", 1)[1])

    def drops(self):
        """How many datagrams the kernel has dropped at the server's full sockets: those never
        reached it, so its counters cannot hold them. Read while it runs."""
        return process_drops(self.proc.pid)

    def stop(self, signum=signal.SIGINT):
        self.proc.send_signal(signum)
        out, err = self.proc.communicate(timeout=30)
        assert self.proc.returncode == 0, (self.proc.returncode, err)
        assert err == self.expected_stderr, err
        match = COUNTERS_LINE.match(out.decode())
        assert match, out
        counters = {name: int(value) for name, value in match.groupdict().items()}
        assert add_up(counters), counters
        return counters

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


class Served:
    """A program serving its metrics on a free port, ended on every way out of `test` (a test
    case, or a test class in its class fixture): its process, and its page's url, host and port.
    udprtt-echo names the page on standard output after its start line (kept as start_line),
    udprtt-report on standard error; serve_echo() and serve_report() start them."""

    def __init__(self, test, command, announced_on_stdout, stdin=subprocess.DEVNULL, limit=None):
        def limited():  # a hard limit on open files, which the program cannot raise
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        self.process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE,
                                        preexec_fn=limited if limit else None)
        self.errors = None
        (test.addClassCleanup if isinstance(test, type) else test.addCleanup)(self.stop)
        self.start_line = None
        if announced_on_stdout:
            self.start_line = self.process.stdout.readline().decode()
            line = self.process.stdout.readline().decode()
        else:
            line = self.process.stderr.readline().decode()
        found = re.search(r"serving metrics on (http://([^/]+):(\d+)/metrics)$", line.rstrip("\n"))
        if not found:
            raise AssertionError(f"no metrics address in {line!r} (start line {self.start_line!r})")
        self.url, self.host, self.port = found[1], found[2], int(found[3])

    def stop(self):
        """Ends the program; gives what it wrote on standard error after its first lines."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        if self.errors is None:
            self.errors = self.process.stderr.read().decode(errors="replace")
            self.process.stdout.close()
            self.process.stderr.close()
        return self.errors

    def until(self, test, check, what, patience=30):
        """Scrapes until check(samples) holds, for at most `patience` seconds; gives the samples."""
        deadline = time.monotonic() + patience
        while True:
            samples = exposition.scrape(self.url, timeout=60)
            if check(samples):
                return samples
            if time.monotonic() > deadline:
                test.fail(f"never saw {what}; last scrape: {samples}")
            time.sleep(0.1)


def serve_echo(test, *args, metrics="127.0.0.1:0"):
    """udprtt-echo with `args` and -metrics on `metrics` (a free port by default)."""
    return Served(test, [*ECHO, *args, "-metrics", metrics], announced_on_stdout=True)


def serve_report(test, *logs, stdin=subprocess.DEVNULL, wrapper=(), limit=None):
    """udprtt-report -follow -metrics on a free port over `logs`, its command after `wrapper`,
    at most `limit` open files when given."""
    return Served(test, [*wrapper, *REPORT, "-follow", "-metrics", "127.0.0.1:0", *logs],
                  announced_on_stdout=False, stdin=stdin, limit=limit)


def _drops_by_inode():
    """Linux's count of the datagrams dropped at each UDP socket's full receive buffer, by the
    socket's inode; None where the system has no such table."""
    drops = {}
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as lines:
                next(lines)  # the heading
                for line in lines:
                    fields = line.split()
                    drops[int(fields[9])] = int(fields[-1])
        except FileNotFoundError:
            return None
    return drops


def socket_drops(*sockets, inodes=()):
    """How many datagrams the kernel has dropped, since they were made, at these sockets (or at
    the sockets with these inodes) for want of room: the count of each socket, exact. Datagrams
    that a loaded loopback sends to a socket faster than its reader empties it end there, unseen
    by sender and reader alike. 0 where the system does not say."""
    table = _drops_by_inode()
    if table is None:
        return 0
    inodes = [os.fstat(sock.fileno()).st_ino for sock in sockets] + list(inodes)
    return sum(table.get(inode, 0) for inode in inodes)


def process_drops(pid):
    """How many datagrams the kernel has dropped at the full sockets of the running process `pid`
    (socket_drops). 0 where the system does not say."""
    inodes = []
    folder = f"/proc/{pid}/fd"
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return 0
    for name in names:
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.append(int(target[len("socket:["):-1]))
    return socket_drops(inodes=inodes)


def queue_drops():
    """How many datagrams the machine has dropped, since it started, in the input queues that
    every socket shares (a loaded loopback's backlog), before any socket got them. No socket's
    count holds these, so a case can only bound its share by the machine's growth over the case.
    0 where the system does not say."""
    try:
        with open("/proc/net/softnet_stat") as lines:
            return sum(int(line.split()[1], 16) for line in lines)
    except FileNotFoundError:
        return 0


def assert_delivered(case, sent, read, dropped, queued_before, what, copies=1):
    """Of `sent` datagrams towards some sockets, `read` were read from them and `dropped` dropped
    at their full buffers (socket_drops): none may be made up, and the rest can only have been
    lost in the machine's input queues since queue_drops() gave `queued_before` (each datagram
    lost there taking up to `copies` of these with it)."""
    case.assertLessEqual(read + dropped, sent, f"{what}: {sent} sent, {read} read, {dropped} "
                         "dropped at full buffers")
    unseen = sent - read - dropped
    if unseen:
        queued = queue_drops() - queued_before
        case.assertLessEqual(unseen, copies * queued, f"{what}: {sent} sent, {read} read, "
                             f"{dropped} dropped at full buffers, {unseen} lost elsewhere; the "
                             f"machine's input queues dropped {queued}")


class PeerSocket(socket.socket):
    """A UDP socket that hears only from the addresses it has sent to: a spray or another test
    elsewhere on the host cannot slip a datagram into the test's reads."""

    def __init__(self, family):
        super().__init__(family, socket.SOCK_DGRAM)
        self.peers = set()

    def hear_from(self, address):
        if address[0] and not address[0][0].isdigit() and ":" not in address[0]:
            address = socket.getaddrinfo(address[0], address[1], self.family, socket.SOCK_DGRAM)[0][4]
        self.peers.add(tuple(address[:2]))

    def connect(self, address):
        self.hear_from(address)
        return super().connect(address)

    def sendto(self, data, *rest):
        self.hear_from(rest[-1])
        return super().sendto(data, *rest)

    def recvfrom(self, size, flags=0):
        timeout = self.gettimeout()
        deadline = None if not timeout else time.monotonic() + timeout
        try:
            while True:
                data, sender = super().recvfrom(size, flags)
                if tuple(sender[:2]) in self.peers:
                    return data, sender
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise socket.timeout("timed out")
                    super().settimeout(left)
        finally:
            super().settimeout(timeout)

    def recv(self, size, flags=0):
        return self.recvfrom(size, flags)[0]


def udp_socket(family=socket.AF_INET, bind=None, timeout=5.0):
    """A UDP socket with room for bursts of replies, bound to `bind` (retrying a chosen port),
    that hears only from where it has sent."""
    sock = PeerSocket(family)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    if bind:
        try:
            bind_retrying(sock, bind)
        except OSError:
            sock.close()
            raise
    sock.settimeout(timeout)
    return sock


def parse(doc, programs, arguments=None, argv=None):
    """Parses the options that point a suite at `programs` (keys of PROGRAMS), and --wine, plus
    those that `arguments` adds to the parser; sets CLIENT, ECHO, REPORT, WINE and OPTIONS (all
    of them) and gives OPTIONS."""
    global WINE, OPTIONS
    parser = argparse.ArgumentParser(
        description=doc, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    for name in programs:
        parser.add_argument(
            f"--{name}", required=True, metavar="COMMAND",
            help=f"the command that runs {PROGRAMS[name]}, split as a shell would",
        )
    parser.add_argument(
        "--wine", action="store_true", help="the programs run under Wine: skip what it can't do"
    )
    if arguments:
        arguments(parser)
    args = parser.parse_args(argv)
    for name in programs:
        globals()[name.upper()][:] = shlex.split(getattr(args, name))
    WINE = args.wine
    OPTIONS = args
    return args


def run_case(case):
    result = unittest.TestResult()
    started = time.monotonic()
    case.run(result)
    return case, result, time.monotonic() - started


def main(suite, programs, jobs=1, arguments=None):
    """Runs the unittest cases of the module `suite` against `programs` (see parse(), which
    `arguments` may give options of the suite's own): all, or those whose name holds one of the
    words given; with more than one job, side by side, each case on its own (so no class or
    module fixtures); gives the exit status."""

    def options(parser):
        if arguments:
            arguments(parser)
        parser.add_argument(
            "--jobs", type=int, default=jobs,
            help=f"cases run at once (default {jobs}; more than one: no class fixtures)",
        )
        parser.add_argument(
            "only", nargs="*", help="run only the cases whose name holds one of these"
        )

    args = parse(suite.__doc__, programs, options)

    def cases(tests):
        for item in tests:
            yield from cases(item) if isinstance(item, unittest.TestSuite) else [item]

    def name(case):
        return case.id().removeprefix(suite.__name__ + ".")

    everything = unittest.defaultTestLoader.loadTestsFromModule(suite)
    selected = [
        case
        for case in cases(everything)
        if not args.only or any(word in name(case) for word in args.only)
    ]
    if not selected:
        print(f"{os.path.basename(sys.argv[0])}: no case matches {args.only}", file=sys.stderr)
        return 2
    if args.jobs <= 1:
        result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(selected))
        return 0 if result.wasSuccessful() else 1

    passed = failed = skipped = 0
    details = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for case, result, seconds in pool.map(run_case, selected):
            problems = result.failures + result.errors
            if problems:
                failed += 1
                print(f"FAIL  {name(case)} ({seconds:.1f} s)", flush=True)
                details += [(name(failed_case), text) for failed_case, text in problems]
            elif result.skipped:
                skipped += 1
                print(f"skip  {name(case)}: {result.skipped[0][1]}", flush=True)
            else:
                passed += 1
                print(f"ok    {name(case)} ({seconds:.1f} s)", flush=True)
    for case_name, text in details:
        print(f"\n===== FAIL: {case_name}\n{text}", end="")
    print(f"\ne2e: {passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0
