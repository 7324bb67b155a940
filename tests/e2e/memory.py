"""A running program's resident memory, for tests that check it stays flat under load."""


def resident_kib(pid):
    """The process's resident memory (VmRSS) in KiB, from /proc."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


def peak_kib(pid):
    """The process's peak resident memory (VmHWM) in KiB, from /proc."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for process {pid}")


def growth_kib(samples):
    """How far memory rose over the second half of the samples (taken at even steps), when
    buffers have filled and the allocator and any sanitizer have warmed up: what is left is what
    grows with the load. Warming up is not measured in time: on a loaded machine a sanitized
    program was seen to reach its plateau only after 55% of a slow flood."""
    if len(samples) < 4:
        return 0
    return max(samples) - samples[len(samples) // 2]
