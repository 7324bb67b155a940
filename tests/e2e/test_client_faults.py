#!/usr/bin/env python3
"""End-to-end fault tests of udprtt: reply floods, strangers, a server that goes away, datagrams of
every odd kind, and a standard output that is closed or whose reader leaves.

    test_client_faults.py --client build/default/client/udprtt
    test_client_faults.py --client "wine build/win/client/udprtt.exe" --wine

Built on harness.py (its fake server, its client runner and its options), like test_client.py.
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

import harness
from harness import PATIENCE, REPORT_TIME, ClientTest, Packet, bind_retrying, posix_only
from memory import growth_kib, resident_kib

REPORT = re.compile(REPORT_TIME + rb" \| Received: (-?\d+) \| RTT: (-?\d+) ms")
# The flood: at most this many replies or this long, whichever ends first, with at most WINDOW
# replies unreported at any time so that no socket buffer overflows and every reply must show.
FLOOD_REPLIES = 200_000
FLOOD_SECONDS = 5.0
WINDOW = 64


def stranger(host="127.0.0.1", port=0):
    """A socket at another address than the server's, or None where the system has none."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        bind_retrying(sock, (host, port))
    except OSError:
        sock.close()
        return None
    return sock


class OutputCounter:
    """Reads a standard output to its end in large chunks, counting whole lines as they come."""

    def __init__(self, fd):
        self.fd = fd
        self.data = bytearray()
        self.lines = 0
        self.ended = False
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            chunk = os.read(self.fd, 1 << 16)
            with self.changed:
                if not chunk:
                    self.ended = True
                    self.changed.notify_all()
                    os.close(self.fd)
                    return
                self.lines += chunk.count(b"\n")
                self.data += chunk
                self.changed.notify_all()

    def wait_for(self, lines, timeout=PATIENCE):
        """Waits until at least `lines` lines have come; False on a time-out or the end."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while self.lines < lines:
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    return False
                self.changed.wait(left)
            return self.lines >= lines


class Floods(ClientTest):
    def test_reply_flood_is_reported_line_by_line_in_flat_memory(self):
        server = self.server()
        # The output is read in large chunks and only counted while the flood lasts: a reader
        # that queued each line would fall behind.
        read_end, write_end = os.pipe()
        # AddressSanitizer holds freed memory back up to a quarantine of 256 MiB; a small one
        # lets a sanitized build show flat memory too.
        sanitizer = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"}
        client = self.run_client("-server", "127.0.0.1", "-port", server.port, stdout=write_end,
                                 env=sanitizer)
        os.close(write_end)
        output = OutputCounter(read_end)
        # Strangers write to the client throughout: one at another port, one at another address
        # with the server's port. None of theirs may be reported.
        strangers = [s for s in (stranger(), stranger("127.0.0.2", server.port)) if s]
        for sock in strangers:
            self.addCleanup(sock.close)
        request = server.packet()
        text = b'{"timestamp":"%s","id":%d}'
        stamp = re.search(rb'"timestamp":"([^"]*)"', request.data).group(1)

        samples = []  # resident KiB, every quarter of a second
        sent = 0
        queued_before = harness.queue_drops()
        started = time.monotonic()
        next_sample = started + 0.25
        while sent < FLOOD_REPLIES and time.monotonic() - started < FLOOD_SECONDS:
            # The start line is line 1; reply n is line n + 2.
            if not output.wait_for(sent + 1 - WINDOW):
                # The window keeps the client's socket from filling; a drop there or in the
                # machine's queues would still stop the flood, and is named as such.
                dropped = harness.process_drops(client.proc.pid)
                queued = harness.queue_drops() - queued_before
                self.fail(f"{sent} replies sent, {output.lines - 1} reported; the kernel dropped "
                          f"{dropped} at the client's socket, {queued} in the machine's queues" +
                          client.transcript())
            server.reply(text % (stamp, sent))
            sent += 1
            if sent % 97 == 0:
                for sock in strangers:
                    sock.sendto(text % (stamp, -sent), server.client)
            if time.monotonic() >= next_sample and not harness.WINE:
                samples.append(resident_kib(client.proc.pid))
                next_sample += 0.25
        self.assertTrue(output.wait_for(sent + 1), f"{output.lines} lines for {sent} replies")
        self.assertIsNone(client.proc.poll(), client.transcript())
        client.stop()
        output.thread.join(PATIENCE)

        lines = bytes(output.data).split(b"\n")
        self.assertEqual(lines[0], f"Starting UDP ping to 127.0.0.1:{server.port}".encode())
        self.assertEqual(lines[-1], b"")
        reports = lines[1:-1]
        self.assertEqual(len(reports), sent)
        for expected_id, line in enumerate(reports):
            match = REPORT.fullmatch(line)
            if not match or int(match.group(1)) != expected_id:
                self.fail(f"line {expected_id + 2} of the flood is {line!r}")
        print(f"\n    flood: {sent} replies in {time.monotonic() - started:.1f} s, "
              f"resident KiB {samples}", file=sys.stderr)
        # Whatever the flood's length, memory must not grow with it: a little drift, far below a
        # byte a reply.
        self.assertLess(growth_kib(samples), 2048, samples)

    def test_strangers_alone_are_never_reported(self):
        server = self.server()
        client = self.start(server.port)
        server.packet()
        strangers = [s for s in (stranger(), stranger("127.0.0.2", server.port),
                                 stranger("127.0.0.3")) if s]
        for sock in strangers:
            with sock:
                for datagram in (b'{"id":99}', b"", b"x" * 2000, b"garbage"):
                    sock.sendto(datagram, server.client)
        client.no_more_lines(within=1.0)
        self.assertIsNone(client.proc.poll(), client.transcript())


class ServerComings(ClientTest):
    def test_server_goes_away_and_comes_back(self):
        server = self.server()
        port = server.port
        client = self.start(port)
        packet = server.packet()
        server.reply(packet.data)
        self.assert_report(client.text(), packet.id, client)
        server.close()
        # Refusals for the sends that find no one must neither end the client nor show.
        client.no_more_lines(within=2.5)
        self.assertIsNone(client.proc.poll(), client.transcript())
        server = self.server(port=port)
        packet = server.packet()
        self.assertGreaterEqual(packet.id, 2)
        server.reply(packet.data)
        self.assert_report(client.text(), packet.id, client)
        # And again, the ids going on without a gap.
        following = server.packet()
        self.assertEqual(following.id, packet.id + 1)


class OddDatagrams(ClientTest):
    def test_datagrams_too_long_end_with_a_receive_error(self):
        for size in (1025, 4096, 65507):
            with self.subTest(size=size):
                server = self.server()
                client = self.start(server.port)
                server.packet()
                server.reply(b"{" + b" " * (size - 2) + b"}")
                self.assert_ends_with(
                    client, [REPORT_TIME + rb" \| Error receiving response .+"])

    def test_garbage_is_shown_escaped_and_whole(self):
        # The whole datagram goes into one line, even to a pipe: NUL, bytes that are not UTF-8,
        # line ends and all escaped, and nothing lost, since the escapes can be undone.
        for garbage in (b"\x00", b"\xff\xfe\x00\x80", b'{"id":1}\n{"id":2}', b"\r\n",
                        bytes(range(256)) * 4):
            with self.subTest(garbage=garbage[:16]):
                server = self.server()
                client = self.start(server.port)
                server.packet()
                server.reply(garbage)
                status, rest = client.finish()
                output = b"".join(rest)
                match = re.fullmatch(REPORT_TIME + rb" \| Error decoding response ([^\x00-\x1f\x7f]+)\n",
                                     output)
                self.assertIsNotNone(match, client.transcript())
                self.assertTrue(unescape(match.group(1)).startswith(garbage + b", "),
                                client.transcript())
                self.assertEqual(status, 1, client.transcript())


def unescape(text):
    """The bytes that the client's escaping rule wrote as `text`."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i:i + 1] != b"\\":
            out.append(text[i])
            i += 1
        elif text[i + 1:i + 2] == b"\\":
            out += b"\\"
            i += 2
        elif text[i + 1:i + 2] == b"x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif text[i + 1:i + 2] == b"u":
            out += chr(int(text[i + 2:i + 6], 16)).encode()
            i += 6
        else:
            raise AssertionError(f"not an escape the client writes: {text[i:i + 6]!r}")
    return bytes(out)


class Output(ClientTest):
    @posix_only("closing a descriptor for the program is a POSIX shell's doing")
    def test_closed_standard_output_is_ignored(self):
        server = self.server()
        client = self.run_client("-server", "127.0.0.1", "-port", server.port,
                                 wrapper=["sh", "-c", 'exec "$@" >&-', "sh"],
                                 stdout=subprocess.DEVNULL)
        # Every reply makes a write that fails; the client goes on pinging all the same, and
        # nothing it meant for its standard output goes anywhere else.
        for expected_id in range(4):
            packet = Packet(server.request()[1])
            self.assertEqual(packet.id, expected_id)
            server.reply(packet.data)
            server.reply(packet.data)
        self.assertIsNone(client.proc.poll(), client.transcript())
        self.assertEqual(client.stderr, b"")

    @posix_only("SIGPIPE is POSIX's")
    def test_reader_that_leaves_ends_the_client_by_sigpipe(self):
        server = self.server()
        # The test is the reader, on a pipe of its own, so that it can leave whenever it likes.
        read_end, write_end = os.pipe()
        client = self.run_client("-server", "127.0.0.1", "-port", server.port, stdout=write_end)
        os.close(write_end)
        packet = server.packet()
        for _ in range(2):
            server.reply(packet.data)
        # Like "udprtt | head -n 3": the reader has its three lines and goes. The client learns
        # of it at its next write, and ends there, as any filter does.
        read = b""
        deadline = time.monotonic() + PATIENCE
        while read.count(b"\n") < 3 and time.monotonic() < deadline:
            if select.select([read_end], [], [], 0.1)[0]:
                read += os.read(read_end, 4096)
        os.close(read_end)
        self.assertEqual(read.count(b"\n"), 3, read)
        # A process started meanwhile by a case alongside may hold a copy of the read end for a
        # moment, between its fork and its exec, and take a line; so replies go on until the end.
        deadline = time.monotonic() + PATIENCE
        while client.proc.poll() is None and time.monotonic() < deadline:
            server.reply(packet.data)
            time.sleep(0.1)
        status = client.proc.poll()
        self.assertIsNotNone(status, "still running after its reader left" + client.transcript())
        self.assertEqual(status, -signal.SIGPIPE, client.transcript())


if __name__ == "__main__":
    sys.exit(harness.main(sys.modules[__name__], ["client"], jobs=8))
