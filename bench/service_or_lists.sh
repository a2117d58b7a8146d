#!/usr/bin/env bash
# The real tollivance-service reading lists joined with OR over ROWS (default 100,000) notes, as one
# logged-in user (u1, MAC-signed), beside raw SQLite (Python's sqlite3, the same library, on the
# same file) reading the same members as plain equalities:
#   keys3    /api/notes?id[in]=a,b,c|id[in]=d,e,f|...       250 lists of three ids
#   keys9    /api/notes?id[in]=a,...,i|...                  60 lists of nine ids
#   titles3  /api/notes?title[in]=ta,tb,tc|...              200 lists of three titles (a 6.5 KB URL)
#   plain    /api/notes?id=a|id=b|...                       750 ids as plain terms, the yardstick
# Each read names ids of its own (none answered from the answers the service keeps; the statement
# stays the same). For each shape: READS (default 7) reads one after another, each on a connection
# of its own, the medians of the wall time and of the service's CPU time per read (its threads'
# schedstat) and the CPU time of the first read (which prepares the statement); raw SQLite: the
# median thread CPU time of the same members read as `SELECT ... WHERE c = ? OR c = ? ...`. Then
# CONNECTIONS (default 16) connections at once, each reading 16 lists of 60 ids, with a login
# sent meanwhile: the slowest read, the login's time, and the service's resident memory (VmRSS) at
# idle, after them and HOLD (default 5) seconds later. Each run starts a fresh service on a free
# 127.0.0.1 port with a data folder in a sandbox and fills it. With several build folders the runs
# are interleaved (A, B, A, B, ...), e.g. the parent commit's build beside this one's.
#   bench/service_or_lists.sh [BUILD_DIR...]     RUNS=N (default 1), ROWS=N, READS=N, CONNECTIONS=N, HOLD=S
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
. bench/service_bench.sh or-lists "${builds[@]}"

PYTHONDONTWRITEBYTECODE=1 python3 - "$work" "${RUNS:-1}" "${ROWS:-100000}" "${READS:-7}" "${CONNECTIONS:-16}" \
  "${HOLD:-5}" "${exes[@]}" <<'EOF'
import json, os, random, sqlite3, statistics, sys, threading, time

sys.path.insert(0, "bench")
from service_bench import Service, at_once, exchange, login_request, signed_get, rss_mb, insert_notes, threads_cpu_seconds, load_average, logged_in

work, runs, rows, reads, connections, hold, exes = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                                    int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]),
                                                    sys.argv[7:])
random.seed(7)


cpu_seconds = threads_cpu_seconds


def fill(path):
    """Notes 6.. beside the seed's five: a title each, a hundred of each priority."""
    db = sqlite3.connect(path, timeout=60)
    db.execute("PRAGMA cache_size = -65536")
    with db:
        insert_notes(db, rows)
    db.close()


def ids(n):
    return [random.randint(6, rows + 5) for _ in range(n)]


def grouped(column, values, size):
    """Members in lists of `size`, joined with OR."""
    return "|".join(f"{column}[in]=" + ",".join(str(v) for v in values[i:i + size])
                    for i in range(0, len(values), size))


# Each shape: the members of a read and its target.
shapes = {
    "keys3": lambda: (("id", m := ids(750)), "/api/notes?" + grouped("id", m, 3)),
    "keys9": lambda: (("id", m := ids(540)), "/api/notes?" + grouped("id", m, 9)),
    "titles3": lambda: (("title", m := [f"t{i}" for i in ids(600)]), "/api/notes?" + grouped("title", m, 3)),
    "plain": lambda: (("id", m := ids(750)), "/api/notes?" + "|".join(f"id={v}" for v in m)),
}


def raw_read(db, column, members):
    """The same members read by SQLite itself as plain equalities; its thread's CPU seconds."""
    sql = (f"SELECT id, title, priority, rating, done, created, folder, related FROM r_notes WHERE "
           + " OR ".join(f"\"{column}\" = ?" for _ in members) + " ORDER BY id")
    started = time.thread_time()
    found = db.execute(sql, members).fetchall()
    return time.thread_time() - started, len(found)


labels = [os.path.dirname(os.path.dirname(e)) or "." for e in exes]
figures = {label: {} for label in labels}
for r in range(runs):
    for exe, label in zip(exes, labels):
        load = load_average()
        name = f"or-{r}-{labels.index(label)}"
        service = Service(exe, work, name)
        pid = service.proc.pid
        try:
            grant = logged_in(service.port)
            path = os.path.join(work, name, "db", "service.sqlite")
            fill(path)
            raw = sqlite3.connect(path)
            exchange(service.port, signed_get(grant, "/api/notes?id=1"))
            idle = rss_mb(pid)
            line = []
            for shape, make in shapes.items():
                walls, cpus, raws = [], [], []
                for _ in range(reads):
                    (column, members), target = make()
                    cpu, started = cpu_seconds(pid), time.monotonic()
                    status, body = exchange(service.port, signed_get(grant, target))
                    walls.append(time.monotonic() - started)
                    cpus.append(cpu_seconds(pid) - cpu)
                    if status != 200:
                        raise SystemExit(f"{shape}: {status} {body[:200]!r}")
                    seconds, found = raw_read(raw, column, members)
                    raws.append(seconds)
                    if found != len(json.loads(body)):
                        raise SystemExit(f"{shape}: {len(json.loads(body))} records, raw SQLite {found}")
                wall, cpu, rawcpu = statistics.median(walls), statistics.median(cpus), statistics.median(raws)
                figures[label].setdefault(shape, []).append((wall, cpu, cpus[0], rawcpu))
                line.append(f"{shape} {wall * 1000:.1f} ms, {cpu * 1000:.1f} CPU-ms (first {cpus[0] * 1000:.1f}), "
                            f"raw SQLite {rawcpu * 1000:.1f} CPU-ms")
            raw.close()
            before = rss_mb(pid)
            targets = [grouped("id", ids(960), 60) for _ in range(connections)]

            def timed(request):
                started = time.monotonic()
                status = exchange(service.port, request)[0]
                return status, time.monotonic() - started

            jobs = [lambda t=t: timed(signed_get(grant, "/api/notes?" + t)) for t in targets]
            jobs.append(lambda: timed(login_request(service.port)))
            answers = at_once(jobs)
            after = rss_mb(pid)
            time.sleep(hold)
            later = rss_mb(pid)
        finally:
            service.stop()
        slowest = max(seconds for _, seconds in answers[:-1])
        login = answers[-1][1]
        statuses = [status for status, _ in answers]
        figures[label].setdefault("at once", []).append((slowest, login, idle, after, later))
        print(f"[run {r + 1}, {label}, {rows} notes, load {load} on {os.cpu_count()} cores] per read: "
              f"{'; '.join(line)}; {connections} at once: slowest {slowest * 1000:.0f} ms, a login meanwhile "
              f"{login * 1000:.0f} ms (answers {', '.join(f'{s} x {statuses.count(s)}' for s in sorted(set(statuses)))}"
              f"); VmRSS {idle:.1f} MB idle, {before:.1f} after the reads, {after:.1f} after those at once, "
              f"{later:.1f} {hold:.0f} s later", flush=True)
for label, rows_ in figures.items():
    parts = []
    for shape in shapes:
        walls, cpus, firsts, raws = zip(*rows_[shape])
        parts.append(f"{shape} {statistics.median(walls) * 1000:.1f} ms / {statistics.median(cpus) * 1000:.1f} CPU-ms "
                     f"(first {statistics.median(firsts) * 1000:.1f}; raw SQLite {statistics.median(raws) * 1000:.1f})")
    slowest, login, idle, after, later = (statistics.median(v) for v in zip(*rows_["at once"]))
    print(f"{label}: medians of {runs} runs, per read: {'; '.join(parts)}; {connections} at once: slowest "
          f"{slowest * 1000:.0f} ms, login {login * 1000:.0f} ms; VmRSS {idle:.1f} -> {after:.1f} MB, "
          f"{later:.1f} MB {hold:.0f} s later")
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
