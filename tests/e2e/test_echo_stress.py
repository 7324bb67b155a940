#!/usr/bin/env python3
"""Stress tests of udprtt-echo over loopback: a soak at full rate from many sources with every
reply checked byte for byte, option values of every odd kind, and an interrupt during a flood.

    test_echo_stress.py --echo build/default/echo/udprtt-echo [GROUP...]

Built on harness.py (its echo server runner and its client sockets), like test_echo.py.
"""
import os
import random
import select
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import EchoServer, udp_socket
from memory import growth_kib, resident_kib

# The soak: at most this long and this many datagrams, from SOURCES sockets with at most WINDOW
# datagrams each on their way at any time, so that no socket buffer overflows and nothing may be
# lost.
SOAK_SECONDS = 60.0
SOAK_DATAGRAMS = 5_000_000
SOURCES = 8
WINDOW = 8
# Sizes: mostly what a ping or a game sends, now and then a large one.
SMALL = 1472
LARGE = 65507
HEADER = struct.Struct("!IQ")  # source, sequence number


class Soak(unittest.TestCase):
    def test_full_rate_from_many_sources_byte_for_byte_in_flat_memory(self):
        rng = random.Random(7)
        pool = os.urandom(LARGE * 2)  # payloads are random slices of it
        with EchoServer("-listen", "127.0.0.1:0", "-rate", "0") as server:
            target = ("127.0.0.1", server.port)
            socks = [udp_socket(bind=("127.0.0.1", 0)) for _ in range(SOURCES)]
            for sock in socks:
                self.addCleanup(sock.close)
                sock.setblocking(False)
            pending = [dict() for _ in socks]  # sequence number -> the bytes sent
            by_fd = {sock.fileno(): i for i, sock in enumerate(socks)}
            poller = select.poll()
            for sock in socks:
                poller.register(sock, select.POLLIN)
            sent = received = sent_bytes = 0
            samples = []
            started = time.monotonic()
            next_sample = started + 1
            last_reply = started

            def send(i):
                nonlocal sent, sent_bytes
                size = rng.randrange(SMALL + 1) if rng.random() < 0.99 else rng.randrange(LARGE + 1)
                size = max(size, HEADER.size)
                offset = rng.randrange(len(pool) - size)
                datagram = HEADER.pack(i, sent) + pool[offset:offset + size - HEADER.size]
                socks[i].sendto(datagram, target)
                pending[i][sent] = datagram
                sent += 1
                sent_bytes += size

            for i in range(SOURCES):
                for _ in range(WINDOW):
                    send(i)
            while True:
                now = time.monotonic()
                if now >= next_sample:
                    samples.append(resident_kib(server.proc.pid))
                    next_sample += 1
                flooding = now - started < SOAK_SECONDS and sent < SOAK_DATAGRAMS
                if not flooding and not any(pending):
                    break
                if now - last_reply > 10:
                    lost = sum(len(p) for p in pending)
                    self.fail(f"{lost} datagrams unanswered for 10 s, after {received} replies")
                for fd, _ in poller.poll(1000):
                    i = by_fd[fd]
                    while True:
                        try:
                            reply = socks[i].recv(LARGE + 1)
                        except BlockingIOError:
                            break
                        last_reply = time.monotonic()
                        source, sequence = HEADER.unpack_from(reply)
                        self.assertEqual(source, i, "a reply reached another source")
                        expected = pending[i].pop(sequence, None)
                        self.assertIsNotNone(expected, f"an unasked-for reply {sequence}")
                        self.assertEqual(reply, expected, f"reply {sequence} differs")
                        received += 1
                        if flooding:
                            send(i)
            elapsed = time.monotonic() - started
            counters = server.stop()
        print(f"\n    soak: {received} datagrams ({sent_bytes} bytes) in {elapsed:.1f} s, "
              f"resident KiB {samples}", file=sys.stderr)
        self.assertEqual(received, sent)
        self.assertEqual((counters["received"], counters["echoed"], counters["bytes"]),
                         (sent, sent, sent_bytes))
        # Memory may drift a little as buffers fill, but not grow with the traffic.
        self.assertLess(growth_kib(samples), 4096, samples)


class OddOptions(unittest.TestCase):
    def test_values_that_cannot_be_read(self):
        bad = {
            "workers": ["", " 1", "1 ", "+1", "0x10", "1e3", "99999999999999999999", "65",
                        "\u0661", "\udcff", "-", "1.0"],
            "rate": ["", "-0", "1000000001", "18446744073709551616", "1k", "١٠", "NaN"],
            "loss": ["", ".", "100.0001", "1e2", "inf", "nan", "+5", "50%", "5,5", "0x1"],
            "duplicate": ["", "-0", "1" * 400, "101", "Infinity"],
            "delay": ["", "s", "1", ".s", "1.s.", "1x", "1m-1s", "1hh", "-0s", "2h",
                      "9223372036854775808ns", "2562047.9999h", "99999999999999999999ns",
                      "1.9999999999999999999999999h", "1\u00b5"],
            "listen": ["", ":", "host", "[::1]", "[::1", "::1]:1", "a:b:c", "h[x]:1", "x:",
                       "[a[]:1", "127.0.0.1:65536", "127.0.0.1:99999"],
        }
        for option, values in bad.items():
            for value in values:
                with self.subTest(option=option, value=value):
                    proc = subprocess.run([*harness.ECHO, f"-{option}", value],
                                          capture_output=True, timeout=30)
                    self.assertEqual(proc.returncode, 2, proc)
                    self.assertEqual(proc.stdout, b"")
                    first, _, rest = proc.stderr.partition(b"\n")
                    self.assertTrue(first.startswith(b'invalid value "'), first)
                    self.assertIn(f" for flag -{option}: ".encode(), first)
                    self.assertRegex(rest, rb"\AUsage of .*udprtt-echo(\.exe)?:\n")

    def test_listen_values_that_pass_but_cannot_be_bound(self):
        for value in ["127.0.0.1:no-such-service", "nosuch.invalid:0", "[::ffff:999.0.0.1]:0"]:
            with self.subTest(value=value):
                proc = subprocess.run([*harness.ECHO, "-listen", value], capture_output=True,
                                      timeout=60)
                self.assertEqual(proc.returncode, 1, proc)
                self.assertEqual(proc.stdout, b"")
                self.assertTrue(proc.stderr.startswith(f"udprtt-echo: listen {value}".encode()),
                                proc.stderr)
                self.assertEqual(proc.stderr.count(b"\n"), 1, proc.stderr)


class Interrupt(unittest.TestCase):
    def test_sigint_during_a_flood_ends_it_with_counters_that_add_up(self):
        size = 100
        with EchoServer("-listen", "127.0.0.1:0", "-rate", "0") as server:
            target = ("127.0.0.1", server.port)
            socks = [udp_socket(bind=("127.0.0.1", 0)) for _ in range(4)]
            for sock in socks:
                self.addCleanup(sock.close)
            stop = threading.Event()
            sent = [0] * len(socks)
            got = [0] * len(socks)
            corrupt = [0] * len(socks)

            def flood(i):
                # Numbered, as the same bytes again and again would look like a loop.
                filler = bytes([i]) * (size - 4)
                sock = socks[i]
                sock.setblocking(False)
                deadline = time.monotonic() + 20  # bounded even if the test goes wrong
                while not stop.is_set() and time.monotonic() < deadline:
                    try:
                        sock.sendto(struct.pack("!I", sent[i] & 0xffffffff) + filler, target)
                        sent[i] += 1
                    except BlockingIOError:
                        pass
                    except ConnectionRefusedError:
                        continue  # the server has gone: a refusal for an earlier datagram
                    try:
                        while True:
                            reply = sock.recv(size + 1)
                            got[i] += 1
                            corrupt[i] += reply[4:] != filler
                    except (BlockingIOError, ConnectionRefusedError):
                        pass

            threads = [threading.Thread(target=flood, args=(i,)) for i in range(len(socks))]
            for thread in threads:
                thread.start()
            time.sleep(2)
            self.assertGreater(sum(got), 0)
            counters = server.stop(signal.SIGINT)  # asserts status 0, no stderr, one counters line
            stop.set()
            for thread in threads:
                thread.join(30)
            # Replies still in our buffers.
            for i, sock in enumerate(socks):
                sock.setblocking(False)
                try:
                    while True:
                        sock.recv(size + 1)
                        got[i] += 1
                except (BlockingIOError, ConnectionRefusedError):
                    pass
        self.assertEqual(sum(corrupt), 0)
        # Nothing is dropped on purpose without a budget or an impairment; a send may fail when
        # our buffers are full. What we saw lies within what the server counted.
        for reason, _ in harness.DROP_REASONS:
            if reason != "send_failed":
                self.assertEqual(counters[reason], 0, counters)
        self.assertEqual((counters["lost"], counters["duplicated"]), (0, 0), counters)
        self.assertEqual(counters["received"], counters["echoed"] + counters["send_failed"],
                         counters)
        self.assertLessEqual(sum(got), counters["echoed"])
        self.assertLessEqual(counters["received"], sum(sent))
        self.assertEqual(counters["bytes"], counters["echoed"] * size)


if __name__ == "__main__":
    sys.exit(harness.main(sys.modules[__name__], ["echo"]))
