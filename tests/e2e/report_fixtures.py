"""A day and a month of client output, as a user watching a link would collect them: one reply a
second, scattered single losses, one outage, and (in the month) three days of higher RTT.

    python3 report_fixtures.py day|month FILE      writes that log

Deterministic: the same seed gives the same log, so tests can name ids and times.
"""

import random
import sys

START_DATE = (2024, 5, 1)  # local midnight, in ZONE
ZONE = "+02:00"
DAY = 86400


class Fixture:
    def __init__(self, seconds, loss, outage, shift=None, seed=16):
        self.seconds = seconds      # one id a second from local midnight of START_DATE
        self.loss = loss            # the chance of a scattered single loss
        self.outage = outage        # (first second, length): ids lost in a row
        self.shift = shift          # (first second, length, ms): RTT that much higher
        self.seed = seed

    def lines(self):
        rng = random.Random(self.seed)
        year, month, day = START_DATE
        yield "Starting UDP ping to echo.example:9600"
        out_from, out_length = self.outage
        shift_from, shift_length, shift_ms = self.shift or (0, 0, 0)
        for second in range(self.seconds):
            lost = rng.random() < self.loss
            rtt = 20 + rng.randrange(0, 6) + (rng.randrange(20, 80) if rng.random() < 0.02 else 0)
            if out_from <= second < out_from + out_length or lost:
                continue
            if shift_from <= second < shift_from + shift_length:
                rtt += shift_ms
            days, rest = divmod(second, DAY)
            # Months of 31 days: enough for a month from the first.
            yield (f"{year:04d}-{month:02d}-{day + days:02d}T{rest // 3600:02d}:{rest // 60 % 60:02d}:"
                   f"{rest % 60:02d}{ZONE} | Received: {second} | RTT: {rtt} ms")


# A day: 1 % scattered loss and a five-minute outage at 10:00.
THE_DAY = Fixture(DAY, 0.01, (10 * 3600, 300))
# A month of 2.6 million lines: 0.27 % scattered loss, a 30-minute outage at 14:00 on the 12th,
# and the RTT 25 ms higher for three days from 06:00 on the 20th.
THE_MONTH = Fixture(2_607_000, 0.0027, (11 * DAY + 14 * 3600, 1800), (19 * DAY + 6 * 3600, 3 * DAY, 25))


def write(fixture, path):
    with open(path, "w") as out:
        batch = []
        for line in fixture.lines():
            batch.append(line)
            if len(batch) == 10000:
                out.write("\n".join(batch) + "\n")
                batch = []
        if batch:
            out.write("\n".join(batch) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("day", "month"):
        sys.exit(__doc__)
    write(THE_DAY if sys.argv[1] == "day" else THE_MONTH, sys.argv[2])
