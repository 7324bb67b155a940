"""What the bench/*_bench scripts share: the release build they measure, a free loopback port,
the month of client output the report's benchmarks read, and the table every bench prints.

Every bench builds what it runs with build(), in build/bench, and prints its figures with
print_table(): one Markdown row a figure (figure, ours, baseline, ratio, target), which tools/bench
gathers into one table; anything else it prints is a note.
"""
import os
import random
import socket
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
BENCH = os.path.join(BUILD, "bench")
CLIENT = os.path.join(BUILD, "client", "udprtt")
ECHO = os.path.join(BUILD, "echo", "udprtt-echo")
REPORT = os.path.join(BUILD, "report", "udprtt-report")


def build(*targets):
    """Configures build/bench (release, benchmarks on, tests off) and builds the named targets."""
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DUDPRTT_BENCH=ON", "-DUDPRTT_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", *targets], check=True,
                   stdout=subprocess.DEVNULL)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_measured(command):
    """Runs `command` to its end: its standard output and its own peak resident KiB (not that of
    the bench's other children, such as the compilers of build())."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as process:
        out = process.stdout.read()
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise subprocess.CalledProcessError(process.returncode, command)
    return out, usage.ru_maxrss


def row(figure, ours, base, digits, target=""):
    """One figure of the table: ours and the baseline to `digits` decimals, and their ratio."""
    return (figure, f"{ours:.{digits}f}", f"{base:.{digits}f}", ours / base, target)


def print_table(rows):
    print("| figure | ours | baseline | ratio | target |")
    print("|---|---:|---:|---:|---|")
    for figure, ours, base, ratio, target in rows:
        print(f"| {figure} | {ours} | {base} | {ratio:.2f} | {target} |")


def write_month_log(path, lines):
    """Client output, one reply a second with some loss, copies and reordering; report times
    advance a second a line from a fixed start."""
    rng = random.Random(1)
    days_in_month = 31
    with open(path, "w") as out:
        out.write("Starting UDP ping to echo.example:9600\n")
        ident, written, pending = 0, 1, []
        while written < lines:
            second = ident
            day, rest = divmod(second, 86400)
            stamp = "2024-05-%02d" % (1 + day % days_in_month) + "T%02d:%02d:%02d+02:00" % (
                rest // 3600, rest // 60 % 60, rest % 60)
            chance = rng.random()
            rtt = 18 + int(rng.expovariate(0.2))
            if chance < 0.01:
                pass  # lost
            elif chance < 0.012:
                pending.append((ident, rtt))  # arrives a little later
            else:
                out.write(f"{stamp} | Received: {ident} | RTT: {rtt} ms\n")
                written += 1
                if chance > 0.999:
                    out.write(f"{stamp} | Received: {ident} | RTT: {rtt} ms\n")
                    written += 1
                while pending and written < lines:
                    late, late_rtt = pending.pop()
                    out.write(f"{stamp} | Received: {late} | RTT: {late_rtt + 1000} ms\n")
                    written += 1
            ident += 1
