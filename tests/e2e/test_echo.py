#!/usr/bin/env python3
"""End-to-end tests of udprtt-echo over loopback.

    test_echo.py --echo build/default/echo/udprtt-echo [GROUP...]

Each GROUP is one of the test classes below; without one, all run. The echo server's runner and
the client sockets are harness.py's.
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import EchoServer, udp_socket
from memory import peak_kib

DEFAULT_SETTINGS = ("replies per second: 100 a source, 1000 a prefix, 20000 in all, a reply "
                    "counting one for each KiB begun; delay 0, loss 0%, duplicate 0%")
KIB = 1024


QUIET = 0.5


def receive_all(sock, quiet=QUIET, arrivals=None):
    """Every datagram that arrives until none has come for `quiet` seconds (0: those there now);
    the time each was read goes to the list `arrivals`, if given."""
    got = []
    sock.settimeout(quiet)
    try:
        while True:
            got.append(sock.recv(70000))
            if arrivals is not None:
                arrivals.append(time.monotonic())
    except (socket.timeout, BlockingIOError):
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
        with EchoServer("-listen", "localhost:0") as server:
            self.assertEqual(server.addresses,
                             [f"127.0.0.1:{server.port}", f"[::1]:{server.port}"])
            with udp_socket() as v4, udp_socket(socket.AF_INET6) as v6:
                self.echo_every_size(v4, ("127.0.0.1", server.port))
                self.echo_every_size(v6, ("::1", server.port))
            counters = server.stop()
        self.assertEqual(counters["echoed"], 2 * len(self.SIZES))
        self.assertEqual(counters["bytes"], 2 * sum(self.SIZES))

    def test_empty_host_is_every_interface(self):
        with EchoServer("-listen", ":0") as server:
            self.assertEqual(server.addresses,
                             [f"0.0.0.0:{server.port}", f"[::]:{server.port}"])
            with udp_socket() as v4, udp_socket(socket.AF_INET6) as v6:
                for sock, host in ((v4, "127.0.0.1"), (v6, "::1")):
                    sock.sendto(b"ping", (host, server.port))
                    self.assertEqual(sock.recv(100), b"ping")
            server.stop()

    def test_many_sources_over_many_workers_get_every_reply(self):
        with EchoServer("-listen", "127.0.0.1:0", "-workers", "4", "-rate", "0") as server:
            socks = [udp_socket() for _ in range(8)]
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


def forge(source, target, payload):
    """Sends one datagram that seems to come from `source` (any loopback address and port),
    through a raw socket; skips the test where that needs privileges we lack."""
    try:
        raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    except PermissionError:
        raise unittest.SkipTest("a raw socket needs privileges")
    with raw:
        raw.bind((source[0], 0))
        header = struct.pack("!HHHH", source[1], target[1], 8 + len(payload), 0)  # no checksum
        raw.sendto(header + payload, (target[0], 0))


def flood(sock, target, count, size=20, extra=None):
    """Sends `count` different datagrams of `size` bytes quickly (pausing now and then so that the
    server's socket buffer need not overflow), calling extra(i) after every 40th; gives the time
    it took."""
    start = time.monotonic()
    for i in range(count):
        sock.sendto(b"%d" % i + b"." * (size - len(b"%d" % i)), target)
        if i % 20 == 19:
            time.sleep(0.002)
        if extra and i % 40 == 39:
            extra(i // 40)
    return time.monotonic() - start


class Sources(unittest.TestCase):
    def assert_unanswered(self, source_port):
        # The server listens on 127.0.0.1 only, so 127.0.0.2 may use any port, its own included.
        with EchoServer("-listen", "127.0.0.1:0", "-rate", "0") as server:
            port = server.port if source_port == "own" else source_port
            try:
                refused = udp_socket(bind=("127.0.0.2", port))
            except OSError as error:
                self.skipTest(f"binding port {port}: {error}")
            with refused, udp_socket() as normal:
                for _ in range(3):
                    refused.sendto(b"loop?", ("127.0.0.1", server.port))
                normal.sendto(b"fine", ("127.0.0.1", server.port))
                self.assertEqual(normal.recv(100), b"fine")
                self.assertEqual(receive_all(refused), [])
            counters = server.stop()
        self.assertEqual(counters["source_port"], 3)
        self.assertEqual(counters["echoed"], 1)

    def test_source_on_the_servers_own_port(self):
        self.assert_unanswered("own")

    def test_privileged_source_ports(self):
        for port in (7, 1000, 1023):
            with self.subTest(port=port):
                self.assert_unanswered(port)

    def test_ports_of_services_that_answer(self):
        for port in (1900, 3283, 3702, 5353, 5683, 9600, 10001, 11211):
            with self.subTest(port=port):
                self.assert_unanswered(port)

    def test_first_unprivileged_port_is_answered(self):
        with EchoServer("-listen", "127.0.0.1:0") as server:
            try:
                sock = udp_socket(bind=("127.0.0.2", 1024))
            except OSError as error:
                self.skipTest(f"port 1024: {error}")
            with sock:
                sock.sendto(b"hi", ("127.0.0.1", server.port))
                self.assertEqual(sock.recv(100), b"hi")
            server.stop()


class Loops(unittest.TestCase):
    def test_two_servers_set_looping_by_one_forged_datagram_soon_stop(self):
        # A round trip is one echo at each end; ten of them at the most, with or without one end
        # holding its replies (the loop then takes 0.3 s a round).
        for a_options, settle in (([], 1.0), (["-delay", "300ms"], 4.5)):
            with self.subTest(a=a_options):
                with EchoServer("-listen", "127.0.0.1:0", *a_options) as a, \
                        EchoServer("-listen", "127.0.0.2:0") as b:
                    forge(("127.0.0.2", b.port), ("127.0.0.1", a.port), b"round and round")
                    time.sleep(settle)
                    at_a, at_b = a.stop(), b.stop()
                echoes = at_a["echoed"] + at_b["echoed"]
                print(f"\n    loop {a_options}: {at_a['echoed']} + {at_b['echoed']} echoes "
                      f"({echoes / 2:g} round trips) before it died", file=sys.stderr)
                self.assertGreaterEqual(echoes, 2, "the loop never started")
                self.assertLessEqual(echoes, 20)
                self.assertEqual(at_a["loop"] + at_b["loop"], 1)

    def test_the_same_bytes_once_a_second_get_every_reply_quickly_only_a_few(self):
        payload = b"the same 20 bytes..."
        with EchoServer("-listen", "127.0.0.1:0") as server:
            target = ("127.0.0.1", server.port)
            with udp_socket() as steady, udp_socket() as quick:
                for i in range(6):
                    if i:
                        time.sleep(1)
                    steady.sendto(payload, target)
                    self.assertEqual(steady.recv(100), payload, f"reply {i}")
                for _ in range(20):
                    quick.sendto(payload, target)
                    time.sleep(0.01)
                quick_replies = len(receive_all(quick))
            counters = server.stop()
        self.assertEqual(quick_replies, 5)
        self.assertEqual(counters["loop"], 15)


class Budgets(unittest.TestCase):
    """The budgets are checked on the server's own counts, exact; the test's own reads are checked
    against them with every drop of a loaded loopback accounted for: at the server's full socket
    (its requests never reached it), at the test's (its replies were never read), and in the
    machine's input queues."""

    def setUp(self):
        self.queued = harness.queue_drops()
        self.arrivals = []  # when each reply was read

    def echo_span(self, start, stopped, replies_dropped):
        """How long from `start` the server may have been echoing: a server that falls behind
        echoes after the last request was sent, and its budget grows meanwhile. Each echo came
        before its reply was read; when the kernel dropped replies, whose time nobody saw, the
        server's stop (at `stopped`) bounds it."""
        last = stopped if replies_dropped else max(self.arrivals, default=start)
        return last - start

    def quiet_source(self, server, copies=1):
        """A source in a prefix of its own (127.0.9.0/24) that sends one datagram when asked, and
        the check, while the server runs, that it got `copies` replies of each: all of them, but
        for those the kernel dropped."""
        sock = udp_socket(bind=("127.0.9.1", 0))
        self.addCleanup(sock.close)
        sent = []

        def send(i):
            sent.append(b"quiet %d" % i)
            sock.sendto(sent[-1], ("127.0.0.1", server.port))

        def check():
            """Gives how many datagrams the quiet source sent, and how many replies reached it:
            those it read and those the kernel dropped at its socket."""
            self.assertTrue(sent)
            replies = receive_all(sock, arrivals=self.arrivals)
            for reply in set(replies):
                self.assertIn(reply, sent)
                self.assertLessEqual(replies.count(reply), copies, reply)
            # Which source's requests the server's full socket dropped nobody knows: its count
            # bounds the quiet source's share. Each takes all its copies with it.
            missing = copies * len(sent) - len(replies)
            dropped = harness.socket_drops(sock)
            lost = copies * (server.drops() + harness.queue_drops() - self.queued) + dropped
            self.assertLessEqual(missing, lost, f"the quiet source read {len(replies)} replies "
                                 f"of {copies * len(sent)}; the kernel dropped at most {lost}")
            return len(sent), len(replies), dropped

        return send, check

    def assert_accounted(self, counters, server_drops, sent, read, replies_dropped):
        """The server's counts against the test's: it received what was `sent` but for what the
        kernel dropped at its sockets (`server_drops`, taken before it stopped) or in the queues,
        and it echoed what was `read` but for what the kernel dropped at the test's sockets
        (`replies_dropped`) or in the queues."""
        harness.assert_delivered(self, sent, counters["received"], server_drops, self.queued,
                                 "requests")
        harness.assert_delivered(self, counters["echoed"], read, replies_dropped, self.queued,
                                 "replies")

    def test_small_flood_from_one_source_gets_the_burst_and_the_rate(self):
        count = 400
        with EchoServer("-listen", "127.0.0.1:0") as server:
            send_quiet, check_quiet = self.quiet_source(server)
            with udp_socket() as noisy:
                start = time.monotonic()
                elapsed = flood(noisy, ("127.0.0.1", server.port), count, extra=send_quiet)
                answered = len(receive_all(noisy, arrivals=self.arrivals))
                quiet_sent, quiet_read, quiet_dropped = check_quiet()
                server_drops = server.drops()
                counters = server.stop()
                stopped = time.monotonic()
                # Sent after a long pause, if any.
                answered += len(receive_all(noisy, quiet=0, arrivals=self.arrivals))
                replies_dropped = harness.socket_drops(noisy) + quiet_dropped
        elapsed = max(elapsed, self.echo_span(start, stopped, replies_dropped))
        # Every request that reached the server was echoed or refused by the source's budget.
        # The noisy source's echoes, the quiet one's aside (at least those that reached it, at
        # most one a request): a second's worth at once (100), then 100 a second.
        self.assertEqual(counters["source_budget"], counters["received"] - counters["echoed"])
        self.assertGreaterEqual(counters["echoed"] - quiet_sent, 100)
        self.assertLessEqual(counters["echoed"] - quiet_read - quiet_dropped,
                             100 + 100 * elapsed + 2)
        self.assert_accounted(counters, server_drops, count + quiet_sent,
                              answered + quiet_read, replies_dropped)

    def test_large_datagrams_draw_about_100_kib_a_second(self):
        size, seconds = 32 * KIB, 3.0
        with EchoServer("-listen", "127.0.0.1:0") as server:
            with udp_socket(bind=("127.0.0.1", 0)) as sock:
                sock.setblocking(False)
                got = sent = read = 0
                start = time.monotonic()
                while time.monotonic() - start < seconds:
                    try:
                        sock.sendto(os.urandom(8) + bytes(size - 8), ("127.0.0.1", server.port))
                        sent += 1
                    except BlockingIOError:
                        pass
                    try:
                        while True:
                            got += len(sock.recv(size + 1))
                            read += 1
                            self.arrivals.append(time.monotonic())
                    except BlockingIOError:
                        pass
                elapsed = time.monotonic() - start
                rest = receive_all(sock, arrivals=self.arrivals)
                got += sum(len(reply) for reply in rest)
                read += len(rest)
                server_drops = server.drops()
                counters = server.stop()
                stopped = time.monotonic()
                replies_dropped = harness.socket_drops(sock)
        elapsed = max(elapsed, self.echo_span(start, stopped, replies_dropped))
        print(f"\n    one source of {size}-byte datagrams drew {got} bytes in {elapsed:.2f} s: "
              f"{got / elapsed / KIB:.1f} KiB/s with the first second's burst, "
              f"{(got - 96 * KIB) / elapsed / KIB:.1f} KiB/s after it", file=sys.stderr)
        # A second's worth at once: 3 of them (96 KiB); then 100 KiB a second.
        self.assertGreaterEqual(counters["bytes"], 3 * size)
        self.assertLessEqual(counters["bytes"], 100 * KIB + 100 * KIB * elapsed + size)
        self.assertGreater(counters["source_budget"], 0)
        self.assertEqual(counters["bytes"], counters["echoed"] * size)
        self.assert_accounted(counters, server_drops, sent, read, replies_dropped)

    def test_a_slash24_together_gets_the_prefix_budget(self):
        rounds, pause = 30, 0.1  # each source sends 10 a second: a tenth of its own budget
        with EchoServer("-listen", "127.0.0.1:0") as server:
            target = ("127.0.0.1", server.port)
            send_quiet, check_quiet = self.quiet_source(server)
            socks = []
            for host in range(1, 255):
                socks.append(udp_socket(bind=(f"127.0.5.{host}", 0)))
                self.addCleanup(socks[-1].close)
                socks[-1].setblocking(False)
            answered = 0
            start = time.monotonic()
            for round_ in range(rounds):
                for i, sock in enumerate(socks):
                    sock.sendto(b"%d/%d" % (i, round_), target)
                send_quiet(round_)
                time.sleep(pause)
                for sock in socks:
                    answered += len(receive_all(sock, quiet=0, arrivals=self.arrivals))
            # A slow server (a sanitized build on a busy machine) may still be answering the
            # last rounds: the quiet source's check waits until its replies have stopped for
            # `quiet` seconds, and whatever else the server sent is read once it has stopped.
            quiet_sent, quiet_read, quiet_dropped = check_quiet()
            server_drops = server.drops()
            counters = server.stop()
            stopped = time.monotonic()
            for sock in socks:
                answered += len(receive_all(sock, quiet=0, arrivals=self.arrivals))
            replies_dropped = harness.socket_drops(*socks) + quiet_dropped
        elapsed = self.echo_span(start, stopped, replies_dropped)
        # The /24's echoes: the server's, less the quiet source's (at least those that reached
        # it, at most one a request).
        most = counters["echoed"] - quiet_read - quiet_dropped
        least = counters["echoed"] - quiet_sent
        print(f"\n    254 sources of one /24 drew {least} to {most} replies of {rounds * 254} "
              f"in {elapsed:.2f} s: {most / elapsed:.0f}/s with the first second's burst, "
              f"{(most - 1000) / elapsed:.0f}/s after it; the test read {answered}, the kernel "
              f"dropped {server_drops} requests and {replies_dropped} replies at full sockets",
              file=sys.stderr)
        # Ten sources' worth: 1000 at once, then 1000 a second; no source met its own limit, and
        # every datagram that reached the server was echoed or refused by the prefix budget, but
        # for replies a slow server still held or could not send when it stopped (its own
        # counts of them; no other reason may refuse any).
        self.assertLessEqual(most, 1000 + 1000 * elapsed + 10)
        self.assertGreaterEqual(least, 1000)
        for reason in ["source_port", "source_address", "loop", "source_budget", "server_budget",
                       "delay_queue_full"]:
            self.assertEqual(counters[reason], 0, (reason, counters))
        self.assertEqual(counters["prefix_budget"],
                         counters["received"] - counters["echoed"] - counters["send_failed"]
                         - counters["held_at_stop"], counters)
        self.assert_accounted(counters, server_drops, rounds * 254 + quiet_sent,
                              answered + quiet_read, replies_dropped)

    def test_a_quiet_client_keeps_its_replies_while_its_address_floods_other_ports(self):
        # Whoever forges a client's address can flood from it on other ports; the client, at a
        # few datagrams a second, keeps its replies from its own lane, and the address gets no
        # more than its budget and its lanes' (as much again): 200 a second, about 200 at once.
        pings, pause, flood_per_second = 20, 0.25, 1000
        with EchoServer("-listen", "127.0.0.1:0") as server:
            target = ("127.0.0.1", server.port)
            client = udp_socket(bind=("127.0.0.1", 0))
            floods = [udp_socket(bind=("127.0.0.1", 0)) for _ in range(4)]
            for sock in [client, *floods]:
                self.addCleanup(sock.close)
                sock.setblocking(False)
            client.sendto(b"ping first", target)  # the client was there before the flood
            time.sleep(pause)
            start = time.monotonic()
            flooded = sent = 0
            while sent < pings:
                now = time.monotonic()
                for n in range(flooded, int((now - start) * flood_per_second)):
                    floods[n % len(floods)].sendto(b"flood %d" % n, target)
                    flooded += 1
                if now >= start + sent * pause:  # just after the flood has spent what it could
                    client.sendto(b"ping %d" % sent, target)
                    sent += 1
                time.sleep(0.005)
            elapsed = time.monotonic() - start
            answered = receive_all(client)
            counters = server.stop()
            flood_answered = sum(len(receive_all(sock, quiet=0)) for sock in floods)
        print(f"\n    a client at {1 / pause:g}/s got {len(answered)} of {pings + 1} replies while "
              f"its address sent {flooded} datagrams in {elapsed:.2f} s on other ports, "
              f"{flood_answered} of them answered", file=sys.stderr)
        self.assertGreaterEqual(len(answered), (pings + 1) * 0.95)
        self.assertLessEqual(len(answered) + flood_answered, 2 * 100 * (elapsed + QUIET + 1))
        self.assertEqual(counters["echoed"], len(answered) + flood_answered)

    def test_second_copies_spend_the_budget(self):
        count = 400
        with EchoServer("-listen", "127.0.0.1:0", "-duplicate", "100") as server:
            send_quiet, check_quiet = self.quiet_source(server, copies=2)
            with udp_socket() as noisy:
                start = time.monotonic()
                elapsed = flood(noisy, ("127.0.0.1", server.port), count, extra=send_quiet)
                replies = receive_all(noisy, arrivals=self.arrivals)
                quiet_sent, quiet_read, quiet_dropped = check_quiet()
                server_drops = server.drops()
                counters = server.stop()
                stopped = time.monotonic()
                replies += receive_all(noisy, quiet=0, arrivals=self.arrivals)
                replies_dropped = harness.socket_drops(noisy) + quiet_dropped
        elapsed = max(elapsed, self.echo_span(start, stopped, replies_dropped))
        # The first second's worth goes out in pairs; the budget holds whatever the copies. The
        # noisy source's echoes are the server's less the quiet one's (two a request at most).
        self.assertGreaterEqual(counters["echoed"] - 2 * quiet_sent, 100)
        self.assertLessEqual(counters["echoed"] - quiet_read - quiet_dropped,
                             100 + 100 * elapsed + 2)
        self.assertGreaterEqual(counters["duplicated"], 50)
        self.assertEqual(counters["source_budget"], counters["received"] +
                         counters["duplicated"] - counters["echoed"])
        self.assert_accounted(counters, server_drops, count + quiet_sent,
                              len(replies) + quiet_read, replies_dropped)

    def test_the_whole_server_has_a_budget(self):
        with EchoServer("-listen", "127.0.0.1:0", "-server-rate", "300") as server:
            socks = [udp_socket(bind=(f"127.0.{10 + i}.1", 0)) for i in range(8)]
            start = time.monotonic()
            for sock in socks:
                self.addCleanup(sock.close)
                flood(sock, ("127.0.0.1", server.port), 100)  # each within its own budget
            elapsed = time.monotonic() - start
            answered = sum(len(receive_all(sock, quiet=0.2, arrivals=self.arrivals))
                           for sock in socks)
            server_drops = server.drops()
            counters = server.stop()
            stopped = time.monotonic()
            answered += sum(len(receive_all(sock, quiet=0, arrivals=self.arrivals))
                            for sock in socks)
            replies_dropped = harness.socket_drops(*socks)
        elapsed = max(elapsed, self.echo_span(start, stopped, replies_dropped))
        # At once, a second's worth but the quarter kept for flows established in their lanes,
        # which none of these is.
        self.assertGreaterEqual(counters["echoed"], 300 - 300 // 4)
        self.assertLessEqual(counters["echoed"], 300 + 300 * elapsed + 2)
        self.assertEqual(counters["server_budget"], counters["received"] - counters["echoed"])
        self.assert_accounted(counters, server_drops, 8 * 100, answered, replies_dropped)

    def test_rate_zero_lifts_every_budget_and_says_so(self):
        with EchoServer("-listen", "127.0.0.1:0", "-rate", "0") as server:
            self.assertTrue(server.settings.startswith("unlimited (-rate 0); "), server.settings)
            with udp_socket() as sock:
                # 6 MiB at once, in turns: far past any default budget.
                for i in range(200):
                    datagram = b"%d" % i + bytes(32 * KIB)
                    sock.sendto(datagram, ("127.0.0.1", server.port))
                    self.assertEqual(sock.recv(33 * KIB), datagram)
            self.assertEqual(server.stop()["echoed"], 200)
        warning = (b"udprtt-echo: warning: -rate 0 lifts every budget on an address that is not "
                   b"loopback: anyone can make this server send without limit\n")
        with EchoServer("-listen", ":0", "-rate", "0", stderr=warning) as server:
            server.stop()


class Impairments(unittest.TestCase):
    def test_delay_holds_each_reply_without_holding_back_the_rest(self):
        with EchoServer("-listen", "127.0.0.1:0", "-delay", "300ms") as server:
            # Bound before the receiver waits on it (a socket otherwise gets its port at its first
            # send).
            with udp_socket(bind=("127.0.0.1", 0), timeout=10) as sock:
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

    @unittest.skipUnless(sys.platform.startswith("linux"), "reads the server's memory in /proc")
    def test_a_delayed_flood_holds_no_more_memory_than_the_delay_queues_bound(self):
        if harness.WINE:
            self.skipTest("the memory of a program under Wine is Wine's too")
        bound_kib = 64 * 1024
        with EchoServer("-listen", "127.0.0.1:0", "-rate", "0", "-delay", "1h",
                        "-workers", "1") as server:
            with open(f"/proc/{server.proc.pid}/maps") as maps:
                libraries = maps.read()
            if "libasan" in libraries or "libtsan" in libraries:
                self.skipTest("a sanitizer's memory is not the server's")
            before = peak_kib(server.proc.pid)
            # The smallest replies, where what each costs beside its bytes weighs most: more
            # than the bound can hold (a reply held takes some 56 bytes, so over 1.2 million),
            # from four senders at once.
            sender = ("import socket, sys\n"
                      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                      "for i in range(500_000):\n"
                      "    try:\n"
                      "        s.sendto(b'%s %d' % (sys.argv[1].encode(), i), "
                      "('127.0.0.1', int(sys.argv[2])))\n"
                      "    except OSError:\n"
                      "        pass\n")
            senders = [subprocess.Popen([sys.executable, "-c", sender, name, str(server.port)])
                       for name in ("a", "b", "c", "d")]
            for proc in senders:
                self.assertEqual(proc.wait(120), 0)
            time.sleep(0.2)
            after = peak_kib(server.proc.pid)
            counters = server.stop()
        print(f"\n    a delayed flood of {counters['received']} datagrams: peak resident "
              f"{before} KiB before, {after} KiB after", file=sys.stderr)
        self.assertGreater(counters["delay_queue_full"], 0)  # the bound was reached
        # Besides the bound, what the flood touched: a page of each of the worker's 64 receive
        # buffers, and the allocator's own few pages.
        self.assertLessEqual(after - before, bound_kib + 2048)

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
                with EchoServer("-listen", "127.0.0.1:0", "-rate", "0", *options) as server:
                    with udp_socket() as sock:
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
                with EchoServer("-listen", "127.0.0.1:0") as server:
                    self.assertEqual(server.start_line,
                                     f"udprtt-echo listening on 127.0.0.1:{server.port}; "
                                     f"{DEFAULT_SETTINGS}\n")
                    with udp_socket() as sock:
                        sock.sendto(b"abc", ("127.0.0.1", server.port))
                        sock.recv(100)
                    counters = server.stop(signum)
                self.assertEqual(counters["received"], 1)
                self.assertEqual(counters["bytes"], 3)

    def test_start_line_repeats_the_budgets_and_impairments(self):
        with EchoServer("-listen", "127.0.0.1:0", "-rate", "7", "-server-rate", "0", "-delay",
                        "1.5s", "-loss", "12.5", "-duplicate", "5") as server:
            self.assertEqual(server.settings,
                             "replies per second: 7 a source, 70 a prefix, no limit in all, a "
                             "reply counting one for each KiB begun; delay 1.5s, loss 12.5%, "
                             "duplicate 5%")
            server.stop()

    def test_replies_held_at_stop_are_counted(self):
        with EchoServer("-listen", "127.0.0.1:0", "-delay", "2.5s", "-duplicate", "100") as server:
            with udp_socket() as sock:
                for i in range(7):
                    sock.sendto(b"%d" % i, ("127.0.0.1", server.port))
                time.sleep(0.5)
            counters = server.stop()  # and they add up
        self.assertEqual((counters["received"], counters["echoed"], counters["held_at_stop"]),
                         (7, 0, 14))

    def test_a_worker_thread_that_cannot_start_is_an_error(self):
        # The limit on processes holds for root only when it is someone else.
        command = ["prlimit", "--nproc=1"]
        if os.geteuid() == 0:
            command += ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        if not all(shutil.which(tool) for tool in command[:1] + command[2:3]):
            self.skipTest("needs prlimit and setpriv")
        proc = subprocess.run([*command, *harness.ECHO, "-listen", "127.0.0.1:0", "-workers", "4"],
                              capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 1, proc)
        self.assertEqual(proc.stdout, b"")  # no start line: it never served
        # The first line alone: a sanitizer's run-time may add its own trouble with threads.
        self.assertRegex(proc.stderr.decode().splitlines()[0],
                         r"^udprtt-echo: cannot start worker thread 1 of 4: .+$")

    def run_failing(self, *args):
        proc = subprocess.run([*harness.ECHO, *args], capture_output=True, timeout=30)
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
        with EchoServer("-listen", "127.0.0.1:0") as first:
            self.assertEqual(self.run_failing("-listen", f"127.0.0.1:{first.port}"),
                             f"udprtt-echo: listen 127.0.0.1:{first.port}: "
                             "Address already in use\n")
            first.stop()

    def test_address_not_on_this_machine(self):
        self.assertEqual(self.run_failing("-listen", "192.0.2.1:0"),
                         "udprtt-echo: listen 192.0.2.1:0: Cannot assign requested address\n")


class CommandLine(unittest.TestCase):
    def test_help(self):
        proc = subprocess.run([*harness.ECHO, "-h"], capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout, b"")
        usage = proc.stderr.decode()
        # Named by its path as invoked, as the client and the report are.
        self.assertRegex(usage, r"\AUsage of .*udprtt-echo(\.exe)?:\n")
        for option in ("delay", "duplicate", "listen", "loss", "rate", "server-rate", "workers"):
            self.assertIn(f"  -{option} ", usage)

    def test_version(self):
        proc = subprocess.run([*harness.ECHO, "-version"], capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertRegex(proc.stdout, rb"\Audprtt-echo \d+\.\d+\.\d+\r?\n\Z")

    def test_bad_command_lines(self):
        cases = [
            (["-workers", "abc"], 'invalid value "abc" for flag -workers: not a whole number'),
            (["-workers", "0"], 'invalid value "0" for flag -workers: must be from 1 to 64'),
            (["-workers", "65"], 'invalid value "65" for flag -workers: must be from 1 to 64'),
            (["-server-rate", "x"], 'invalid value "x" for flag -server-rate: not a whole'),
            (["-rate", "-3"], 'invalid value "-3" for flag -rate: must be from 0 to 1000000000'),
            (["-loss", "150"], 'invalid value "150" for flag -loss: not a percentage'),
            (["-duplicate", "nan"], 'invalid value "nan" for flag -duplicate: not a percentage'),
            (["-delay", "5"], 'invalid value "5" for flag -delay: missing unit'),
            (["-delay", "-1s"], 'invalid value "-1s" for flag -delay: must not be negative'),
            (["-delay", "2h"], 'invalid value "2h" for flag -delay: longer than 1h'),
            (["-listen", "localhost"], 'invalid value "localhost" for flag -listen: missing port in '
             'address (host:port, like localhost:9600 or :9600)'),
            (["-listen", "19615"], 'invalid value "19615" for flag -listen: missing port in '
             'address (port 19615 on every interface is :19615)'),
            (["-listen", "::1:9600"], 'invalid value "::1:9600" for flag -listen: too many colons'),
            (["-nosuch"], "flag provided but not defined: -nosuch"),
            (["-rate"], "flag needs an argument: -rate"),
            (["extra"], "unexpected argument: extra"),
            (["ex\x1b]0;t\x07\ntra\u202e"], "unexpected argument: ex\\x1b]0;t\\x07\\x0atra\\u202e"),
        ]
        for args, first_line in cases:
            with self.subTest(args=args):
                proc = subprocess.run([*harness.ECHO, *args], capture_output=True, timeout=30)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, b"")
                lines = proc.stderr.decode().splitlines()
                self.assertTrue(lines[0].startswith(first_line), lines[0])
                self.assertRegex(lines[1], r"\AUsage of .*udprtt-echo(\.exe)?:\Z")


if __name__ == "__main__":
    sys.exit(harness.main(sys.modules[__name__], ["echo"]))
