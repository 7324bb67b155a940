"""A real Prometheus scrapes udprtt-report -follow and udprtt-echo -metrics while the client
runs against the echo server; its answers must agree with udprtt-report -json of the same log
and with the echo server's counters.

    prometheus_stage.py --client CMD --echo CMD --report CMD [--seconds SECONDS]

Everything listens on loopback, on ports picked free (and picked again when taken meanwhile);
every process is ended on every way out."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import exposition
import harness

BOUNDS = [0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
          2.5, 5, 10]


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(what, check, seconds=60):
    deadline = time.monotonic() + seconds
    while True:
        try:
            result = check()
            if result is not None and result is not False:
                return result
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.2)


class Processes:
    """Every process started, ended in reverse order on the way out."""

    def __init__(self):
        self.started = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, **kwargs)
        self.started.append(process)
        return process

    def end_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def start_prometheus(processes, work, targets):
    """Prometheus on a free loopback port, scraping every second; gives its base URL."""
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as file:
        file.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                   "scrape_configs:\n")
        for job, target in targets.items():
            file.write(f"  - job_name: {job}\n    static_configs:\n"
                       f"      - targets: ['{target}']\n")
    for attempt in range(5):
        port = free_port()
        log = open(os.path.join(work, f"prometheus-{attempt}.log"), "wb")
        process = processes.start(
            ["prometheus", f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(work, f'data-{attempt}')}",
             f"--web.listen-address=127.0.0.1:{port}"],
            stdout=log, stderr=subprocess.STDOUT)
        log.close()
        base = f"http://127.0.0.1:{port}"

        def ready():
            if process.poll() is not None:
                return "exited"
            with urllib.request.urlopen(base + "/-/ready", timeout=5) as response:
                return response.status == 200

        if wait_for("Prometheus to be ready", ready) is True:
            return base
        time.sleep(0.5)  # the port was taken meanwhile: another one
    raise Failure("Prometheus would not start; see prometheus-*.log")


def query(base, expression):
    url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    with urllib.request.urlopen(url, timeout=10) as response:
        answer = json.load(response)
    results = answer["data"]["result"]
    if answer["status"] != "success" or len(results) != 1:
        return None
    return float(results[0]["value"][1])


def main():
    options = harness.parse(__doc__, ["client", "echo", "report"], lambda parser: parser.add_argument(
        "--seconds", type=float, default=15, help="how long the client runs (15)"))
    seconds = options.seconds
    processes = Processes()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="udprtt-prometheus.")
    try:
        run(seconds, processes, work)
    finally:
        processes.end_all()
        subprocess.run(["rm", "-rf", work], check=False)


def run(seconds, processes, work):
    # A delay, so that the round-trip times are more than loopback's 0 ms.
    echo = processes.start([*harness.ECHO, "-listen", "127.0.0.1:0", "-loss", "20",
                            "-duplicate", "10", "-delay", "30ms", "-metrics", "127.0.0.1:0"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    echo_port = int(re.search(r" 127\.0\.0\.1:(\d+)", echo.stdout.readline().decode())[1])
    echo_metrics = echo.stdout.readline().decode().split(" on ")[1].strip()

    report = processes.start([*harness.REPORT, "-follow", "-metrics",
                              "127.0.0.1:0", "-"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    report_metrics = report.stderr.readline().decode().split(" on ")[1].strip()

    base = start_prometheus(processes, work, {
        "udprtt-report": report_metrics.split("/")[2],
        "udprtt-echo": echo_metrics.split("/")[2],
    })
    wait_for("both targets to be up", lambda: query(base, "sum(up)") == 2)

    # udprtt | tee ping.log | udprtt-report -follow
    log_path = os.path.join(work, "ping.log")
    client = processes.start([*harness.CLIENT, "-server", "127.0.0.1", "-port",
                              str(echo_port)], stdout=subprocess.PIPE)
    lines = 0

    def tee():
        nonlocal lines
        with open(log_path, "wb") as log:
            for line in client.stdout:
                log.write(line)
                log.flush()
                report.stdin.write(line)
                report.stdin.flush()
                lines += 1

    copier = threading.Thread(target=tee)
    queued = harness.queue_drops()
    copier.start()
    time.sleep(seconds)
    # Replies the kernel dropped at the client's full socket never reach the log.
    replies_dropped = harness.process_drops(client.pid)
    client.terminate()
    client.wait()
    copier.join()
    report.stdin.close()  # the report keeps serving what it read
    print(f"prometheus: the client wrote {lines} lines in {seconds:g} s")

    whole = subprocess.run([*harness.REPORT, "-json", log_path],
                           capture_output=True, check=True)
    last = json.loads(whole.stdout)["runs"][-1]
    wait_for("the report's last line to be scraped",
             lambda: query(base, "udprtt_log_lines_total") == lines)
    # The server's counts stopped with the client; Prometheus scrapes it on a clock of its own,
    # so it may need another second to have the last of them.
    echo_now = exposition.scrape(echo_metrics)
    echo_series = [("udprtt_echo_received_total", "udprtt_echo_received_total", {}),
                   ("udprtt_echo_echoed_total", "udprtt_echo_echoed_total", {}),
                   ("udprtt_echo_duplicated_total", "udprtt_echo_duplicated_total", {}),
                   ('udprtt_echo_dropped_total{reason="loss"}', "udprtt_echo_dropped_total",
                    {"reason": "loss"})]
    wait_for("the echo server's last counts to be scraped", lambda: all(
        query(base, expression) == exposition.value(echo_now, name, **labels)
        for expression, name, labels in echo_series))

    figures = [
        ("replies", "udprtt_replies_total", last["replies"]),
        ("duplicates", "udprtt_duplicate_replies_total", last["duplicates"]),
        ("out of order", "udprtt_out_of_order_replies_total", last["out_of_order"]),
        ("missing ids", "udprtt_missing_ids", last["missing"]),
    ]
    bad = []
    print(f"{'figure':<14} {'Prometheus':>10} {'report -json':>12}")
    for label, expression, expected in figures:
        answer = query(base, expression)
        print(f"{label:<14} {answer!s:>10} {expected:>12}")
        if answer != expected:
            bad.append(f"{label}: Prometheus says {answer}, the report {expected}")

    # The median from the histogram lies in the bucket of the report's exact median.
    p50 = query(base, "histogram_quantile(0.5, udprtt_rtt_seconds_bucket)")
    exact = last["rtt_ms"]["p50"] / 1000
    upper = next((b for b in BOUNDS if exact <= b), float("inf"))
    lower = max([0] + [b for b in BOUNDS if b < upper])
    print(f"{'rtt p50 (s)':<14} {p50!s:>10} {exact:>12} (bucket {lower} to {upper})")
    if p50 is None or not lower <= p50 <= upper:
        bad.append(f"rtt p50: Prometheus says {p50}, outside the bucket of the report's {exact}")

    # The echo server's counters, through Prometheus and straight from it. The client counts
    # from id 0, so the ids below the lowest that came back were lost; the pings after the
    # highest (the client stopped before their replies, or they were lost) are the only ones the
    # log cannot account for: `beyond` of them.
    def from_echo(expression, name, **labels):
        answer = query(base, expression)
        direct = exposition.value(echo_now, name, **labels)
        if answer != direct:
            bad.append(f"{expression}: Prometheus says {answer}, the server {direct}")
        return answer if answer is not None else -1

    received = from_echo("udprtt_echo_received_total", "udprtt_echo_received_total")
    leading = last["lowest_id"]
    beyond = received - (last["highest_id"] + 1)
    # What the kernel dropped on a loaded loopback, where neither program saw it: requests at the
    # server's full socket, replies at the client's, either in the machine's input queues. Each
    # looks like a loss to the log and to neither the server: with none, the bounds are exact.
    unseen = harness.process_drops(echo.pid) + replies_dropped + harness.queue_drops() - queued
    for label, expression, name, labels, least, most in [
        ("echo echoed", "udprtt_echo_echoed_total", "udprtt_echo_echoed_total", {},
         last["replies"], last["replies"] + 2 * beyond + unseen),
        ("echo dup'd", "udprtt_echo_duplicated_total", "udprtt_echo_duplicated_total", {},
         last["duplicates"], last["duplicates"] + beyond + unseen),
        ("echo lost", 'udprtt_echo_dropped_total{reason="loss"}', "udprtt_echo_dropped_total",
         {"reason": "loss"}, last["missing"] + leading - unseen,
         last["missing"] + leading + beyond),
    ]:
        answer = from_echo(expression, name, **labels)
        print(f"{label:<14} {answer!s:>10} {least:>12} (at most {most})")
        if not least <= answer <= most:
            bad.append(f"{label}: the server says {answer}, the log {least} to {most}")
    if beyond < -unseen:
        bad.append(f"the log's ids reach {last['highest_id']}, the server received {received}")
    print(f"(the server received {received:g} pings: {leading} lost before the first reply, "
          f"{beyond:g} after the last; the kernel dropped {unseen} datagrams)")
    if bad:
        raise Failure("; ".join(bad))
    print("prometheus: its answers agree with the report and the echo server")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"prometheus: {failure}", file=sys.stderr)
        sys.exit(1)
