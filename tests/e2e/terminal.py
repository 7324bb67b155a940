"""A pseudo-terminal to give a program as its output, as a user's console would be.

Under Wine a terminal turns the program's standard handles into a console, so that the console
side of its output (UTF-16 to the console) runs; Wine's console then draws on the terminal, with
cursor controls of its own, which console_text() takes off again.
"""

import fcntl
import os
import pty
import re
import select
import struct
import termios
import time

# Wide enough that no line of ours wraps: Wine's console breaks lines at the terminal's width.
COLUMNS = 500
ROWS = 50

CURSOR_CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


class Terminal:
    """The leader side is read here; `follower` is handed to the program, then closed here."""

    def __init__(self):
        self.leader, self.follower = pty.openpty()
        fcntl.ioctl(self.follower, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        self.output = b""

    def started(self):
        """Called once the program holds the follower side: its end then ends the output."""
        os.close(self.follower)
        self.follower = None

    def read_until(self, pattern=None, timeout=15.0):
        """Reads until what a person sees matches `pattern` (bytes regex) or, without one, until
        the last writer has gone; gives what a person sees so far."""
        deadline = time.monotonic() + timeout
        while pattern is None or not re.search(pattern, console_text(self.output)):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.leader], [], [], left)[0]:
                break
            try:
                chunk = os.read(self.leader, 4096)
            except OSError:  # the follower side has closed
                break
            if not chunk:
                break
            self.output += chunk
        return console_text(self.output)

    def close(self):
        for fd in (self.leader, self.follower):
            if fd is not None:
                os.close(fd)
        self.leader = self.follower = None


def console_text(output):
    """What a person reads on the terminal: lines ending in "\\n", tabs expanded, without the
    cursor controls of Wine's console (our programs never write a raw ESC there themselves, so
    none is lost that a test should see)."""
    text = CURSOR_CONTROL.sub(b"", output).replace(b"\r", b"")
    return b"\n".join(line.expandtabs(8) for line in text.split(b"\n"))
