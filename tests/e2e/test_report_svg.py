"""udprtt-report -svg as a person sees it: headless Chromium draws the charts of a day and of a
month into PNGs, which must hold the median RTT line, its percentile bands, the faint loss tint and
one outage band; the same month rotated weekly (two plain files, two gzipped, given out of order),
whose chart must be the month's but for its title, and its -overview, one row; then the gallery
of scenario logs (report_scenarios.py: flapping, bufferbloat, a route change, a dead run...),
each of which must show its RTT line, and the -overview page of eight of them, a row each, which
must show RTT lines and loss tint, and the -overview of a flapping link gathered from three hosts'
folders, a lane for each. Exits 77 (skipped) when Chromium is not installed.

    test_report_svg.py --report build/default/report/udprtt-report [--keep DIR]
                       (DIR keeps day.svg, day.png, month..., month-rotated..., each scenario's,
                        overview.svg and .png)
"""

import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

import harness
import report_fixtures
import report_scenarios
SKIP = 77
# The scenarios whose targets share the overview, a row each.
OVERVIEW = ("quiet-day", "flapping", "bufferbloat", "route-change", "route-detour", "outliers",
            "silent-end", "loss-8-week")


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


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


def screenshot(browser, work, log, svg, png, option="-svg", width=960):
    # A month of replies through a thread-sanitized build on a loaded machine takes minutes.
    logs = log if isinstance(log, list) else [log]
    subprocess.run([*harness.REPORT, option, svg, *logs], check=True, capture_output=True,
                   timeout=600)
    with open(svg) as file:
        height = int(float(re.search(r'height="([0-9.]+)"', file.read()).group(1)))
    profile = os.path.join(work, "profile")
    subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                    f"--user-data-dir={profile}", f"--screenshot={png}", f"--window-size={width},{height}",
                    "file://" + svg], capture_output=True, timeout=120)


def rotate_weekly(log, name, folder):
    """The log as logrotate leaves it, weekly with delaycompress, after four weeks: NAME.log.3.gz
    and NAME.log.2.gz, NAME.log.1, and NAME.log with the rest. The client went on writing through
    each rotation, so only the oldest file has the start line, and ids and times go on. Paths in
    the order of the weeks."""
    os.makedirs(folder)
    paths = [os.path.join(folder, name + ".log" + suffix)
             for suffix in (".3.gz", ".2.gz", ".1", "")]
    weeks = [[] for _ in paths]
    week = 0
    with open(log) as source:
        for line in source:
            if "Received: " in line:
                # One id a second from the start of the first week.
                week = min(int(line.split("Received: ")[1].split()[0]) // (7 * 86400), 3)
            weeks[week].append(line)
    for path, lines in zip(paths, weeks):
        compressed = path.endswith(".gz")
        with gzip.open(path, "wt", compresslevel=6) if compressed else open(path, "w") as out:
            out.writelines(lines)
    return paths


def check(name, png, must=("inked", "median line", "percentile bands", "loss tint", "outage band")):
    """What a person must see in the picture (`must` of it): the failures, as lines."""
    if not os.path.exists(png):
        return [f"{name}: Chromium made no screenshot"]
    width, height, rows = png_pixels(png)
    pixels = [p for row in rows for p in row]
    counts = {
        "inked": sum(1 for r, g, b in pixels if r + g + b < 600),
        "median line": sum(1 for r, g, b in pixels if r < 40 and g < 80 and b > 80),
        "percentile bands": sum(1 for r, g, b in pixels if b > 200 and r < b - 20 and g < b),
        "loss tint": sum(1 for r, g, b in pixels if r > 240 and g > 190 and b < 215 and r - b > 30),
        # Grey text is grey too: a band is a column grey over most of the chart's height.
        "outage band": sum(1 for x in range(width) if sum(
            1 for row in rows if 90 < row[x][0] < 150 and abs(row[x][0] - row[x][1]) < 14
            and abs(row[x][0] - row[x][2]) < 14) > 150),
    }
    print(f"{name}: {width}x{height}: " + ", ".join(f"{n} {c}" for n, c in counts.items()) +
          " (pixels; of the outage band, columns)")
    least = {"inked": width * height // 100, "median line": 500, "percentile bands": 5000,
             "loss tint": 5000, "outage band": 2}
    return [f"{name}: no {what} drawn ({counts[what]})" for what, floor in least.items()
            if what in must and counts[what] < floor]


def main():
    args = harness.parse(__doc__, ["report"], lambda parser: parser.add_argument(
        "--keep", metavar="DIR", help="keep the charts and their screenshots in DIR"))
    browser = chromium()
    if not browser:
        print("skipped: Chromium is not installed (tools/test svg installs it)")
        return SKIP
    keep = args.keep
    failures = []
    with tempfile.TemporaryDirectory() as work:
        out = keep or work
        for name, fixture in [("day", report_fixtures.THE_DAY), ("month", report_fixtures.THE_MONTH)]:
            log = os.path.join(work, name + ".log")
            report_fixtures.write(fixture, log)
            png = os.path.join(out, name + ".png")
            screenshot(browser, work, log, os.path.join(out, name + ".svg"), png)
            failures += check(name, png)
        # The month again, as four rotated files given neither oldest first nor newest first:
        # read in time order, one run going on through them, it is the month's chart.
        rotated = rotate_weekly(os.path.join(work, "month.log"), "month-rotated",
                                os.path.join(work, "rotated"))
        shuffled = [rotated[i] for i in (2, 0, 3, 1)]
        png = os.path.join(out, "month-rotated.png")
        svg = os.path.join(out, "month-rotated.svg")
        screenshot(browser, work, shuffled, svg, png)
        failures += check("month-rotated", png)
        with open(os.path.join(out, "month.svg")) as month, open(svg) as chart:
            if chart.read().replace("Run 1: month-rotated,", "Run 1: month,", 1) != month.read():
                failures.append("month-rotated: its chart is not the month's but for its title")
        # Its overview: one row, the log's, with its median line. A single strip's line is too
        # few pixels for the chart's floor, so the SVG tells of it.
        png = os.path.join(out, "overview-month-rotated.png")
        svg = os.path.join(out, "overview-month-rotated.svg")
        screenshot(browser, work, shuffled, svg, png, "-overview", 1400)
        failures += check("overview-month-rotated", png, ("inked", "loss tint"))
        with open(svg) as page:
            page = page.read()
        rows = re.findall(r'<g class="row">\n<title>([^<]*)</title>', page)
        if rows != ["month-rotated, echo.example:9600"] or 'class="median"' not in page:
            failures.append(f"overview-month-rotated: rows {rows}, not the log's one with its"
                            " median line")
        overview_logs = []
        for name, scenario in report_scenarios.SCENARIOS.items():
            log = os.path.join(work, name + ".log")
            report_scenarios.write(scenario(), log)
            png = os.path.join(out, name + ".png")
            screenshot(browser, work, log, os.path.join(out, name + ".svg"), png)
            # A dead run has two replies: its silence is what shows.
            must = ("inked", "outage band") if name == "silent-end" else ("inked", "median line")
            failures += check(name, png, must)
            if name in OVERVIEW:
                # The same log as a target of its own for the overview.
                with open(log, "rb") as source, open(log + ".target", "wb") as target:
                    source.readline()
                    target.write(f"Starting UDP ping to {name}.example.net:9600\n".encode())
                    shutil.copyfileobj(source, target)
                os.replace(log + ".target", log)
                overview_logs.append(log)
        png = os.path.join(out, "overview.png")
        screenshot(browser, work, overview_logs, os.path.join(out, "overview.svg"), png,
                   "-overview", 1400)
        failures += check("overview", png, ("inked", "median line", "loss tint"))
        # Flapping seen from three hosts' folders: one target flaps from every vantage, the
        # other from one only, and the lanes of their rows tell the two apart.
        folders = []
        for host in ("host-a", "host-b", "host-c"):
            folders.append(os.path.join(work, host))
            os.makedirs(folders[-1])
            everywhere = report_scenarios.flapping()
            everywhere.target = "flapping.example.net:9600"
            report_scenarios.write(everywhere, os.path.join(folders[-1], "flapping.log"))
            path = report_scenarios.flapping() if host == "host-b" else report_scenarios.SCENARIOS["quiet-day"]()
            path.target, path.seconds = "path.example.net:9600", everywhere.seconds
            report_scenarios.write(path, os.path.join(folders[-1], "path.log"))
        png = os.path.join(out, "overview-flapping.png")
        screenshot(browser, work, folders, os.path.join(out, "overview-flapping.svg"), png,
                   "-overview", 1400)
        failures += check("overview-flapping", png, ("inked", "median line"))
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
