"""A small internet in network namespaces: six vantage hosts watch four targets, a router
between them, a central Prometheus with the package's rules sending to a real Alertmanager with
the package's configuration; faults at once, each on vantages and targets of its own, and the
notifications that reach the receivers must be exactly those the faults call for, grouped and
routed as configured, each ended after the recovery within its stated delay (root only).

    fleet_stage.py --client CMD --echo CMD --report CMD [--packaging DIR] [--patience SECONDS]

The hosts: targets t1..t4 run udprtt-echo (its metrics beside it); each vantage runs a client for
each target it watches (WATCHES), appending to NAME.log as udprtt@NAME does, and udprtt-report
-follow -metrics on the folder as udprtt-exporter does. The central Prometheus scrapes every
vantage's exporter but v5's and every echo server (the package's central configuration, each
echo server named as its target); v5 runs Prometheus in agent mode with the package's agent
configuration, remote-writing to the centre. The centre's alerts go to Alertmanager on the
centre (central.yml's own alerting section), whose receivers are webhooks of this script's. The
vantages and targets reach each other through the router; the centre reaches the vantages by
links of its own (a management network), so that a vantage cut off from the targets only still
reports.

The faults, at once:
  t1's echo server stopped                      UdprttTargetDown{t1}, its echo counters' alert
                                                held back by it
  t2's echo server stopped and started again    UdprttTargetFlapping{t2}
  three times (10 s down, 15 s up)
  a blackhole route for v2 in the router        UdprttVantageIsolated{v2}
  a policy rule in the router, v3 to t3,        UdprttPathDown{v3,t3}
  into an unreachable route
  v4's uplink cut (scraped)                     UdprttExporterDown{v4}
  v5's uplink cut (by agent)                    UdprttExporterDown{v5}
  v6's exporter stopped                         UdprttExporterDown{v6}
Once each has been notified and nothing else has come for WATCH seconds, every fault is undone
(the flapping ended by itself); each alert must then be notified as resolved within RESOLVED
seconds of the recovery (the flapping one of its last silence, plus the rule's 5 minutes), and
no alert may be notified as firing after that. A cut uplink is the vantage's link to the router
blackholed there and its management link down: v5's agent keeps what it could not send and
sends it once the link is back, and that backlog must leave no verdict of "answering" nor
"path down" for the minutes of the cut.

The alerts' delays (for:) are shortened, and Alertmanager's group_wait and group_interval; the
rules' windows, and the five minutes after which a flapping alert ends, stay as shipped.

Also checked: no alert fires at any moment beside the expected ones; every query of the
dashboard returns data; after the clients stop, every log's figures at the centre agree with
udprtt-report -json of it. A table gives each notification's time after its fault.

Addresses: 10.77.K.0/24 between the router (.1) and host K (.2): vantages K=1..6, targets 11..14,
the centre 20; 10.78.K.0/24 between the centre (.1) and vantage K (.2). Nothing listens outside
the namespaces; they and every process in them go on every way out (Ctrl-C too)."""

import http.server
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import harness
import netns
import prometheus_stage as stage  # first: it makes sure of the yaml module
from prometheus_stage import Failure, query, query_all, wait_for
import yaml  # noqa: E402

VANTAGES = ["v1", "v2", "v3", "v4", "v5", "v6"]
TARGETS = ["t1", "t2", "t3", "t4"]
# Who watches what: the faults' vantages watch only what their fault needs, so that each fault
# is read on its own (a vantage's recovery, say, is no silence of the flapping target's).
WATCHES = {"v1": TARGETS, "v2": ["t3", "t4"], "v3": TARGETS, "v4": ["t3", "t4"],
           "v5": ["t3", "t4"], "v6": ["t3", "t4"]}
AGENT = "v5"  # the vantage that ships its samples through a Prometheus agent
ECHO_PORT, ECHO_METRICS_PORT, EXPORTER_PORT, PROMETHEUS_PORT = 9600, 9603, 9602, 9090
ALERTMANAGER_PORT = 9093  # where central.yml sends the alerts
# Some delay, so that the round-trip times are more than a veth's.
ECHO_ARGS = ["-delay", "5ms"]
STOPPED, FLAPPING, ISOLATED, CUT, SCRAPED_CUT, AGENT_CUT, EXPORTER_STOPPED = (
    "t1", "t2", "v2", ("v3", "t3"), "v4", AGENT, "v6")
FLAPS, FLAP_DOWN, FLAP_UP = 3, 10, 15
# The alerts' delays for a run of a few minutes: the echo counters' longer than the target's,
# as shipped, so that Alertmanager may hold them back.
DELAYS = {"UdprttTargetDown": "15s", "UdprttVantageIsolated": "15s", "UdprttPathDown": "15s",
          "UdprttExporterDown": "15s", "UdprttTargetFlapping": "15s",
          "UdprttEchoMetricsDown": "40s"}
# Alertmanager's waits: a new group's first notification, and the next of a group that changed.
GROUP_WAIT, GROUP_INTERVAL = "5s", "10s"
# How often everything is scraped and evaluated here: a scrape that fails marks its series stale
# at once, so its timeout (the interval) leaves room for a loaded machine.
INTERVAL = "2s"
# How long the notifications are watched once all expected have come, for one that should not.
WATCH = 20
# The delay within which a recovery must be notified: the verdict's, the rules' evaluation,
# Alertmanager's group_interval, and an agent's reconnection.
RESOLVED = 60
# A flapping alert ends this long after the target's last silence (the rule's window).
FLAP_WINDOW = 300


def data_address(host):
    """A host's address on its link to the router (the router's is .1 of the same /24)."""
    number = {"v": 0, "t": 10}[host[0]] + int(host[1:]) if host != "centre" else 20
    return f"10.77.{number}.2"


def management_address(vantage, centre=False):
    return f"10.78.{int(vantage[1:])}.{1 if centre else 2}"


def build_network(network):
    """The router, the hosts and their links; gives {host: namespace}."""
    router = network.host("router")
    network.run(router, "sysctl", "-qw", "net.ipv4.ip_forward=1")
    hosts = {"router": router}
    for host in ["centre", *VANTAGES, *TARGETS]:
        hosts[host] = network.host(host)
        address = data_address(host)
        gateway = address.rsplit(".", 1)[0] + ".1"
        network.link(router, gateway + "/24", hosts[host], address + "/24")
        netns.ip("-n", hosts[host], "route", "add", "default", "via", gateway)
    for vantage in VANTAGES:
        network.link(hosts["centre"], management_address(vantage, centre=True) + "/24",
                     hosts[vantage], management_address(vantage) + "/24")
    return hosts


def load_yaml(path):
    try:
        with open(path) as file:
            return yaml.safe_load(file)
    except (OSError, yaml.YAMLError) as error:
        raise Failure(f"the package's {os.path.basename(path)}: {error}")


def write_config(path, config):
    """A Prometheus configuration, written as JSON (which is YAML)."""
    with open(path, "w") as file:
        json.dump(config, file, indent=1)


def scrape_jobs(config):
    return config.get("scrape_configs") or []


def central_config(packaging, path, rules, exporters, echoes, interval=None):
    """The package's central configuration: its exporters' job pointed at `exporters`, its echo
    servers' job at `echoes` ({host:port: the target's name}, each named as the package names
    its example; a job with none dropped), `rules` for its rules; with `interval`, everything
    scraped and evaluated that often. Gives the exporters' job's name."""
    config = load_yaml(os.path.join(packaging, "prometheus", "central.yml"))
    if interval:
        config.setdefault("global", {}).update(scrape_interval=interval,
                                               evaluation_interval=interval)
    config["rule_files"] = [rules]
    jobs = scrape_jobs(config)
    echo_jobs = [job for job in jobs if "echo" in job["job_name"]]
    exporter_jobs = [job for job in jobs if "echo" not in job["job_name"]]
    if len(echo_jobs) != 1 or len(exporter_jobs) != 1:
        raise Failure("the package's central configuration: expected one exporters' job and one "
                      f"echo servers' job, found {[job['job_name'] for job in jobs]}")
    shipped = exporter_jobs[0].get("static_configs", [{}])[0]
    exporter_jobs[0]["static_configs"] = [{**shipped, "targets": exporters}]
    shipped = echo_jobs[0].get("static_configs", [{}])[0]
    echo_jobs[0]["static_configs"] = [
        {**shipped, "targets": [address],
         "labels": {**shipped.get("labels", {}), "name": name}}
        for address, name in echoes.items()]
    for job, targets in [(exporter_jobs[0], exporters), (echo_jobs[0], echoes)]:
        job.pop("file_sd_configs", None)
        if not targets:
            jobs.remove(job)
    write_config(path, config)
    return exporter_jobs[0]["job_name"]


def agent_config(packaging, path, centre, vantage, interval=None):
    """The package's agent configuration, remote-writing to the Prometheus at `centre`
    (host:port), scraping the exporter where the package puts it (on the vantage itself), the
    vantage's name `vantage` where it names the host; with `interval`, that often, its samples
    sent as often."""
    config = load_yaml(os.path.join(packaging, "prometheus", "agent.yml"))
    for job in scrape_jobs(config):
        for relabel in job.get("relabel_configs", []):
            if relabel.get("target_label") == "instance" and "replacement" in relabel:
                relabel["replacement"] = vantage
    writes = config.get("remote_write") or []
    if len(writes) != 1:
        raise Failure("the package's agent configuration: expected one remote_write")
    writes[0]["url"] = re.sub(r"^(\w+://)[^/]+", rf"\g<1>{centre}", writes[0]["url"])
    if interval:
        config.setdefault("global", {})["scrape_interval"] = interval
        writes[0].setdefault("queue_config", {})["batch_send_deadline"] = interval
    if len(scrape_jobs(config)) != 1:
        raise Failure("the package's agent configuration: expected one scrape job")
    write_config(path, config)


def exporter_address(packaging, vantage):
    """Where a vantage's exporter listens: as the package's unit has it for the agent's vantage
    (the agent scrapes it there), on the management address for those scraped by the centre."""
    if vantage != AGENT:
        return f"{management_address(vantage)}:{EXPORTER_PORT}"
    return unit_exporter_address(packaging)


def unit_exporter_address(packaging):
    """The address the package's udprtt-exporter.service serves."""
    with open(os.path.join(packaging, "udprtt-exporter.service")) as unit:
        found = re.search(r"^ExecStart=\S+ -follow -metrics (\S+) ", unit.read(), re.M)
    if not found:
        raise Failure("no exporter address in the package's udprtt-exporter.service")
    return found[1]


def start_prometheus(processes, host, work, name, args):
    log = open(os.path.join(work, f"{name}.log"), "wb")
    process = processes.start(
        netns.Network.inside(host, "prometheus", *args), stdout=log, stderr=subprocess.STDOUT)
    log.close()
    return process


def substitute(expression, values):
    """A dashboard query with its variables given values, Grafana's own ones with what a
    dashboard showing the last hours would give them."""
    grafana = {"__rate_interval": "1m", "__interval": "15s", "__range": "5m",
               "__range_s": "300", "interval": "1m"}
    every = {**grafana, **values}
    return re.sub(r"\$\{(\w+)(?::\w+)?\}|\$(\w+)",
                  lambda m: every.get(m[1] or m[2], m[0]), expression)


def check_dashboard(base, packaging, bad):
    """Every query of the dashboard returns data, its variables given each value Prometheus has
    for them (up to four)."""
    with open(os.path.join(packaging, "grafana", "udprtt-dashboard.json")) as file:
        dashboard = json.load(file)
    choices = {}
    for variable in dashboard.get("templating", {}).get("list", []):
        if variable.get("type") == "query":
            text = variable["query"]
            text = text.get("query", "") if isinstance(text, dict) else text
            found = re.fullmatch(r"label_values\((?:(.+), *)?(\w+)\)", text.strip())
            if not found:
                bad.append(f"dashboard variable {variable['name']}: {text!r} not understood")
                continue
            url = f"{base}/api/v1/label/{found[2]}/values"
            if found[1]:
                url += "?" + urllib.parse.urlencode({"match[]": substitute(found[1], {})})
            with urllib.request.urlopen(url, timeout=10) as response:
                values = json.load(response)["data"]
            if not values:
                bad.append(f"dashboard variable {variable['name']}: no values")
            choices[variable["name"]] = values[:4] or [""]
        elif variable.get("type") in ("custom", "interval", "constant", "textbox"):
            current = variable.get("current", {}).get("value") or variable.get("query", "")
            choices[variable["name"]] = [str(current).split(",")[0]]

    def panels(items):
        for panel in items:
            yield panel
            yield from panels(panel.get("panels", []))

    queries = [(panel.get("title", ""), target["expr"])
               for panel in panels(dashboard.get("panels", []))
               for target in panel.get("targets", []) if target.get("expr")]
    for title, expression in queries:
        concrete = {substitute(expression, {name: options[min(index, len(options) - 1)]
                                            for name, options in choices.items()})
                    for index in range(max([len(options) for options in choices.values()] or [1]))}
        for text in sorted(concrete):
            try:
                if not query_all(base, text):
                    bad.append(f"dashboard, {title!r}: no data: {text}")
            except (Failure, OSError) as error:
                bad.append(f"dashboard, {title!r}: {text}: {error}")
    print(f"fleet: the dashboard's {len(queries)} queries run, variables {sorted(choices)}")


def tell_logs(work):
    """The last lines the Prometheus servers and the exporters wrote, for a run that failed."""
    for folder, _, files in sorted(os.walk(work)):
        for name in sorted(files):
            if name.endswith((".log", ".err")) and not folder.endswith("logs"):
                with open(os.path.join(folder, name), errors="replace") as file:
                    tail = file.read().splitlines()[-5:]
                print(f"fleet: {os.path.relpath(os.path.join(folder, name), work)}:\n  " +
                      "\n  ".join(tail), file=sys.stderr)


def key(labels):
    """What names an alert here: its name and the labels that say where the fault is."""
    return (labels.get("alertname"), labels.get("instance", ""), labels.get("name", ""))


def shown(alert):
    return alert[0] + "{" + ",".join(part for part in alert[1:] if part) + "}"


def alertmanager_config(packaging, path, webhook):
    """The package's Alertmanager configuration, every receiver a webhook at `webhook` + its
    name, its waits shortened to GROUP_WAIT and GROUP_INTERVAL in every route."""
    config = load_yaml(os.path.join(packaging, "prometheus", "alertmanager.yml"))

    def shorten(route):
        for field, value in [("group_wait", GROUP_WAIT), ("group_interval", GROUP_INTERVAL)]:
            if field in route or route is config["route"]:
                route[field] = value
        for child in route.get("routes", []):
            shorten(child)

    shorten(config["route"])
    receivers = config.get("receivers") or []
    if not receivers:
        raise Failure("the package's Alertmanager configuration has no receivers")
    for receiver in receivers:
        for field in [field for field in receiver if field.endswith("_configs")]:
            del receiver[field]
        receiver["webhook_configs"] = [{"url": webhook + receiver["name"],
                                        "send_resolved": True}]
    write_config(path, config)


class Receiver:
    """Alertmanager's notifications, as a webhook receiver gets them: each with the time it came
    and the receiver it was sent to (the path). Serves the calling thread's network namespace."""

    def __init__(self):
        self.lock = threading.Lock()
        self.notifications = []
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                try:
                    payload = json.loads(body)
                except ValueError:
                    payload = {"unreadable": body[:200].decode(errors="replace")}
                with receiver.lock:
                    receiver.notifications.append(
                        (time.time(), self.path.strip("/"), payload))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def taken(self):
        with self.lock:
            return list(self.notifications)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def firing_and_resolved(notifications):
    """From the notifications: each alert's first notification firing, and its first as
    resolved after it fired ({key: time})."""
    firing, resolved = {}, {}
    for at, _, payload in notifications:
        for alert in payload.get("alerts", []):
            name = key(alert.get("labels", {}))
            if alert.get("status") == "firing":
                firing.setdefault(name, at)
            elif name in firing:
                resolved.setdefault(name, at)
    return firing, resolved


def check_notifications(notifications, expected, severities):
    """Every notification holds only expected alerts, sent to the receiver of their severity,
    in a group of one vantage (its `instance`) or, for alerts of no vantage, of one target (its
    `name`). Gives what is wrong."""
    bad = []
    for at, receiver, payload in notifications:
        alerts = payload.get("alerts", [])
        group = payload.get("groupLabels", {})
        for alert in alerts:
            labels = alert.get("labels", {})
            name = key(labels)
            if name not in expected:
                bad.append(f"notification to {receiver}: unexpected {shown(name)} "
                           f"({alert.get('status')})")
            wanted = severities.get(labels.get("severity"))
            if wanted != receiver:
                bad.append(f"{shown(name)} ({labels.get('severity')}) sent to {receiver}, "
                           f"not {wanted}")
            by = "instance" if labels.get("instance") else "name"
            if list(group) != [by] or group[by] != labels.get(by):
                bad.append(f"{shown(name)} in a group of {group}, not of its {by}")
    return bad


def query_range(base, expression, start, end, step=1):
    """A range query: {labels as a tuple: [(time, value)]}."""
    fields = {"query": expression, "start": f"{start:.3f}", "end": f"{end:.3f}", "step": step}
    url = base + "/api/v1/query_range?" + urllib.parse.urlencode(fields)
    with urllib.request.urlopen(url, timeout=30) as response:
        answer = json.load(response)
    if answer["status"] != "success":
        raise Failure(f"{expression}: {answer}")
    return {tuple(sorted(result["metric"].items())):
            [(float(at), float(value)) for at, value in result["values"]]
            for result in answer["data"]["result"]}


def main():
    def arguments(parser):
        parser.add_argument("--packaging", default=stage.PACKAGING,
                            help="the package's files (the tree's packaging/)")
        parser.add_argument("--patience", type=float, default=240,
                            help="how long the notifications may take after the faults (240 s)")

    options = harness.parse(__doc__, ["client", "echo", "report"], arguments)
    if os.geteuid() != 0:
        raise Failure("network namespaces need root")
    # Ctrl-C and a kill end the run through the clean-up below, even where the shell that
    # started us ignores SIGINT (a background job).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    netns.remove_stale()
    network = netns.Network()
    processes = stage.Processes()
    instances = []
    work = tempfile.mkdtemp(prefix="udprtt-fleet.")
    os.chmod(work, 0o755)
    try:
        run(options, network, processes, instances, work)
    except Failure:
        tell_logs(work)
        raise
    finally:
        # A second signal must not cut the clean-up short.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        for instance in instances:
            instance.stopping = True
        for instance in instances:
            instance.stop()
        processes.end_all()
        network.remove()
        subprocess.run(["rm", "-rf", work], check=False)


class Fleet:
    """The running fleet: its hosts, servers and exporters, and how to fault and mend each."""

    def __init__(self, network, processes, work, packaging):
        self.network, self.processes, self.work = network, processes, work
        self.hosts = build_network(network)
        self.echoes = {target: self.start_echo(target) for target in TARGETS}
        self.logs, self.exporter_commands, self.exporters = {}, {}, {}
        for vantage in VANTAGES:
            self.logs[vantage] = os.path.join(work, vantage, "logs")
            os.makedirs(self.logs[vantage])
            self.exporter_commands[vantage] = [
                *harness.REPORT, "-follow", "-metrics", exporter_address(packaging, vantage),
                self.logs[vantage]]
            self.start_exporter(vantage)

    def start_echo(self, target):
        return stage.start_echo(
            self.processes, data_address(target), ECHO_ARGS, ECHO_PORT,
            metrics=f"{data_address(target)}:{ECHO_METRICS_PORT}",
            wrapper=self.network.inside(self.hosts[target]))[0]

    def stop_echo(self, target):
        self.echoes[target].send_signal(signal.SIGINT)
        self.echoes[target].wait(10)

    def start_exporter(self, vantage):
        with open(os.path.join(self.work, vantage, "exporter.err"), "ab") as err:
            self.exporters[vantage] = self.processes.start(
                self.network.inside(self.hosts[vantage], *self.exporter_commands[vantage]),
                stdout=subprocess.DEVNULL, stderr=err)

    def stop_exporter(self, vantage):
        process = self.exporters[vantage]
        process.terminate()
        process.wait(10)

    def router(self, *args):
        netns.ip("-n", self.hosts["router"], *args)

    def uplink(self, vantage, up):
        """A vantage's uplink: its data link blackholed in the router, its management link
        down at its own end (so that an agent's writes fail at once, as a host's do without a
        route)."""
        self.router("route", "add" if not up else "del", "blackhole",
                    data_address(vantage) + "/32")
        end = self.network.end_name(self.hosts["centre"])
        netns.ip("-n", self.hosts[vantage], "link", "set", end, "up" if up else "down")


def flap(fleet, target, events):
    """Stops and starts a target's echo server FLAPS times; records when each silence ended."""
    for _ in range(FLAPS):
        fleet.stop_echo(target)
        time.sleep(FLAP_DOWN)
        fleet.echoes[target] = fleet.start_echo(target)
        events.append(time.time())
        time.sleep(FLAP_UP)


def run(options, network, processes, instances, work):
    packaging = os.path.abspath(options.packaging)
    fleet = Fleet(network, processes, work, packaging)
    hosts = fleet.hosts
    rules = stage.test_rules(work, DELAYS, packaging)
    central, agent = os.path.join(work, "central.yml"), os.path.join(work, "agent.yml")
    central_config(packaging, central, rules,
                   [f"{management_address(v)}:{EXPORTER_PORT}" for v in VANTAGES if v != AGENT],
                   {f"{data_address(t)}:{ECHO_METRICS_PORT}": t for t in TARGETS}, INTERVAL)
    agent_config(packaging, agent, f"{management_address(AGENT, centre=True)}:{PROMETHEUS_PORT}",
                 management_address(AGENT), INTERVAL)
    checked = subprocess.run(["promtool", "check", "config", central, agent],
                             capture_output=True, text=True)
    if checked.returncode != 0:
        raise Failure(f"promtool check config: {checked.stdout}{checked.stderr}".strip())
    alerting = load_yaml(central).get("alerting", {}).get("alertmanagers", [])
    sent_to = [target for manager in alerting for config in manager.get("static_configs", [])
               for target in config.get("targets", [])]
    if sent_to != [f"localhost:{ALERTMANAGER_PORT}"]:
        raise Failure(f"the package's central configuration sends alerts to {sent_to}, not to "
                      f"Alertmanager beside it (localhost:{ALERTMANAGER_PORT})")

    start_prometheus(processes, hosts["centre"], work, "centre", [
        f"--config.file={central}", f"--storage.tsdb.path={work}/centre-data",
        f"--web.listen-address=0.0.0.0:{PROMETHEUS_PORT}", "--web.enable-remote-write-receiver"])
    start_prometheus(processes, hosts[AGENT], work, "agent", [
        "--enable-feature=agent", f"--config.file={agent}",
        f"--storage.agent.path={work}/agent-data",
        f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"])
    # From here on this thread's sockets are the centre's: its Prometheus, its Alertmanager and
    # the receivers are at home.
    network.enter(hosts["centre"])
    receiver = Receiver()
    manager = os.path.join(work, "alertmanager.yml")
    alertmanager_config(packaging, manager, receiver.url)
    checked = subprocess.run(["amtool", "check-config", manager], capture_output=True, text=True)
    if checked.returncode != 0:
        raise Failure(f"amtool check-config: {checked.stdout}{checked.stderr}".strip())
    log = open(os.path.join(work, "alertmanager.log"), "wb")
    processes.start(network.inside(
        hosts["centre"], "prometheus-alertmanager", f"--config.file={manager}",
        f"--storage.path={work}/alertmanager-data",
        f"--web.listen-address=127.0.0.1:{ALERTMANAGER_PORT}", "--cluster.listen-address="),
        stdout=log, stderr=subprocess.STDOUT)
    log.close()
    base = f"http://127.0.0.1:{PROMETHEUS_PORT}"
    for what, url in [("the central Prometheus", base),
                      ("Alertmanager", f"http://127.0.0.1:{ALERTMANAGER_PORT}")]:
        wait_for(f"{what} to be ready", lambda: urllib.request.urlopen(
            url + "/-/ready", timeout=5).status == 200, 60)
    severities = {severity: receiver_of(packaging, severity) for severity in
                  ("critical", "warning")}

    started = time.time()
    for vantage in VANTAGES:
        for target in WATCHES[vantage]:
            instances.append(stage.Instance(processes, fleet.logs[vantage], target,
                                            data_address(target), ECHO_PORT,
                                            wrapper=network.inside(hosts[vantage])))
    pairs = sum(len(watched) for watched in WATCHES.values())
    wait_for(f"all {pairs} clients answered, seen at the centre", lambda: query(
        base, "count(udprtt_answering == 1)") == pairs, 90)
    # Each vantage's instance label, as it reaches the centre: the agent's is whatever its
    # configuration makes it.
    instance_of = {}
    for labels, _ in query_all(base, "count by (instance) (udprtt_answering)"):
        direct = [v for v in VANTAGES if v != AGENT and
                  labels["instance"].split(":")[0] == management_address(v)]
        instance_of[direct[0] if direct else AGENT] = labels["instance"]
    if sorted(instance_of) != VANTAGES:
        raise Failure(f"the vantages' instances at the centre: {instance_of}")
    if receiver.taken():
        raise Failure(f"notifications before any fault: {receiver.taken()}")
    print(f"fleet: {pairs} clients answered after {time.time() - started:.0f} s; "
          f"instances {instance_of}")

    # The faults, at once.
    faulted = time.time()
    fleet.stop_echo(STOPPED)
    flaps = []
    flapper = threading.Thread(target=flap, args=(fleet, FLAPPING, flaps), daemon=True)
    flapper.start()
    fleet.router("route", "add", "blackhole", data_address(ISOLATED) + "/32")
    fleet.router("rule", "add", "from", data_address(CUT[0]), "to", data_address(CUT[1]),
                 "table", "30")
    fleet.router("route", "add", "unreachable", "default", "table", "30")
    fleet.uplink(SCRAPED_CUT, False)
    fleet.uplink(AGENT_CUT, False)
    fleet.stop_exporter(EXPORTER_STOPPED)
    expected = {
        ("UdprttTargetDown", "", STOPPED): f"{STOPPED}'s echo server stopped",
        ("UdprttTargetFlapping", "", FLAPPING): f"{FLAPPING}'s echo server flapping",
        ("UdprttVantageIsolated", instance_of[ISOLATED], ""):
            f"blackhole route to {ISOLATED} in the router",
        ("UdprttPathDown", instance_of[CUT[0]], CUT[1]):
            f"policy rule {CUT[0]} to {CUT[1]} in the router",
        ("UdprttExporterDown", instance_of[SCRAPED_CUT], ""): f"{SCRAPED_CUT}'s uplink cut",
        ("UdprttExporterDown", instance_of[AGENT_CUT], ""): f"{AGENT_CUT}'s uplink cut (agent)",
        ("UdprttExporterDown", instance_of[EXPORTER_STOPPED], ""):
            f"{EXPORTER_STOPPED}'s exporter stopped",
    }

    def notified(want):
        def check():
            taken = receiver.taken()
            wrong = check_notifications(taken, expected, severities)
            if wrong:
                raise Failure("; ".join(wrong))
            return want(*firing_and_resolved(taken))
        return check

    try:
        wait_for("every expected alert notified", notified(
            lambda firing, _: set(firing) == set(expected)), options.patience)
    except Failure as failure:
        firing, _ = firing_and_resolved(receiver.taken())
        raise Failure(f"{failure}; notified firing: {sorted(map(shown, firing))}, "
                      f"expected {sorted(map(shown, expected))}")
    # Watched a while longer, the faults still there: a notification that should not come has
    # time to.
    time.sleep(WATCH)
    wrong = check_notifications(receiver.taken(), expected, severities)
    if wrong:
        raise Failure("; ".join(wrong))

    bad = []
    check_dashboard(base, packaging, bad)

    # Every fault undone (the flapping has ended by itself).
    flapper.join()
    recovered = time.time()
    fleet.echoes[STOPPED] = fleet.start_echo(STOPPED)
    fleet.router("route", "del", "blackhole", data_address(ISOLATED) + "/32")
    fleet.router("rule", "del", "from", data_address(CUT[0]), "to", data_address(CUT[1]),
                 "table", "30")
    fleet.uplink(SCRAPED_CUT, True)
    fleet.uplink(AGENT_CUT, True)
    fleet.start_exporter(EXPORTER_STOPPED)
    # By when each must be notified as resolved.
    deadline = {alert: recovered + RESOLVED for alert in expected}
    deadline[("UdprttTargetFlapping", "", FLAPPING)] = flaps[-1] + FLAP_WINDOW + RESOLVED
    try:
        wait_for("every alert notified as resolved", notified(
            lambda _, resolved: set(resolved) == set(expected)),
            max(deadline.values()) - time.time())
    except Failure as failure:
        _, resolved = firing_and_resolved(receiver.taken())
        raise Failure(f"{failure}; resolved: {sorted(map(shown, resolved))}")
    firing, resolved = firing_and_resolved(receiver.taken())
    late = [f"{shown(alert)} resolved {resolved[alert] - deadline[alert]:.0f} s late"
            for alert in expected if resolved[alert] > deadline[alert]]
    if late:
        raise Failure("; ".join(late))
    # Nothing fires again once all is well.
    time.sleep(WATCH)
    refired = [f"{shown(key(alert['labels']))} notified firing {at - recovered:.0f} s after the "
               f"recovery" for at, _, payload in receiver.taken() if at > max(resolved.values())
               for alert in payload.get("alerts", []) if alert.get("status") == "firing"]
    if refired:
        raise Failure("; ".join(refired))
    taken = receiver.taken()
    print(f"fleet: {len(taken)} notifications, in groups "
          f"{sorted({json.dumps(payload.get('groupLabels'), sort_keys=True) for _, _, payload in taken})}")
    print(f"{'fault':<36} {'alert':<44} {'notified':>8} {'resolved':>8}")
    for alert, fault in expected.items():
        since = flaps[-1] if alert[0] == "UdprttTargetFlapping" else recovered
        print(f"{fault:<36} {shown(alert):<44} {firing[alert] - faulted:>7.0f}s "
              f"{resolved[alert] - since:>7.0f}s")
    print(f"(notified: after the faults; resolved: after the recovery, the flapping one after "
          f"its last silence)")

    # The agent's backlog reached the centre, and left no verdict that reads the cut vantage as
    # answering or its path down while it was cut off.
    agent = instance_of[AGENT_CUT]
    cut_start, cut_end = faulted + 75, recovered
    backlog = query_range(base, f'count(udprtt_answering{{instance="{agent}"}} == 0)',
                          cut_start, cut_end)
    if not any(value for values in backlog.values() for _, value in values):
        bad.append(f"{AGENT_CUT}'s backlog of the cut did not reach the centre")
    verdicts = query_range(base, f'udprtt:verdict{{instance="{agent}"}}', cut_start, cut_end)
    false = sorted({value for values in verdicts.values() for _, value in values} & {0, 2})
    if false:
        bad.append(f"verdicts of {AGENT_CUT} while cut off: {false} (0 answering, 2 path down)")
    print(f"fleet: {AGENT_CUT}'s backlog of the cut reached the centre "
          f"({sum(len(values) for values in backlog.values())} steps with silences); its "
          f"verdicts while cut off: {sorted({value for values in verdicts.values() for _, value in values}) or 'none'}")

    for instance in instances:
        instance.stopping = True
    for instance in instances:
        instance.stop()
    ended = time.time()
    # Every alert that fired at any moment of the run.
    for labels, _ in query_all(base, 'max_over_time(ALERTS{alertstate="firing"}'
                                     f'[{ended - started + 5:.0f}s])', at=ended):
        if key(labels) not in expected:
            bad.append(f"alert {labels.get('alertname')} fired: {labels}")

    # Every line of every log at the centre, then each log's figures against its report.
    def selector(vantage, target):
        return f'{{instance="{instance_of[vantage]}",name="{target}"}}'

    def lines_seen():
        return all(query(base, "udprtt_log_lines_total" + selector(vantage, target)) ==
                   stage.lines_of(os.path.join(fleet.logs[vantage], target + ".log"))
                   for vantage in VANTAGES for target in WATCHES[vantage])

    try:
        wait_for("every line of every log to reach the centre", lines_seen, 60)
    except Failure:
        pass  # told log by log below
    print(f"{'log':<6} {'figure':<13} {'Prometheus':>10} {'report -json':>12}")
    for vantage in VANTAGES:
        for target in WATCHES[vantage]:
            stage.compare_log(base, selector(vantage, target), f"{vantage}/{target}",
                              os.path.join(fleet.logs[vantage], target + ".log"), [], bad)
    receiver.close()
    if bad:
        raise Failure("; ".join(bad))
    print(f"fleet: the centre's figures agree with the reports of all {pairs} logs")


def receiver_of(packaging, severity):
    """The receiver the package's Alertmanager configuration sends an alert of `severity` to,
    by its own reckoning (amtool)."""
    done = subprocess.run(
        ["amtool", "config", "routes", "test",
         f"--config.file={os.path.join(packaging, 'prometheus', 'alertmanager.yml')}",
         f"severity={severity}", "instance=x"], capture_output=True, text=True)
    if done.returncode != 0 or not done.stdout.strip():
        raise Failure(f"amtool config routes test severity={severity}: {done.stderr.strip()}")
    return done.stdout.split()[0]


if __name__ == "__main__":
    try:
        main()
    except (Failure, netns.NetworkError) as failure:
        print(f"fleet: {failure}", file=sys.stderr)
        sys.exit(1)
