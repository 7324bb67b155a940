"""Crafted client logs for the udprtt-report tests and benchmark: the lines udprtt writes."""

import datetime

ZONE = datetime.timezone(datetime.timedelta(hours=2))
START = datetime.datetime(2024, 5, 1, 12, 0, 0, tzinfo=ZONE)


def report_time(second, start=START):
    return (start + datetime.timedelta(seconds=second)).isoformat().replace("+00:00", "Z")


def reply(second, ident, rtt, start=START):
    return f"{report_time(second, start)} | Received: {ident} | RTT: {rtt} ms"


def start_line(target):
    return f"Starting UDP ping to {target}"
