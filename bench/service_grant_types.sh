#!/usr/bin/env bash
# The real tollivance-service's resident memory (VmRSS) and time under token requests that each
# name a grant type of their own, with the app's client credentials (which ship with every app).
# Each run starts a fresh service on a free 127.0.0.1 port with a data folder in a sandbox, sends
# COUNT requests (default 10,000), one after another on connections of their own, whose grant type
# is a number and VALUE_BYTES (default 8,000) bytes, and prints the memory before and after and the
# time taken, per thousand requests. With several build folders the runs are interleaved (A, B, A,
# B, ...), e.g. the parent commit's build beside this one's.
#   bench/service_grant_types.sh [BUILD_DIR...]     RUNS=N (default 1), COUNT=N, VALUE_BYTES=N
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
. bench/service_bench.sh grant-types "${builds[@]}"

PYTHONDONTWRITEBYTECODE=1 python3 - "$work" "${RUNS:-1}" "${COUNT:-10000}" "${VALUE_BYTES:-8000}" "${exes[@]}" <<'EOF'
import base64, json, os, statistics, sys, time, urllib.parse

sys.path.insert(0, "bench")
from service_bench import Service, exchange, post, rss_mb

work, runs, count, value_bytes, exes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:]
settings = json.load(open("service/fixtures/seed.json"))["settings"]
client = base64.b64encode(f"{settings['oauthClientId']}:{settings['oauthClientSecret']}".encode()).decode()


def request(i):
    form = urllib.parse.urlencode({"grant_type": f"{i}-" + "g" * value_bytes}).encode()
    return post("/oauth/token", form, "application/x-www-form-urlencoded", f"Authorization: Basic {client}\r\n")


labels = [os.path.dirname(os.path.dirname(e)) or "." for e in exes]
figures = {label: [] for label in labels}
for r in range(runs):
    for exe, label in zip(exes, labels):
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        service = Service(exe, work, f"grants-{r}-{labels.index(label)}")
        try:
            before = rss_mb(service.proc.pid)
            started = time.monotonic()
            per_thousand, statuses, mark = [], {}, started
            for i in range(count):
                status, _ = exchange(service.port, request(i))
                statuses[status] = statuses.get(status, 0) + 1
                if (i + 1) % 1000 == 0:
                    now = time.monotonic()
                    per_thousand.append(now - mark)
                    mark = now
            took = time.monotonic() - started
            after = rss_mb(service.proc.pid)
        finally:
            service.stop()
        figures[label].append((after - before, took))
        print(f"[run {r + 1}, {label}, load {load} on {os.cpu_count()} cores] {count} requests in {took:.1f} s "
              f"(per thousand: {', '.join(f'{t:.1f}' for t in per_thousand)} s); VmRSS {before:.1f} -> {after:.1f} MB; "
              f"answers {', '.join(f'{s} x {n}' for s, n in sorted(statuses.items()))}", flush=True)
for label, rows in figures.items():
    grew, took = zip(*rows)
    print(f"{label}: median of {runs} runs: VmRSS grew {statistics.median(grew):.1f} MB, took {statistics.median(took):.1f} s")
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
