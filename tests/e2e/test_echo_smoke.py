#!/usr/bin/env python3
"""A quick proof that a build of udprtt-echo answers, and speaks plainly where it is run.

    test_echo_smoke.py --echo build/default/echo/udprtt-echo
    test_echo_smoke.py --echo "wine64 build/windows/echo/udprtt-echo.exe" --wine

One datagram echoed over loopback, with the start line read from a pipe and from a terminal
(under Wine, a console); a listen address of non-ASCII letters named intact in the error line,
both ways. For builds whose full suite can't run where they are tested (the Windows .exe under
Wine), and natively as a check of the terminal side.
"""
import re
import select
import socket
import subprocess
import sys

import harness
from terminal import Terminal

PATIENCE = 30.0  # Wine's first start in a prefix takes seconds on a busy machine
STARTED = rb"udprtt-echo listening on 127\.0\.0\.1:(\d+); [^\r\n]*\r?\n"


def fail(message):
    sys.exit(f"echo smoke: {message}")


def start_line_from_pipe(server):
    ready, _, _ = select.select([server.stdout], [], [], PATIENCE)
    if not ready:
        fail(f"no start line within {PATIENCE:.0f} s")
    return server.stdout.readline()


def echo_once(command, on_terminal):
    terminal = Terminal() if on_terminal else None
    server = subprocess.Popen([*command, "-listen", "127.0.0.1:0"],
                              stdout=terminal.follower if terminal else subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        if terminal:
            terminal.started()
            line = terminal.read_until(STARTED, PATIENCE)
        else:
            line = start_line_from_pipe(server)
        match = re.match(STARTED, line)
        if not match:
            fail(f"unexpected start line {line!r}")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(PATIENCE)
            sock.connect(("127.0.0.1", int(match.group(1))))
            datagram = b'{"timestamp":"2024-05-01T12:00:00.1234567+02:00","id":0}'
            sock.send(datagram)
            echoed = sock.recv(2048)
        if echoed != datagram:
            fail(f"sent {datagram!r}, got back {echoed!r}")
    finally:
        server.kill()
        server.communicate()
        if terminal:
            terminal.close()
    where = "a terminal" if on_terminal else "a pipe"
    print(f"echo smoke: {' '.join(command)} echoed a datagram, its start line on {where}")


def listen_error(command, on_terminal):
    terminal = Terminal() if on_terminal else None
    server = subprocess.Popen([*command, "-listen", "b\u00fccher.invalid:0"],
                              stdout=subprocess.DEVNULL,
                              stderr=terminal.follower if terminal else subprocess.PIPE)
    try:
        if terminal:
            terminal.started()
            shown = terminal.read_until(timeout=PATIENCE)
        else:
            shown = server.communicate(timeout=PATIENCE)[1]
        status = server.wait(PATIENCE)
    finally:
        server.kill()
        server.wait()
        if terminal:
            terminal.close()
    expected = "udprtt-echo: listen b\u00fccher.invalid:0: .+\n".encode()
    if status != 1 or not re.fullmatch(expected, shown):
        fail(f"-listen b\u00fccher.invalid:0 gave status {status} and {shown!r}")
    where = "a terminal" if on_terminal else "a pipe"
    print(f"echo smoke: a listen address of non-ASCII letters named intact on {where}")


def metrics_refused(command):
    """A build without metrics (its usage screen says so) refuses -metrics as it reads the
    command line, status 2, before it listens: a busy echo port is not even tried."""
    usage = subprocess.run([*command, "-h"], capture_output=True, timeout=PATIENCE).stderr
    if b"not this one" not in usage:
        return
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy:
        busy.bind(("127.0.0.1", 0))
        result = subprocess.run([*command, "-listen", f"127.0.0.1:{busy.getsockname()[1]}",
                                 "-metrics", "9700"], capture_output=True, timeout=PATIENCE)
    if result.returncode != 2 or b"this build cannot serve metrics" not in result.stderr:
        fail(f"-metrics gave status {result.returncode} and {result.stderr!r}")
    print("echo smoke: -metrics refused on the command line by a build without metrics")


def main(command):
    for on_terminal in (False, True):
        echo_once(command, on_terminal)
        listen_error(command, on_terminal)
    metrics_refused(command)


if __name__ == "__main__":
    harness.parse(__doc__, ["echo"])
    main(harness.ECHO)
