"""udprtt-report -svg as a person sees it: headless Chromium draws the chart into a PNG, which must
hold the RTT line and the lost-id bands. Exits 77 (skipped) when Chromium is not installed.

    UDPRTT_REPORT=... python3 test_report_svg.py [--keep DIR]   (DIR keeps chart.svg and chart.png)
"""

import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

from report_logs import reply, start_line

REPORT = os.environ.get("UDPRTT_REPORT", "build/default/report/udprtt-report")
SKIP = 77


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def one_hour_log():
    """An hour of replies with a slow hill, jitter, two outages, some scattered loss and copies."""
    rng = random.Random(7)
    lines = [start_line("echo.example:9600")]
    for second in range(3600):
        if 900 <= second < 960 or 2500 <= second < 2520 or rng.random() < 0.01:
            continue
        rtt = 20 + int(15 * (1 - abs(second - 1800) / 1800)) + rng.randrange(0, 8)
        lines.append(reply(second, second, rtt))
        if rng.random() < 0.005:
            lines.append(reply(second, second, rtt))
    return "\n".join(lines) + "\n"


def png_pixels(path):
    """(width, height, rows of RGB tuples) of an 8-bit, non-interlaced RGB or RGBA PNG."""
    with open(path, "rb") as file:
        data = file.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, header = 8, b"", None
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - corner
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def main():
    browser = chromium()
    if not browser:
        print("skipped: Chromium is not installed (tools/test svg installs it)")
        return SKIP
    keep = sys.argv[sys.argv.index("--keep") + 1] if "--keep" in sys.argv else None
    with tempfile.TemporaryDirectory() as work:
        out = keep or work
        log, svg, png = (os.path.join(work, "log.txt"), os.path.join(out, "chart.svg"),
                         os.path.join(out, "chart.png"))
        with open(log, "w") as file:
            file.write(one_hour_log())
        subprocess.run([REPORT, "-svg", svg, log], check=True, capture_output=True, timeout=60)
        profile = os.path.join(work, "profile")
        subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                        "--no-first-run", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                        f"--user-data-dir={profile}", f"--screenshot={png}", "--window-size=960,400",
                        "file://" + svg], capture_output=True, timeout=120)
        if not os.path.exists(png):
            print("FAIL: Chromium made no screenshot")
            return 1
        width, height, rows = png_pixels(png)
        pixels = [p for row in rows for p in row]
        inked = sum(1 for r, g, b in pixels if r + g + b < 600)
        line_blue = sum(1 for r, g, b in pixels if b > 120 and r < 60 and g < 120)
        loss_band = sum(1 for r, g, b in pixels if r > 200 and 150 < g < 215 and b < 190 and r - b > 40)
        print(f"{width}x{height}: {inked} inked, {line_blue} RTT-line, {loss_band} lost-band pixels")
        failures = []
        if inked < width * height // 100:
            failures.append("the picture is nearly blank")
        if line_blue < 500:
            failures.append("no RTT line drawn")
        if loss_band < 2000:
            failures.append("no lost-id bands drawn")
        for failure in failures:
            print("FAIL:", failure)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
