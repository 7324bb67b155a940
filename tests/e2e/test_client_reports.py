#!/usr/bin/env python3
"""End-to-end tests of udprtt against error reports from the network: ICMP and ICMPv6 errors that
quote the client's own datagram, from the server's address or from a router's, never end it; a
send that this system itself refuses (no route) still does.

    test_client_reports.py --client build/default/client/udprtt
    test_client_reports.py --client "wine build/win/client/udprtt.exe" --wine

The reports are forged on loopback through raw sockets, which need root (or CAP_NET_RAW); the
refusal needs a network namespace of the test's own (unshare, nsenter and ip, as root). Each
skips, saying so, where the system does not allow it. Under Wine the forged reports do not reach
the Windows program as Winsock errors at all (a client built before it skipped them passes too):
there the suite only shows that nothing else changed.
"""

import shutil
import socket
import struct
import subprocess
import sys

import harness
from harness import REPORT_TIME, ClientTest, posix_only

# The reports: (name, family, type, code, from). "from" is the address the report comes from: the
# server's own, or another one on the way (a router, a firewall).
IPV4_ROUTER = "127.0.0.2"
REPORTS = [
    ("net_unreachable", socket.AF_INET, 3, 0, IPV4_ROUTER),
    ("host_unreachable", socket.AF_INET, 3, 1, IPV4_ROUTER),
    ("protocol_unreachable", socket.AF_INET, 3, 2, "127.0.0.1"),
    ("port_unreachable", socket.AF_INET, 3, 3, "127.0.0.1"),
    ("net_prohibited", socket.AF_INET, 3, 9, IPV4_ROUTER),
    ("host_prohibited", socket.AF_INET, 3, 10, IPV4_ROUTER),
    ("communication_prohibited", socket.AF_INET, 3, 13, IPV4_ROUTER),
    ("communication_prohibited_by_server", socket.AF_INET, 3, 13, "127.0.0.1"),
    ("time_exceeded", socket.AF_INET, 11, 0, IPV4_ROUTER),
    ("parameter_problem", socket.AF_INET, 12, 0, IPV4_ROUTER),
    ("v6_no_route", socket.AF_INET6, 1, 0, "::1"),
    ("v6_prohibited", socket.AF_INET6, 1, 1, "::1"),
    ("v6_address_unreachable", socket.AF_INET6, 1, 3, "::1"),
    ("v6_port_unreachable", socket.AF_INET6, 1, 4, "::1"),
    ("v6_source_policy", socket.AF_INET6, 1, 5, "::1"),
    ("v6_reject_route", socket.AF_INET6, 1, 6, "::1"),
    ("v6_hop_limit_exceeded", socket.AF_INET6, 3, 0, "::1"),
    ("v6_bad_header_field", socket.AF_INET6, 4, 0, "::1"),
    ("v6_unknown_next_header", socket.AF_INET6, 4, 1, "::1"),
]
# Several reports at once, as a router that answers every datagram of a burst sends them.
BURST = 5


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def ipv4_header(source, destination, protocol, length):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, length, 0, 0, 64, protocol, 0,
                         socket.inet_aton(source), socket.inet_aton(destination))
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:]


def quoted_datagram(family, client, server):
    """The head of the client's datagram as a report quotes it: IP header, UDP header, 8 bytes."""
    udp = struct.pack("!HHHH", client[1], server[1], 16, 0) + b'{"timest'
    if family == socket.AF_INET:
        return ipv4_header(client[0], server[0], socket.IPPROTO_UDP, 20 + len(udp)) + udp
    return (struct.pack("!IHBB", 6 << 28, len(udp), socket.IPPROTO_UDP, 64) +
            socket.inet_pton(family, client[0]) + socket.inet_pton(family, server[0]) + udp)


def send_report(family, kind, code, source, client, server):
    """Sends `client` an ICMP (or ICMPv6) error of `kind` and `code` from `source`, about the
    datagram it sent `server`."""
    body = struct.pack("!BBHI", kind, code, 0, 0) + quoted_datagram(family, client, server)
    if family == socket.AF_INET:
        body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
        with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as raw:
            raw.sendto(ipv4_header(source, client[0], socket.IPPROTO_ICMP, 20 + len(body)) + body,
                       (client[0], 0))
    else:
        # The system fills in an ICMPv6 checksum, and the IPv6 header from the bound address.
        with socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6) as raw:
            raw.bind((source, 0))
            raw.sendto(body, (client[0], 0))


def raw_sockets_refused(family):
    """Why raw sockets of `family` cannot be opened here, or None when they can."""
    try:
        socket.socket(family, socket.SOCK_RAW, socket.IPPROTO_RAW).close()
    except OSError as error:
        return f"raw sockets are not allowed here ({error.strerror}): run as root"
    return None


class NetworkReports(ClientTest):
    def check(self, family, kind, code, source):
        refused = raw_sockets_refused(family)
        if refused:
            self.skipTest(refused)
        host = "127.0.0.1" if family == socket.AF_INET else "::1"
        shown = host if family == socket.AF_INET else f"[{host}]"
        server = self.server(host)
        client = self.run_client("-server", shown, "-port", server.port)
        self.assert_started(client, f"{shown}:{server.port}")
        packet = server.packet()
        server.reply(packet.data)
        self.assert_report(client.text(), packet.id, client)
        for _ in range(BURST):
            send_report(family, kind, code, source, server.client[:2], (host, server.port))
        # The sender goes on once a second, and the replies to what it sends are still shown.
        for expected in (packet.id + 1, packet.id + 2):
            try:
                following = server.packet()
            except AssertionError as error:
                raise AssertionError(f"{error}" + client.transcript()) from None
            self.assertEqual(following.id, expected, client.transcript())
            server.reply(following.data)
            self.assert_report(client.text(), following.id, client)
        self.assertIsNone(client.proc.poll(), client.transcript())


for _name, *_report in REPORTS:
    setattr(NetworkReports, f"test_{_name}_never_ends_the_client",
            lambda self, report=tuple(_report): self.check(*report))


# A destination that only the namespace's own routing table reaches: a route through loopback, so
# that the client's datagrams go nowhere and draw no report at all.
DESTINATION = "10.9.9.1"
NAMESPACE = ["unshare", "-n", "sh", "-c",
             f'ip link set lo up && ip route add {DESTINATION}/32 dev lo && exec "$@"', "sh"]


def namespace_refused():
    """Why a network namespace of the test's own cannot be made here, or None when it can."""
    for tool in ("unshare", "nsenter", "ip"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    made = subprocess.run([*NAMESPACE, "true"], capture_output=True)
    if made.returncode != 0:
        return f"no network namespace of our own: {made.stderr.decode().strip()}"
    return None


class LocalRefusals(ClientTest):
    @posix_only("the refusal is staged in a Linux network namespace")
    def test_a_send_this_system_refuses_ends_the_client(self):
        refused = namespace_refused()
        if refused:
            self.skipTest(refused)
        # How the route to the server goes away once the client has dialed, and what the send
        # that finds it gone says.
        for change, why in [(["del", f"{DESTINATION}/32"], "Network is unreachable"),
                            (["replace", "unreachable", f"{DESTINATION}/32"], "No route to host"),
                            (["replace", "prohibit", f"{DESTINATION}/32"], "Permission denied")]:
            with self.subTest(change=change):
                client = self.run_client("-server", DESTINATION, "-port", 9, wrapper=NAMESPACE)
                self.assert_started(client, f"{DESTINATION}:9")
                subprocess.run(["nsenter", "-t", str(client.proc.pid), "-n", "ip", "route",
                                *change], check=True)
                server = f"{DESTINATION}:9".encode()
                self.assert_ends_with(client, [
                    rb"Error sending packet: send to " + server + b": " + why.encode(),
                    REPORT_TIME + rb" \| Error receiving response receive from " + server +
                    rb": use of closed network connection"])


if __name__ == "__main__":
    sys.exit(harness.main(sys.modules[__name__], ["client"], jobs=8))
