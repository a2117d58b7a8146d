#!/usr/bin/env bash
# What many client addresses cost the collector, on the real tollivance-service: each run starts a
# fresh service on a free 127.0.0.1 port with a data folder in a sandbox, then posts ENVELOPES
# small envelopes (each of an install of its own) from CLIENTS connections at once, each from an
# address not seen before (127.1.0.0 up):
#   before  on the fresh service
#   after   once FILL more addresses (default 10,000, the addresses remembered) have each posted one
# and prints per phase the service's CPU time per envelope (its user and system time over those
# stored), envelopes stored per second and how many were answered busy; then the medians per build
# and phase, and after/before. With several build folders the runs are interleaved (A, B, A, B, ...),
# e.g. the parent commit's build beside this one's.
#   bench/service_addresses.sh [BUILD_DIR...]   RUNS=N (default 3), ENVELOPES=N (3000), CLIENTS=N (8),
#   FILL=N (10000)
# Bounded in count; everything goes to 127.x addresses on this machine only.
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
. bench/service_bench.sh addresses "${builds[@]}"
echo "uptime before: $(uptime)"

PYTHONDONTWRITEBYTECODE=1 ENVELOPES="${ENVELOPES:-3000}" CLIENTS="${CLIENTS:-8}" FILL="${FILL:-10000}" \
  python3 - "$work" "${RUNS:-3}" "${exes[@]}" <<'EOF'
import os, statistics, sys, threading, time, zlib

sys.path.insert(0, "bench")
from service_bench import Service, envelope_of, exchange, post, response_code, small_entry

work, runs, exes = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
ENVELOPES, CLIENTS, FILL = int(os.environ["ENVELOPES"]), int(os.environ["CLIENTS"]), int(os.environ["FILL"])
if not 1 <= ENVELOPES <= 100000 or not 1 <= CLIENTS <= 64 or not 0 <= FILL <= 500000:
    raise SystemExit("ENVELOPES is 1 to 100000, CLIENTS 1 to 64, FILL 0 to 500000")
ENTRY = small_entry("addresses-device", 20)
DEFLATED = zlib.compress(ENTRY)
TICKS = os.sysconf("SC_CLK_TCK")


def address(i):
    """The i-th address: 127.1.0.0 up."""
    return f"127.{1 + i // 65536}.{(i // 256) % 256}.{i % 256}"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def post_from(port, first, count):
    """`count` envelopes from addresses first.. (one each) on CLIENTS connections; (stored, busy)."""
    counts = {"stored": 0, "busy": 0}
    lock = threading.Lock()

    def one(k):
        for i in range(first + k, first + count, CLIENTS):
            signature = f"addresses-install-{i:07d}"
            body = envelope_of(DEFLATED, len(ENTRY), signature, 1, f"guid-{signature}")
            status, answer = exchange(port, post("/app_logs", body, "envelope"), address(i))
            with lock:
                counts["stored"] += status == 200 and response_code(answer) == 1
                counts["busy"] += status == 503
    threads = [threading.Thread(target=one, args=(k,)) for k in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return counts["stored"], counts["busy"]


def phase(service, first):
    cpu, started = cpu_seconds(service.proc.pid), time.monotonic()
    stored, busy = post_from(service.port, first, ENVELOPES)
    took, cpu = time.monotonic() - started, cpu_seconds(service.proc.pid) - cpu
    return cpu / max(stored, 1) * 1e6, stored / took, busy


labels = [os.path.dirname(os.path.dirname(e)) or "." for e in exes]
print(f"({ENVELOPES} envelopes from as many new addresses on {CLIENTS} connections; {FILL} addresses between)",
      flush=True)
figures = {(label, p): [] for label in labels for p in ("before", "after")}
for r in range(runs):
    for exe, label in zip(exes, labels):
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        service = Service(exe, work, f"addresses-{os.path.basename(label)}-{r}")
        try:
            before = phase(service, 0)
            post_from(service.port, ENVELOPES, FILL)
            after = phase(service, ENVELOPES + FILL)
        finally:
            service.stop()
        for name, (us, rate, busy) in (("before", before), ("after", after)):
            figures[(label, name)].append((us, rate, busy))
            print(f"[run {r + 1}, {label}, load {load} on {os.cpu_count()} cores] {name}: {us:.0f} us CPU per "
                  f"envelope, {rate:.0f} stored/s, {busy} of {ENVELOPES} answered busy", flush=True)
for label in labels:
    medians = {}
    for name in ("before", "after"):
        us, rate, busy = zip(*figures[(label, name)])
        medians[name] = statistics.median(us)
        print(f"{label}, {name}: median of {runs} runs: {statistics.median(us):.0f} us CPU per envelope, "
              f"{statistics.median(rate):.0f} stored/s, {statistics.median(busy):.0f} busy")
    print(f"{label}: CPU per envelope after / before: {medians['after'] / medians['before']:.2f}")
EOF
echo "uptime after: $(uptime)"
