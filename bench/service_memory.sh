#!/usr/bin/env bash
# The real tollivance-service's resident memory under large request bodies, read from
# /proc/<pid>/status (VmRSS; VmHWM for the peak). Each scenario starts a fresh service on a free
# 127.0.0.1 port with a data folder in a sandbox, reads it at idle, runs, and reads it each 0.5 s
# for 10 s after the last answer:
#   burst      128 unauthenticated bodies of 8 MiB sent at once to a path nobody serves
#   analytics  200 analytics envelopes whose log entries inflate to 3.9 MB each, sent at once from
#              four loopback addresses (the collector's per-address burst is 60); those answered
#              503 (the body budget, or every decode taken) or 429 are sent again a second later
#              until all 200 are answered (each envelope an install of its own, so each is read
#              whole and kept)
# Needs a built tree (cmake --build build --target tollivance-service).
#   bench/service_memory.sh [BUILD_DIR] [SCENARIO...]     RUNS=N repeats the scenarios N times
#   (interleaved: burst, analytics, burst, ...)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shift || true
scenarios="${*:-burst analytics}"
. bench/service_bench.sh memory "$build"

PYTHONDONTWRITEBYTECODE=1 python3 - "$exe" "$work" "${RUNS:-1}" $scenarios <<'EOF'
import os, sys, threading, time

sys.path.insert(0, "bench")
from service_bench import Service as Started, at_once, entry, envelope, exchange, post, response_code

exe, work, runs, scenarios = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
MiB = 1024 * 1024


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def mb(kb):
    return kb / 1024


class Service(Started):
    def __init__(self, name):
        super().__init__(exe, work, name)

    def rss(self):
        return status_kb(self.proc.pid, "VmRSS")

    def hwm(self):
        return status_kb(self.proc.pid, "VmHWM")


def scenario_burst(service):
    body = bytes(8 * MiB)
    requests = [post(f"/uploads/{i}", body) for i in range(128)]
    answers = at_once([lambda r=r: exchange(service.port, r) for r in requests])
    counts = {}
    for status, _ in answers:
        counts[status] = counts.get(status, 0) + 1
    return "answers " + ", ".join(f"{s or 'none'} x {n}" for s, n in sorted(counts.items()))


def scenario_analytics(service):
    sources = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"]
    envelopes = [post("/app_logs", envelope(entry(f"bench-device-{i % 4}", 3900000), i + 1, f"guid-{i % 4}"),
                      "envelope") for i in range(200)]
    sample = envelope(entry("bench-device-0", 3900000), 1, "guid-0")
    print(f"  (an entry inflates to {len(entry('bench-device-0', 3900000))} bytes, its envelope has {len(sample)} bytes)")
    left = list(range(200))
    tries, statuses, refused = 0, {}, 0
    while left and tries < 100:
        tries += 1
        answers = at_once([lambda i=i: exchange(service.port, envelopes[i], sources[i % 4]) for i in left])
        again = []
        for i, (status, body) in zip(left, answers):
            statuses[status] = statuses.get(status, 0) + 1
            if status != 200:
                again.append(i)  # 503 (the body budget, a busy collector) or 429 (the address's burst)
            elif response_code(body) != 1:
                refused += 1
        left = again
        if left:
            time.sleep(1)
    # The collector keeps two files of 32 MiB (about 16 such entries): the older ones are dropped.
    return (f"{200 - len(left) - refused} accepted, {refused} read and refused, in {tries} round(s); answers " +
            ", ".join(f"{s or 'none'} x {n}" for s, n in sorted(statuses.items())))


def run(name, action):
    service = Service(name)
    try:
        # A few small requests, then a moment's quiet: the idle reading.
        for _ in range(3):
            exchange(service.port, b"GET /config/vantor/tollivance/1/config.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   b"Connection: close\r\n\r\n")
        time.sleep(1)
        idle = service.rss()
        sampled = [idle]
        done = threading.Event()

        def sample():
            while not done.is_set():
                sampled.append(service.rss())
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        started = time.monotonic()
        outcome = action(service)
        took = time.monotonic() - started
        done.set()
        sampler.join()
        after = []
        for i in range(1, 21):
            time.sleep(max(0.0, 0.5 * i - (time.monotonic() - started - took)))
            after.append(service.rss())
        peak = service.hwm()
        back = next((0.5 * (i + 1) for i, kb in enumerate(after) if kb - idle <= 100 * 1024), None)
        print(f"{name}: {outcome}; took {took:.1f} s")
        print(f"  idle {mb(idle):.0f} MB, peak {mb(peak):.0f} MB (VmHWM; sampled VmRSS {mb(max(sampled)):.0f} MB), "
              f"back within 100 MB of idle: {f'{back:.1f} s after' if back else 'not within 10 s'}")
        print("  after (s: MB) " + "  ".join(f"{0.5 * (i + 1):g}: {mb(kb):.0f}" for i, kb in enumerate(after)))
    finally:
        service.stop()


for r in range(runs):
    for name in scenarios:
        if name not in ("burst", "analytics"):
            raise SystemExit(f"unknown scenario {name} (burst, analytics)")
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        print(f"[run {r + 1}, load {load} on {os.cpu_count()} cores]")
        run(name, scenario_burst if name == "burst" else scenario_analytics)
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
