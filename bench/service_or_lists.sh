#!/usr/bin/env bash
# The real tollivance-service reading lists joined with OR, as one logged-in user (u1, MAC-signed):
#   lists   /api/notes?id[in]=0|id[in]=0|...      790 one-member lists (a 7.1 KB URL)
#   pairs   /api/notes?id[in]=0,9|id[in]=0,9|...  645 two-member lists (the same length)
#   plain   /api/notes?id=0|id=0|...              790 plain terms, the yardstick
# Each read's last member is a value of its own, so that no read is answered from the answers the
# service keeps. For each shape: READS (default 5) reads one after another on connections of their
# own, the medians of the wall time and of the service's CPU time per read (its threads' schedstat),
# and the CPU time of the first read (which prepares the statement); then the service's resident
# memory (VmRSS) at idle, after the reads, after CONNECTIONS (default 16) reads of the lists at once
# and HOLD (default 10) seconds later. Each run starts a fresh service on a free 127.0.0.1 port with
# a data folder in a sandbox. With several build folders the runs are interleaved (A, B, A, B, ...),
# e.g. the parent commit's build beside this one's.
#   bench/service_or_lists.sh [BUILD_DIR...]     RUNS=N (default 1), READS=N, CONNECTIONS=N, HOLD=S
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
. bench/service_bench.sh or-lists "${builds[@]}"

PYTHONDONTWRITEBYTECODE=1 python3 - "$work" "${RUNS:-1}" "${READS:-5}" "${CONNECTIONS:-16}" "${HOLD:-10}" \
  "${exes[@]}" <<'EOF'
import base64, hashlib, hmac, json, os, statistics, sys, time

sys.path.insert(0, "bench")
from service_bench import Service, at_once, exchange, login_request, signed_get, rss_mb

work, runs, reads, connections, hold, exes = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
                                              float(sys.argv[5]), sys.argv[6:])


def cpu_seconds(pid):
    """The time the service's threads have run (their schedstat, in ns)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


# Each read's last term names a value of its own (none of a record), so no read is answered from
# the answers the service keeps for a repeated query; the statement stays the same.
serial = [10000]


def lists():
    serial[0] += 1
    return "/api/notes?" + "|".join(["id[in]=0"] * 789 + [f"id[in]={serial[0]}"])


def pairs():
    serial[0] += 1
    return "/api/notes?" + "|".join(["id[in]=0,9"] * 644 + [f"id[in]=0,{serial[0]}"])


def plain():
    serial[0] += 1
    return "/api/notes?" + "|".join(["id=0"] * 789 + [f"id={serial[0]}"])


shapes = {"lists": lists, "pairs": pairs, "plain": plain}
labels = [os.path.dirname(os.path.dirname(e)) or "." for e in exes]
figures = {label: {} for label in labels}
for r in range(runs):
    for exe, label in zip(exes, labels):
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        service = Service(exe, work, f"or-{r}-{labels.index(label)}")
        pid = service.proc.pid
        try:
            status, body = exchange(service.port, login_request(service.port))
            if status != 200:
                raise SystemExit(f"login refused: {status} {body[:200]!r}")
            grant = json.loads(body)
            exchange(service.port, signed_get(grant, "/api/notes?id=1"))
            idle = rss_mb(pid)
            line = []
            for name, target in shapes.items():
                walls, cpus = [], []
                for _ in range(reads):
                    cpu, started = cpu_seconds(pid), time.monotonic()
                    status, body = exchange(service.port, signed_get(grant, target()))
                    walls.append(time.monotonic() - started)
                    cpus.append(cpu_seconds(pid) - cpu)
                    if status != 200 or body.strip() != b"[]":
                        raise SystemExit(f"{name}: {status} {body[:200]!r}")
                wall, cpu = statistics.median(walls), statistics.median(cpus)
                figures[label].setdefault(name, []).append((wall, cpu, cpus[0]))
                line.append(f"{name} {wall * 1000:.1f} ms, {cpu * 1000:.1f} CPU-ms (first {cpus[0] * 1000:.1f})")
            before = rss_mb(pid)
            targets = [lists() for _ in range(connections)]
            answers = at_once([lambda t=t: exchange(service.port, signed_get(grant, t))[0] for t in targets])
            after = rss_mb(pid)
            time.sleep(hold)
            later = rss_mb(pid)
        finally:
            service.stop()
        figures[label].setdefault("memory", []).append((idle, after, later))
        print(f"[run {r + 1}, {label}, load {load} on {os.cpu_count()} cores] per read: {'; '.join(line)}; "
              f"VmRSS {idle:.1f} MB idle, {before:.1f} after the reads, {after:.1f} after {connections} at once "
              f"(answers {', '.join(f'{s} x {answers.count(s)}' for s in sorted(set(answers)))}), "
              f"{later:.1f} {hold:.0f} s later", flush=True)
for label, rows in figures.items():
    parts = []
    for name in shapes:
        walls, cpus, firsts = zip(*rows[name])
        parts.append(f"{name} {statistics.median(walls) * 1000:.1f} ms / {statistics.median(cpus) * 1000:.1f} CPU-ms "
                     f"(first {statistics.median(firsts) * 1000:.1f})")
    idle, after, later = (statistics.median(v) for v in zip(*rows["memory"]))
    print(f"{label}: medians of {runs} runs, per read: {'; '.join(parts)}; VmRSS {idle:.1f} -> {after:.1f} MB "
          f"after {connections} connections, {later:.1f} MB {hold:.0f} s later")
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
