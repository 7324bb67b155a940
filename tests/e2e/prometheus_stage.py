"""A real Prometheus scrapes udprtt-report -follow and udprtt-echo -metrics while clients run
against echo servers; its answers must agree with udprtt-report -json of the same logs and with
the echo servers' counters.

First, three logs of known RTTs (steady, 1 ms to 10 s, loopback with stalls) scraped by two
Prometheus servers at once, one with native histograms (the protobuf page), one with the classic
buckets (OpenMetrics), both keeping exemplars: the quantiles of each against the exact ones, the
exemplars, and the shipped rules' quantiles on either form.

    prometheus_stage.py --client CMD --echo CMD --report CMD [--seconds SECONDS]
                        [--fleet-seconds SECONDS] [--targets N]

Then one client piped into udprtt-report -follow. Then a fleet, as the package runs it: a client
for each of N targets (127.0.0.10 on), each against an echo server of its own with its own
impairment, appending to its log in one folder as the service manager does and restarted when it
ends; one udprtt-report -follow -metrics on the folder; Prometheus configured by the package's
central.yml with its rules (the alerts' delays shortened) and the dashboard's queries. One log is
rotated by logrotate with the package's settings while written, one target's server is stopped for
the last part of the run. Checked: every log's figures against udprtt-report -json of it, the
rotated log's lines counted once, the target-down alert firing for the stopped target and no other
alert firing, the verdicts, and every query of the dashboard returning data.

Everything listens on loopback, on ports picked free (and picked again when taken meanwhile);
every process is ended on every way out."""

import json
import math
import os
import random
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

try:
    import yaml
except ImportError:
    # tools/test installs Debian's python3-yaml, which serves Debian's own interpreter: another
    # python3 first on the PATH (a pyenv one, say) runs this script again under that one.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and \
            os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

import exposition
import harness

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


def start_prometheus(processes, work, jobs, rules=None, text=None, flags=(), name="prometheus"):
    """Prometheus on a free loopback port, scraping every second the targets of each job (a list
    of host:port, or one), evaluating `rules` every second; or as configured by `text`; `flags`
    added to its command line, `name` the stem of its files in `work`. Gives its base URL."""
    config = os.path.join(work, f"{name}.yml")
    with open(config, "w") as file:
        if text is not None:
            file.write(text)
        else:
            file.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n")
            if rules:
                file.write(f"rule_files: ['{rules}']\n")
            file.write("scrape_configs:\n")
        for job, targets in jobs.items():
            targets = [targets] if isinstance(targets, str) else targets
            file.write(f"  - job_name: {job}\n    static_configs:\n"
                       f"      - targets: {json.dumps(targets)}\n")
    for attempt in range(5):
        port = free_port()
        log = open(os.path.join(work, f"{name}-{attempt}.log"), "wb")
        process = processes.start(
            ["prometheus", f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(work, f'{name}-data-{attempt}')}",
             f"--web.listen-address=127.0.0.1:{port}", *flags],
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
    raise Failure(f"Prometheus would not start; see {name}-*.log")


def query_all(base, expression, at=None):
    """Every series of an instant query: [(labels, value)]."""
    fields = {"query": expression}
    if at is not None:
        fields["time"] = f"{at:.3f}"
    url = base + "/api/v1/query?" + urllib.parse.urlencode(fields)
    with urllib.request.urlopen(url, timeout=10) as response:
        answer = json.load(response)
    if answer["status"] != "success":
        raise Failure(f"{expression}: {answer}")
    return [(result["metric"], float(result["value"][1])) for result in answer["data"]["result"]]


def query(base, expression):
    results = query_all(base, expression)
    if len(results) != 1:
        return None
    return results[0][1]


def main():
    def arguments(parser):
        parser.add_argument("--seconds", type=float, default=15,
                            help="how long the single client runs (15)")
        parser.add_argument("--fleet-seconds", type=float, default=100,
                            help="how long the fleet runs (100, at least 80)")
        parser.add_argument("--targets", type=int, default=22, help="the fleet's targets (22)")

    options = harness.parse(__doc__, ["client", "echo", "report"], arguments)
    processes = Processes()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="udprtt-prometheus.")
    try:
        native_work = os.path.join(work, "native")
        os.mkdir(native_work)
        run_native(processes, native_work)
        processes.end_all()
        run(options.seconds, processes, work)
        processes.end_all()
        fleet_work = os.path.join(work, "fleet")
        os.mkdir(fleet_work)
        run_fleet(options, processes, fleet_work)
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
    bounds = sorted(float(dict(labels)["le"]) for (name, labels) in
                    exposition.parse(urllib.request.urlopen(report_metrics, timeout=10).read().decode())
                    if name == "udprtt_rtt_seconds_bucket")
    upper = next((b for b in bounds if exact <= b), float("inf"))
    lower = max([0] + [b for b in bounds if b < upper])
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


def start_exporter(processes, work, logs):
    """udprtt-report -follow -metrics on the folder `logs`, its errors in `work`; gives its URL."""
    err_path = os.path.join(work, "exporter.err")
    with open(err_path, "wb") as err:
        exporter = processes.start([*harness.REPORT, "-follow", "-metrics", "127.0.0.1:0", logs],
                                   stdout=subprocess.DEVNULL, stderr=err)

    def exporter_url():
        if exporter.poll() is not None:
            raise Failure(f"udprtt-report -follow ended: {open(err_path).read().strip()}")
        found = re.search(r" on (http://\S+)", open(err_path).read())
        return found and found[1]

    return wait_for("the exporter's address", exporter_url, 20)


# How much wider a native bucket is than the one below it: 2^(1/64) at the schema served.
NATIVE_WIDTH = 0.011
# A quantile of a histogram in a rule: its quantile, family, "_bucket" for the classic form,
# window and offset.
HISTOGRAM_READ = re.compile(r"histogram_quantile\(([0-9.]+),\s*rate\((udprtt_[a-z]+_seconds)"
                            r"(_bucket)?\[(\w+)\]((?:\s+offset\s+\w+)?)\)\)")

# The RTT shapes of the native histograms' check: steady at 20 ms with a tail to 25, spread on a
# log scale from 1 ms to 10 s, loopback (mostly 0 and 1 ms) with stalls of seconds.
def shapes(replies=3000):
    chance = random.Random(7)
    steady = [20 if chance.random() < 0.9 else 21 + int(chance.random() * 5)
              for _ in range(replies)]
    wide = [int(math.exp(chance.random() * math.log(10000))) for _ in range(replies)]

    def stall():
        u = chance.random()
        return 0 if u < 0.6 else 1 + int(chance.random() * 3) if u < 0.985 else \
            800 + int(chance.random() * 4000)
    return {"steady": steady, "wide": wide, "stalls": [stall() for _ in range(replies)]}


def run_native(processes, work):
    """One exporter follows a log of each RTT shape; one Prometheus scrapes it with native
    histograms (the protobuf page), another the classic way (OpenMetrics), both keeping
    exemplars. Checked: the quantiles of either against the exact ones (native within a
    bucket's width, classic within 5%), the exemplar of each form (the slowest reply's id, value
    and time), and the shipped rules' quantiles on either form."""
    logs = os.path.join(work, "logs")
    os.mkdir(logs)
    metrics = start_exporter(processes, work, logs)
    now = int(time.time())
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))
    rtts = shapes()
    for name, values in rtts.items():
        with open(os.path.join(logs, f"{name}.log"), "w") as log:
            log.write("Starting UDP ping to 127.0.0.1:9\n")
            for i, rtt in enumerate(values):
                log.write(f"{stamp} | Received: {i} | RTT: {rtt} ms\n")
    job = {"udprtt-report": metrics.split("/")[2]}
    native = start_prometheus(processes, work, job, name="native",
                              flags=["--enable-feature=native-histograms,exemplar-storage"])
    classic = start_prometheus(processes, work, job, name="classic",
                               flags=["--enable-feature=exemplar-storage"])
    for base, expression in [(native, "histogram_count(udprtt_rtt_seconds)"),
                             (classic, "udprtt_rtt_seconds_count")]:
        wait_for("every log's replies to be scraped", lambda: sorted(
            value for _, value in query_all(base, expression)) == [3000.0] * 3)
    # A native histogram is one series; the classic one a series a bucket.
    native_series = len(query_all(native, 'count by (__name__, name, le) '
                                          '({__name__=~"udprtt_rtt_seconds.*"})'))
    classic_series = len(query_all(classic, 'count by (__name__, name, le) '
                                            '({__name__=~"udprtt_rtt_seconds.*"})'))
    print(f"prometheus: RTT series of 3 logs: native {native_series}, classic {classic_series}")
    if native_series != 3:
        raise Failure(f"{native_series} native RTT series for 3 logs")
    bad = []
    print(f"{'shape':<8} {'q':>5} {'exact (s)':>10} {'native':>10} {'error':>7} "
          f"{'classic':>10} {'error':>7}")
    for name in rtts:
        whole = subprocess.run([*harness.REPORT, "-json", os.path.join(logs, f"{name}.log")],
                               capture_output=True, check=True)
        exact_ms = json.loads(whole.stdout)["runs"][-1]["rtt_ms"]
        for q, key in [(0.5, "p50"), (0.9, "p90"), (0.99, "p99")]:
            exact = exact_ms[key] / 1000
            found = query(native, f'histogram_quantile({q}, udprtt_rtt_seconds{{name="{name}"}})')
            coarse = query(classic, f'histogram_quantile({q}, '
                                    f'udprtt_rtt_seconds_bucket{{name="{name}"}})')

            def error(estimate):
                if estimate is None:
                    return float("inf")
                return abs(estimate - exact) / exact if exact else abs(estimate)

            def shown(estimate):
                return "none" if estimate is None else f"{estimate:.6g}"

            print(f"{name:<8} {q:>5} {exact:>10.4f} {shown(found):>10} {error(found):>7.2%} "
                  f"{shown(coarse):>10} {error(coarse):>7.2%}")
            # Within a native bucket's width (1.09%, under the 2% we hold it to), so that a shift
            # by one bucket shows. A quantile of 0 is read in the zero bucket, as at most its tiny
            # width.
            if error(found) > (NATIVE_WIDTH if exact else 1e-9):
                bad.append(f"{name} p{q * 100:g}: native {found}, exact {exact}")
            if error(coarse) > (0.05 if exact else 1e-9):
                bad.append(f"{name} p{q * 100:g}: classic {coarse}, exact {exact}")

    # The exemplar: the first reply of the slowest RTT, read by both forms.
    def exemplars(base):
        fields = {"query": '{__name__=~"udprtt_rtt_seconds(_bucket)?"}',
                  "start": str(now - 600), "end": str(time.time() + 60)}
        url = base + "/api/v1/query_exemplars?" + urllib.parse.urlencode(fields)
        with urllib.request.urlopen(url, timeout=10) as response:
            answer = json.load(response)
        return {(found["seriesLabels"]["name"], found["seriesLabels"]["__name__"]):
                found["exemplars"] for found in answer["data"]}

    for form, base in [("native", native), ("classic", classic)]:
        found = wait_for(f"the {form} exemplars", lambda: len(exemplars(base)) == 3 and
                         exemplars(base), 30)
        for (name, series), kept in sorted(found.items()):
            slowest = max(rtts[name])
            expected = {"labels": {"id": str(rtts[name].index(slowest))},
                        "value": slowest / 1000, "timestamp": now}
            got = {"labels": kept[-1]["labels"], "value": float(kept[-1]["value"]),
                   "timestamp": kept[-1]["timestamp"]}
            print(f"prometheus: {form} exemplar of {name} ({series}): {json.dumps(kept[-1])}")
            if got != expected:
                bad.append(f"{form} exemplar of {name}: {got}, not {expected}")
    # The shipped rules' quantiles read either form. The same replies again, so that rate() has
    # an increase to read: its quantiles are those of the replies.
    for name, values in rtts.items():
        with open(os.path.join(logs, f"{name}.log"), "a") as log:
            for i, rtt in enumerate(values):
                log.write(f"{stamp} | Received: {len(values) + i} | RTT: {rtt} ms\n")
    for base, expression in [(native, "histogram_count(udprtt_rtt_seconds)"),
                             (classic, "udprtt_rtt_seconds_count")]:
        wait_for("the second replies to be scraped", lambda: sorted(
            value for _, value in query_all(base, expression)) == [6000.0] * 3)
    # On the native side a histogram is its native series alone, so that a rule's classic branch
    # cannot stand in for a native one that reads nothing.
    if query_all(native, '{__name__=~"udprtt_(rtt|ipdv)_seconds_bucket"}'):
        bad.append("classic buckets stored beside the native histograms")
    with open(os.path.join(PACKAGING, "prometheus", "udprtt.rules.yml")) as shipped:
        every_rule = [rule for group in yaml.safe_load(shipped)["groups"]
                      for rule in group["rules"]]
    exact = {name: {percent / 100: percentile(values, percent) / 1000 for percent in (50, 95, 99)}
             for name, values in rtts.items()}
    # The IPDV's classic buckets, as Prometheus holds them: a classic quantile only says which
    # of them the quantile is in.
    ipdv_bounds = sorted({float(labels["le"]) for labels, _ in
                          query_all(classic, 'udprtt_ipdv_seconds_bucket{name="steady"}')})

    def check_quantiles(what, quantile, family, answers):
        """`answers` by form, each {log: value}: every log answered in both; the RTT's within
        the form's reach of the exact percentile, the IPDV's native one within its classic
        one's bucket (what the classic form can tell)."""
        for form in ("native", "classic"):
            if sorted(answers[form]) != sorted(rtts):
                bad.append(f"{what} ({form}): logs {sorted(answers[form])}")
                return
        for name in rtts:
            found, coarse = answers["native"][name], answers["classic"][name]
            if family == "udprtt_rtt_seconds":
                want = exact[name][quantile]
                for form, value, most in [("native", found, NATIVE_WIDTH),
                                          ("classic", coarse, 0.05)]:
                    if abs(value - want) > (most * want if want else 1e-9):
                        bad.append(f"{what} ({form}) of {name}: {value}, exact {want}")
                continue
            upper = next((bound for bound in ipdv_bounds if bound >= coarse), math.inf)
            lower = max([0.0] + [bound for bound in ipdv_bounds if bound < coarse])
            if coarse == 0:
                upper = lower = 0.0
            if not (lower * (1 - NATIVE_WIDTH) - 1e-9 <= found <= upper * (1 + NATIVE_WIDTH) + 1e-9):
                bad.append(f"{what} of {name}: native {found} outside the classic bucket "
                           f"({lower}, {upper}] of {coarse}")

    rules = [rule for rule in every_rule
             if rule.get("record", "").startswith(("udprtt:rtt_seconds:",
                                                   "udprtt:ipdv_seconds:"))]
    for rule in rules:
        quantile = float(re.search(r"histogram_quantile\(([0-9.]+)", rule["expr"])[1])
        family = re.search(r"rate\((udprtt_[a-z]+_seconds)", rule["expr"])[1]
        check_quantiles(rule["record"], quantile, family, {
            form: {labels["name"]: value for labels, value in query_all(base, rule["expr"])}
            for form, base in [("native", native), ("classic", classic)]})
    # Every histogram any rule or alert reads, in both forms: each classic read has its native
    # twin in the same expression (and the other way round), and each reads its own form. Reads
    # of another day are read of now, which this run's Prometheus holds.
    reads = set()
    for rule in every_rule:
        found = set(HISTOGRAM_READ.findall(rule["expr"]))
        if rule["expr"].count("histogram_quantile") != len(HISTOGRAM_READ.findall(rule["expr"])):
            bad.append(f"{rule.get('record') or rule.get('alert')}: a histogram_quantile not of "
                       f"the form histogram_quantile(q, rate(family[window]))")
        forms = {(quantile, family, window, offset): set() for quantile, family, _, window, offset
                 in found}
        for quantile, family, bucket, window, offset in found:
            forms[(quantile, family, window, offset)].add(bucket)
        for read, kinds in forms.items():
            if kinds != {"", "_bucket"}:
                bad.append(f"{rule.get('record') or rule.get('alert')} reads {read[1]} "
                           f"{'classic' if '_bucket' in kinds else 'native'} only")
        reads |= {read[:3] for read in forms}
    for quantile, family, window in sorted(reads):
        check_quantiles(f"histogram_quantile({quantile}, rate({family}[{window}]))",
                        float(quantile), family, {
                            form: {labels["name"]: value for labels, value in query_all(
                                base, f"histogram_quantile({quantile}, "
                                      f"rate({family}{suffix}[{window}]))")}
                            for form, base, suffix in [("native", native, ""),
                                                       ("classic", classic, "_bucket")]})
    print(f"prometheus: {len(rules)} quantile rules and {len(reads)} histogram reads of the "
          f"rules and alerts read both forms")
    # So do the dashboard's.
    for title, expression in dashboard_queries()[0]:
        if "histogram_quantile" not in expression:
            continue
        for name in rtts:
            filled = expression.replace("$name", name).replace("$__rate_interval", "1m")
            for form, base in [("native", native), ("classic", classic)]:
                if len(query_all(base, filled)) != 1:
                    bad.append(f"dashboard {title!r} ({form}) of {name}: no answer")
    if bad:
        raise Failure("; ".join(bad))
    print("prometheus: native quantiles within 1.1%, classic within 5%, exemplars of both forms")


def percentile(values, percent):
    """The nearest-rank percentile, as udprtt-report gives it."""
    ordered = sorted(values)
    return ordered[max(0, (len(ordered) * percent + 99) // 100 - 1)]


# The fleet: the package's files, read from the tree.
PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")
# Each target's echo server, in turn: RTTs of several shapes, copies, a little loss (under the
# loss alert's threshold, so that no alert but the silent target's fires).
IMPAIRMENTS = [[], ["-delay", "20ms"], ["-delay", "50ms", "-duplicate", "5"],
               ["-delay", "5ms", "-loss", "1"], ["-delay", "10ms", "-duplicate", "10"],
               ["-delay", "100ms"], ["-delay", "30ms"]]
ROTATED, STOPPED = 3, 5  # the target whose log is rotated, the one whose server is stopped
# The alerts' delays for a run of a minute or two (the windows stay as shipped).
DELAYS = {"UdprttTargetDown": "20s", "UdprttVantageIsolated": "20s", "UdprttPathDown": "20s",
          "UdprttTargetFlapping": "1m", "UdprttLossHigh": "1m", "UdprttRttAboveYesterday": "30s",
          "UdprttEchoRefusingByBudget": "30s", "UdprttExporterDown": "20s"}


def central_config(work, rules, exporter, echoes):
    """The package's central.yml, pointed at this fleet's exporter and echo servers, scraping and
    evaluating every second."""
    with open(os.path.join(PACKAGING, "prometheus", "central.yml")) as shipped:
        text = shipped.read()
    for shipped_text, ours in [
            ("scrape_interval: 15s", "scrape_interval: 1s"),
            ("evaluation_interval: 15s", "evaluation_interval: 1s"),
            ("  - udprtt.rules.yml\n", f"  - {rules}\n"),
            ("          - vantage-a.example:9602\n          - vantage-b.example:9602\n",
             f"          - {exporter}\n"),
            ("      - targets: [target-1.example:9603]\n        labels: {name: target-1}\n",
             "".join(f"      - targets: ['{e}']\n" for e in echoes))]:
        if shipped_text not in text:
            raise Failure(f"central.yml: no {shipped_text.strip()!r} to point at the fleet")
        text = text.replace(shipped_text, ours)
    return text


def start_echo(processes, address, args, port=0, metrics="127.0.0.1:0", wrapper=()):
    """An echo server on address:port (a port just released may read as taken a while), its
    metrics on `metrics`, its command after `wrapper`; gives (process, its port, its metrics
    URL)."""
    deadline = time.monotonic() + 10
    while True:
        echo = processes.start([*wrapper, *harness.ECHO, "-listen", f"{address}:{port}", *args,
                                "-metrics", metrics],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = echo.stdout.readline().decode()
        found = re.search(rf" {re.escape(address)}:(\d+)", line)
        if found:
            metrics = echo.stdout.readline().decode().split(" on ")[1].strip()
            return echo, int(found[1]), metrics
        echo.wait()
        if time.monotonic() > deadline:
            raise Failure(f"udprtt-echo on {address}:{port} would not start: "
                          f"{echo.stderr.read().decode().strip()}")
        time.sleep(0.3)


class Instance:
    """A client appending to its log, started again when it ends, as udprtt@NAME.service with
    StandardOutput=append: and Restart=always; its pid in NAME.pid for the rotation's script."""

    def __init__(self, processes, logs, name, address, port, wrapper=()):
        self.log = os.path.join(logs, name + ".log")
        self.pid_file = os.path.join(logs, "..", name + ".pid")
        self.command = [*wrapper, *harness.CLIENT, "-server", address, "-port", str(port)]
        self.processes = processes
        self.stopping = False
        self.client = None
        self.restarts = 0
        self.thread = threading.Thread(target=self.supervise, daemon=True)
        self.thread.start()

    def supervise(self):
        while not self.stopping:
            with open(self.log, "ab") as log:
                self.client = self.processes.start(self.command, stdout=log)
            with open(self.pid_file, "w") as pid:
                pid.write(f"{self.client.pid}\n")
            self.client.wait()
            if not self.stopping:
                self.restarts += 1
                time.sleep(0.2)

    def stop(self):
        self.stopping = True
        if self.client is not None and self.client.poll() is None:
            self.client.terminate()
        self.thread.join(10)


def rotate(work, instance):
    """Rotates one log by the package's logrotate settings, its instance restarted by signal
    where the package restarts it through systemctl."""
    with open(os.path.join(PACKAGING, "udprtt.logrotate")) as shipped:
        text = shipped.read()
    if "copytruncate" in text or "/var/log/udprtt/*.log {" not in text:
        raise Failure("the package's logrotate settings are not those this stage knows")
    text = text.replace("/var/log/udprtt/*.log {", f"{instance.log} {{")
    text = re.sub(r'systemctl try-restart "udprtt@\$\(basename "\$1" \.log\)\.service"',
                  f'kill -TERM "$(cat {instance.pid_file})"', text)
    config = os.path.join(work, "logrotate.conf")
    with open(config, "w") as file:
        file.write(text)
    os.chmod(config, 0o644)
    done = subprocess.run(["logrotate", "-f", "-s", os.path.join(work, "logrotate.state"), config],
                          capture_output=True, text=True)
    if done.returncode != 0 or not os.path.exists(instance.log + ".1"):
        raise Failure(f"logrotate failed: {done.stderr.strip()}")


def test_rules(work, delays=DELAYS, packaging=PACKAGING):
    """The package's rules with the alerts' delays shortened."""
    with open(os.path.join(packaging, "prometheus", "udprtt.rules.yml")) as shipped:
        text = shipped.read()
    for alert, delay in delays.items():
        text, count = re.subn(rf"(- alert: {alert}\n(?:.*\n)*?\s+for: )\S+", rf"\g<1>{delay}", text)
        if count != 1:
            raise Failure(f"no alert {alert} with a delay in the package's rules")
    path = os.path.join(work, "udprtt.rules.yml")
    with open(path, "w") as file:
        file.write(text)
    return path


def dashboard_queries():
    """Every query of the dashboard, the panel's title with it, and the variables' queries."""
    with open(os.path.join(PACKAGING, "grafana", "udprtt-dashboard.json")) as file:
        dashboard = json.load(file)
    queries = [(panel["title"], target["expr"]) for panel in dashboard["panels"]
               for target in panel.get("targets", [])]
    variables = [variable["query"]["query"] for variable in dashboard["templating"]["list"]
                 if variable["type"] == "query"]
    return queries, variables


def lines_of(*paths):
    total = 0
    for path in paths:
        if os.path.exists(path):
            with open(path, "rb") as file:
                total += file.read().count(b"\n")
    return total


def check_dashboard(base, names, bad):
    """Every variable lists every target's name; every query of one target returns data for each,
    the fleet's and the echo servers' queries return data, and each a number somewhere."""
    queries, variables = dashboard_queries()
    for variable in variables:
        found = re.fullmatch(r"label_values\((\w+), (\w+)\)", variable)
        if not found:
            bad.append(f"dashboard variable {variable!r}: not label_values(METRIC, LABEL)")
            continue
        url = (base + f"/api/v1/label/{found[2]}/values?" +
               urllib.parse.urlencode({"match[]": found[1]}))
        with urllib.request.urlopen(url, timeout=10) as response:
            values = set(json.load(response)["data"])
        if not set(names) <= values:
            bad.append(f"dashboard variable {variable}: {sorted(set(names) - values)} missing")
    for title, expression in queries:
        finite = 0
        each = names if "$name" in expression else ["(every target)"]
        for name in each:
            concrete = (expression.replace("$name", name)
                        .replace("$__rate_interval", "1m"))
            results = query_all(base, concrete)
            if not results:
                bad.append(f"dashboard, {title!r}: no data for {name}: {concrete}")
            finite += any(value == value for _, value in results)
        if not finite:
            bad.append(f"dashboard, {title!r}: only NaN for every target: {expression}")
        print(f"dashboard: {expression[:70]:<70} data for {len(each)} queries, "
              f"a number for {finite}")
    print(f"dashboard: {len(queries)} queries and {len(variables)} variable")


# The verdict's recording rules on one vantage whose one target (of `count`) is down: how many
# series each gives. The others give one a log.
VERDICT_SERIES = {
    "udprtt:silent": "count", "udprtt:vantage_targets": 1, "udprtt:vantage_targets_silent": 1,
    "udprtt:vantage_targets_shared": 1, "udprtt:vantage_targets_reached_elsewhere": 1,
    "udprtt:vantage_isolated": 0, "udprtt:silent:trusted": "count",
    "udprtt:target_vantages": "count", "udprtt:target_vantages_silent": "count",
    "udprtt:target_down": 1, "udprtt:verdict": "count", "udprtt:loss_ratio_by_name:30m": "count",
    "udprtt:silences:30m": "count", "udprtt:target_flapping": 0,
    "udprtt:vantage_last_report_time_seconds": 1}


def check_recorded(base, work, stopped, clean, count, bad):
    """Every recording rule gives a series a log (those a day ago aside), the verdict's as many
    as one vantage gives; the verdict names the stopped target down and no other; the loss ratio
    reads the stopped target's outage while it lasts, and next to nothing for a target with no
    impairment."""
    with open(os.path.join(work, "udprtt.rules.yml")) as rules:
        recorded = re.findall(r"- record: (\S+)", rules.read())
    for name in recorded:
        found = len(query_all(base, name))
        expected = VERDICT_SERIES.get(name, "count")
        expected = count if expected == "count" else expected
        if found != expected:
            bad.append(f"recording rule {name}: {found} series, not {expected}")
    print(f"prometheus: {len(recorded)} recording rules, as many series as logs or vantages")
    stopped_name = os.path.basename(stopped)[:-len(".log")]
    verdicts = {labels.get("name"): value for labels, value in query_all(base, "udprtt:verdict")}
    if {name for name, value in verdicts.items() if value != 0} != {stopped_name} or \
            verdicts[stopped_name] != 4:
        bad.append(f"verdicts: {verdicts}, not {stopped_name} down (4) and every other 0")
    for log, least, most in [(stopped, 0.98, 1), (clean, 0, 0.05)]:
        ratio = query_all(base, f'udprtt:loss_ratio:1m{{log="{log}"}}')
        value = ratio[0][1] if ratio else None
        print(f"prometheus: loss ratio over 1m of {os.path.basename(log)}: {value}")
        if value is None or not least <= value <= most:
            bad.append(f"loss ratio over 1m of {log}: {value}, not {least} to {most}")


def compare_log(base, selector, label, log, rotated, bad, show=False):
    """The figures Prometheus has of one log (its series picked by `selector`) against
    udprtt-report -json of it; the runs of its rotated parts (`rotated`, older) count too.
    Prints the replies, every figure that disagrees, and all of them with `show`."""
    def report(path):
        return json.loads(subprocess.run([*harness.REPORT, "-json", path],
                                         capture_output=True, check=True).stdout)

    # The counters add up every run the exporter read, the rotated parts' too; the missing ids
    # are the last run's.
    runs = [run for path in [*rotated, log] for run in report(path)["runs"]]

    def total(field):
        return sum(run[field] for run in runs)

    for figure, metric, expected in [
        ("lines", "udprtt_log_lines_total", lines_of(*rotated, log)),
        ("runs", "udprtt_runs_total", len(runs)),
        ("replies", "udprtt_replies_total", total("replies")),
        ("duplicates", "udprtt_duplicate_replies_total", total("duplicates")),
        ("out of order", "udprtt_out_of_order_replies_total", total("out_of_order")),
        ("missing ids", "udprtt_missing_ids", runs[-1]["missing"]),
        ("answered", "udprtt_probes_answered_total", total("unique_ids")),
    ]:
        answer = query(base, metric + selector)
        if answer != expected or show or figure == "replies":
            print(f"{label:<6} {figure:<13} {answer!s:>10} {expected:>12}")
        if answer != expected:
            bad.append(f"{label} {figure}: Prometheus says {answer}, the report {expected}")


def run_fleet(options, processes, work):
    count = options.targets
    logs = os.path.join(work, "logs")
    os.mkdir(logs)
    names = [f"t{i:02d}" for i in range(count)]
    addresses = [f"127.0.0.{10 + i}" for i in range(count)]
    echoes = [start_echo(processes, addresses[i], IMPAIRMENTS[i % len(IMPAIRMENTS)])
              for i in range(count)]
    targets = [f"{addresses[i]}:{echoes[i][1]}" for i in range(count)]

    metrics = start_exporter(processes, work, logs)
    base = start_prometheus(processes, work, {}, text=central_config(
        work, test_rules(work), metrics.split("/")[2], [echo[2].split("/")[2] for echo in echoes]))
    print(f"prometheus: the fleet: {count} clients, {count} echo servers, one exporter, the "
          f"package's central.yml; the alerts' delays shortened to {DELAYS}")
    started = time.time()
    instances = [Instance(processes, logs, names[i], addresses[i], echoes[i][1])
                 for i in range(count)]
    logged = {name: os.path.join(logs, name + ".log") for name in names}
    try:
        wait_for("every target up and answering", lambda: (
            query(base, "sum(up)") == 1 + count and
            query(base, "count(udprtt_answering == 1)") == count), 60)

        time.sleep(max(0, started + 20 - time.time()))
        rotate(work, instances[ROTATED])
        print(f"prometheus: {names[ROTATED]}.log rotated at {time.time() - started:.0f} s")

        time.sleep(max(0, started + 30 - time.time()))
        stopped_at = time.time()
        echoes[STOPPED][0].send_signal(signal.SIGINT)
        echoes[STOPPED][0].wait(10)
        silent = {"alertname": "UdprttTargetDown", "name": names[STOPPED]}

        def firing():
            return [labels for labels, _ in query_all(base, 'ALERTS{alertstate="firing"}')]

        wait_for("the target-down alert for the stopped target", lambda: any(
            all(labels.get(k) == v for k, v in silent.items()) for labels in firing()), 90)
        print(f"prometheus: UdprttTargetDown fired for {names[STOPPED]} "
              f"{time.time() - stopped_at:.0f} s after its server stopped")

        bad = []
        time.sleep(max(0, started + options.fleet_seconds - time.time()))
        check_dashboard(base, names, bad)
        check_recorded(base, work, logged[names[STOPPED]], logged[names[0]], count, bad)
        ended = time.time()
    finally:
        for instance in instances:
            instance.stopping = True
        for instance in instances:
            instance.stop()

    # Every alert that fired at any moment of the run, up to the clients' stop.
    fired = query_all(base, f'max_over_time(ALERTS{{alertstate="firing"}}[{ended - started:.0f}s])',
                      at=ended)
    for labels, _ in fired:
        if not all(labels.get(k) == v for k, v in silent.items()):
            bad.append(f"alert {labels.get('alertname')} fired for {labels}")
    print(f"prometheus: alerts that fired: "
          f"{sorted((l.get('alertname'), l.get('name', l.get('instance'))) for l, _ in fired)}")

    # Every line scraped, then each log's figures against the report of it.
    def expected_lines(name):
        return lines_of(logged[name] + ".1", logged[name])

    def lines_scraped():
        counts = {labels.get("log"): value for labels, value in
                  query_all(base, "udprtt_log_lines_total")}
        return all(counts.get(logged[name]) == expected_lines(name) for name in names)

    try:
        wait_for("every line of every log to be scraped", lines_scraped, 30)
    except Failure:
        pass  # told log by log below
    # The counters add up every run the exporter read (the rotated file's too); the missing ids
    # are the last run's.
    print(f"{'log':<6} {'figure':<13} {'Prometheus':>10} {'report -json':>12}")
    for i, name in enumerate(names):
        rotated = [logged[name] + ".1"] if i == ROTATED else []
        selector = f'{{log="{logged[name]}"}}'
        compare_log(base, selector, name, logged[name], rotated, bad,
                    show=i in (ROTATED, STOPPED))
        target = query_all(base, f"udprtt_replies_total{selector}")
        if target and target[0][0].get("target") != targets[i]:
            bad.append(f"{name}: target label {target[0][0].get('target')!r}, not {targets[i]}")
        if target and target[0][0].get("name") != name:
            bad.append(f"{name}: name label {target[0][0].get('name')!r}, not {name}")
    if instances[ROTATED].restarts < 1:
        bad.append(f"{names[ROTATED]}: the rotation did not restart its client")
    if bad:
        raise Failure("; ".join(bad))
    print(f"prometheus: the fleet's figures agree with the reports of its {count} logs")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"prometheus: {failure}", file=sys.stderr)
        sys.exit(1)
