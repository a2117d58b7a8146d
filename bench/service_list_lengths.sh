#!/usr/bin/env bash
# The real tollivance-service's resident memory (VmRSS) under list reads of one logged-in user whose
# [in] lists each have a length of their own: COUNT (default 1,024, the most members a query holds)
# signed reads of /api/notes?id[in]=0,0,... with 1..COUNT members, sent by CONNECTIONS (default 8)
# threads at once, each read on a connection of its own, so the service's readers all take their
# share. Each run starts a fresh service on a free 127.0.0.1 port with a data folder in a sandbox,
# logs u1 in (MAC), and prints VmRSS at idle, after the last answer and 10 s later, with the time
# taken and the answers (every one must be 200 with no records). With several build folders the
# runs are interleaved (A, B, A, B, ...), e.g. the parent commit's build beside this one's.
#   bench/service_list_lengths.sh [BUILD_DIR...]     RUNS=N (default 1), COUNT=N, CONNECTIONS=N
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
. bench/service_bench.sh list-lengths "${builds[@]}"

PYTHONDONTWRITEBYTECODE=1 python3 - "$work" "${RUNS:-1}" "${COUNT:-1024}" "${CONNECTIONS:-8}" "${exes[@]}" <<'EOF'
import base64, hashlib, hmac, json, os, statistics, sys, threading, time

sys.path.insert(0, "bench")
from service_bench import Service, exchange, login_request, signed_get, rss_mb

work, runs, count, connections, exes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:]


labels = [os.path.dirname(os.path.dirname(e)) or "." for e in exes]
figures = {label: [] for label in labels}
for r in range(runs):
    for exe, label in zip(exes, labels):
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        service = Service(exe, work, f"lists-{r}-{labels.index(label)}")
        try:
            status, body = exchange(service.port, login_request(service.port))
            if status != 200:
                raise SystemExit(f"login refused: {status} {body[:200]!r}")
            grant = json.loads(body)
            before = rss_mb(service.proc.pid)
            statuses, lock, next_length = {}, threading.Lock(), [1]

            def worker():
                while True:
                    with lock:
                        n = next_length[0]
                        if n > count:
                            return
                        next_length[0] += 1
                    status, body = exchange(service.port, signed_get(grant, "/api/notes?id[in]=" + ",".join(["0"] * n)))
                    key = status if status != 200 or body.strip() == b"[]" else "200 with records"
                    with lock:
                        statuses[key] = statuses.get(key, 0) + 1

            started = time.monotonic()
            threads = [threading.Thread(target=worker) for _ in range(connections)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.monotonic() - started
            after = rss_mb(service.proc.pid)
            time.sleep(10)
            later = rss_mb(service.proc.pid)
        finally:
            service.stop()
        figures[label].append((after - before, later - before, took))
        print(f"[run {r + 1}, {label}, load {load} on {os.cpu_count()} cores] {count} reads over {connections} "
              f"connections in {took:.1f} s; VmRSS {before:.1f} -> {after:.1f} MB, {later:.1f} MB 10 s later; "
              f"answers {', '.join(f'{s} x {n}' for s, n in sorted(statuses.items(), key=str))}", flush=True)
for label, rows in figures.items():
    grew, held, took = zip(*rows)
    print(f"{label}: median of {runs} runs: VmRSS grew {statistics.median(grew):.1f} MB "
          f"({statistics.median(held):.1f} MB 10 s later), took {statistics.median(took):.1f} s")
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
