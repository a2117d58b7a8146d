#!/usr/bin/env bash
# The real tollivance-service's resident memory (VmRSS) under varied list reads: ROWS (default
# 100,000) notes and as many certificate requests of u1 (an owner resource), LOGINS (default 200)
# logins, then READS (default 60,000) signed reads of random shapes sent by CONNECTIONS (default 8)
# threads at once, each read on a connection of its own: [in] and [nin] lists of 1 to 700 members
# on the key, text, integer and real columns, plain terms, != and ranges, in AND groups joined with
# OR, a fifth of them paged, a quarter over u1's requests. VmRSS is printed at idle, after the
# logins, every EVERY (default 5,000) reads, and 5 s after the last; the answers must all be 200.
# Each run starts a fresh service on a free 127.0.0.1 port with a data folder in a sandbox and
# fills it. With several build folders the runs are interleaved (A, B, A, B, ...), e.g. the
# previous head's build beside this one's; every build reads the same shapes.
#   bench/service_list_memory.sh [BUILD_DIR...]     RUNS=N (default 1), ROWS=N, LOGINS=N, READS=N,
#                                                   CONNECTIONS=N, EVERY=N
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
. bench/service_bench.sh list-memory "${builds[@]}"

PYTHONDONTWRITEBYTECODE=1 python3 - "$work" "${RUNS:-1}" "${ROWS:-100000}" "${LOGINS:-200}" "${READS:-60000}" \
  "${CONNECTIONS:-8}" "${EVERY:-5000}" "${exes[@]}" <<'EOF'
import json, os, random, sqlite3, statistics, sys, threading, time

sys.path.insert(0, "bench")
from service_bench import Service, exchange, login_request, signed_get, rss_mb, insert_notes, insert_requests, load_average, logged_in

work, runs, rows, logins, reads, connections, every, exes = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                                            int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]),
                                                            int(sys.argv[7]), sys.argv[8:])


def fill(path):
    db = sqlite3.connect(path, timeout=60)
    db.execute("PRAGMA cache_size = -65536")
    with db:
        insert_notes(db, rows)
        insert_requests(db, rows, 10001, 5000)
    db.close()


def shapes(seed):
    """READS targets, the same for every build."""
    rnd = random.Random(seed)
    note_terms = [
        lambda n: "id[in]=" + ",".join(str(rnd.randint(1, rows + 10)) for _ in range(n)),
        lambda n: "id[nin]=" + ",".join(str(rnd.randint(1, rows + 10)) for _ in range(n)),
        lambda n: "title[in]=" + ",".join(f"t{rnd.randint(1, rows + 10)}" for _ in range(n)),
        lambda n: "title[nin]=" + ",".join(f"t{rnd.randint(1, rows + 10)}" for _ in range(n)),
        lambda n: "priority[in]=" + ",".join(str(rnd.randint(0, 1010)) for _ in range(n)),
        lambda n: "rating[nin]=" + ",".join(str(rnd.randint(0, 20) * 0.5) for _ in range(n)),
        lambda n: f"priority={rnd.randint(0, 1000)}",
        lambda n: f"id[ne]={rnd.randint(1, rows)}",
        lambda n: f"rating[gt]={rnd.randint(0, 9) * 0.5}",
    ]
    request_terms = [
        lambda n: "task[in]=" + ",".join(str(rnd.randint(0, 5010)) for _ in range(n)),
        lambda n: "id[in]=" + ",".join(str(rnd.randint(1001, rows + 1010)) for _ in range(n)),
        lambda n: "status[nin]=" + ",".join(str(rnd.randint(0, 3)) for _ in range(n)),
        lambda n: f"status={rnd.randint(0, 2)}",
        lambda n: f"usage[ne]={rnd.randint(0, 6)}",
    ]
    out = []
    for _ in range(reads):
        requests = rnd.random() < 0.25
        terms = request_terms if requests else note_terms
        budget = rnd.choice([8, 32, 128, 700])
        groups, used = [], 0
        for _ in range(rnd.randint(1, 12)):
            group = []
            for _ in range(rnd.randint(1, 3)):
                n = max(1, min(budget - used, int(rnd.expovariate(1 / max(1, budget / 6)))))
                if used + n > budget:
                    break
                used += n
                group.append(rnd.choice(terms)(n))
            if group:
                groups.append("&".join(group))
            if used >= budget:
                break
        page = f"&$limit=20&$offset={rnd.randint(0, 40)}" if rnd.random() < 0.2 else ""
        out.append(("/api/requests?" if requests else "/api/notes?") + "|".join(groups) + page)
    return out


targets = shapes(5)
labels = [os.path.dirname(os.path.dirname(e)) or "." for e in exes]
figures = {label: [] for label in labels}
for r in range(runs):
    for exe, label in zip(exes, labels):
        load = load_average()
        name = f"memory-{r}-{labels.index(label)}"
        service = Service(exe, work, name)
        pid = service.proc.pid
        try:
            grant = None
            for _ in range(logins):
                grant = logged_in(service.port)
            fill(os.path.join(work, name, "db", "service.sqlite"))
            exchange(service.port, signed_get(grant, "/api/notes?id=1"))
            samples = [("idle", rss_mb(pid))]
            statuses, lock, next_read = {}, threading.Lock(), [0]
            started = time.monotonic()

            def worker():
                while True:
                    with lock:
                        i = next_read[0]
                        if i >= len(targets):
                            return
                        next_read[0] += 1
                        if i and i % every == 0:
                            samples.append((str(i), rss_mb(pid)))
                    status, _ = exchange(service.port, signed_get(grant, targets[i]))
                    with lock:
                        statuses[status] = statuses.get(status, 0) + 1

            threads = [threading.Thread(target=worker) for _ in range(connections)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.monotonic() - started
            samples.append((str(len(targets)), rss_mb(pid)))
            time.sleep(5)
            samples.append(("5 s later", rss_mb(pid)))
        finally:
            service.stop()
        figures[label].append(samples)
        print(f"[run {r + 1}, {label}, load {load} on {os.cpu_count()} cores] {len(targets)} reads over {connections} "
              f"connections in {took:.0f} s (answers {', '.join(f'{s} x {n}' for s, n in sorted(statuses.items()))}); "
              f"VmRSS MB: {', '.join(f'{at} {mb:.1f}' for at, mb in samples)}", flush=True)
for label, runs_ in figures.items():
    columns = zip(*runs_)
    print(f"{label}: medians of {runs} runs, VmRSS MB: "
          f"{', '.join(f'{col[0][0]} {statistics.median(mb for _, mb in col):.1f}' for col in columns)}")
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
