#!/usr/bin/env python3
"""A quick proof that a build of udprtt-echo answers: one datagram echoed over loopback.

    echo_smoke.py COMMAND...     e.g. echo_smoke.py wine64 build/windows/echo/udprtt-echo.exe

For builds whose full suite can't run where they are tested (the Windows .exe under Wine).
"""
import re
import select
import socket
import subprocess
import sys

PATIENCE = 30.0  # Wine's first start in a prefix takes seconds on a busy machine


def main(command):
    server = subprocess.Popen([*command, "-listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([server.stdout], [], [], PATIENCE)
        if not ready:
            sys.exit(f"echo smoke: no start line within {PATIENCE:.0f} s")
        line = server.stdout.readline().decode(errors="replace")
        match = re.match(r"udprtt-echo listening on 127\.0\.0\.1:(\d+); .*\r?\n$", line)
        if not match:
            sys.exit(f"echo smoke: unexpected start line {line!r}")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(PATIENCE)
            sock.connect(("127.0.0.1", int(match.group(1))))
            datagram = b'{"timestamp":"2024-05-01T12:00:00.1234567+02:00","id":0}'
            sock.send(datagram)
            echoed = sock.recv(2048)
        if echoed != datagram:
            sys.exit(f"echo smoke: sent {datagram!r}, got back {echoed!r}")
        print(f"echo smoke: {' '.join(command)} echoed a datagram")
    finally:
        server.kill()
        server.communicate()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
