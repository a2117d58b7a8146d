#!/usr/bin/env bash
# The real tollivance-service reading [nin] lists over ROWS (default 100,000) notes and lists in an
# OR over one user's ROWS certificate requests (an owner resource: the service adds the owner
# condition), as u1 (MAC-signed), beside raw SQLite (Python's sqlite3, the same library, on the same
# file) doing the same work:
#   nin100      /api/notes?id[nin]=<100 ids>&$limit=20          a page and the count of all
#   nin1000     /api/notes?title[nin]=<1,000 titles>&$limit=20
#   ne          /api/notes?title[ne]=x&$limit=20                 one condition making the same scan
#   nin1000all  /api/notes?title[nin]=<1,000 titles>             every record but those (no page)
#   ors         /api/requests?task[in]=a,b,c|task[in]=d,e,f|...  200 lists of three tasks
#   plain       /api/requests?task=a|task=b|...                  the same 600 members as plain terms
#   orsand      /api/requests?task[in]=a,b,c&status=1|...        100 lists of three, each beside a term
#   keys        /api/requests?id[in]=a,b,c|...                   200 lists of three keys
# Raw SQLite reads the same: NOT IN (...) for the lists of the notes (the count, then the page), and
# for the requests the members as plain equalities beside the owner's (`user = ? AND (task = ? OR ...)
# ORDER BY +id`, the order written as the service writes an OR's: ORDER BY id has SQLite walk the
# owner's index through all of u1's records).
# Each read names members of its own (none answered from the answers the service keeps). For each
# shape READS (default 7) reads one after another, each on a connection of its own: the medians of
# the wall time and of the service's CPU time per read (its threads' schedstat), and the median thread
# CPU time of raw SQLite. Then CONNECTIONS (default 16) connections at once, each reading `ors`, with
# a login sent meanwhile: the slowest read and the login's time. Each run starts a fresh service on a
# free 127.0.0.1 port with a data folder in a sandbox and fills it. With several build folders the
# runs are interleaved (A, B, A, B, ...), e.g. the previous head's build beside this one's.
#   bench/service_list_costs.sh [BUILD_DIR...]     RUNS=N (default 3), ROWS=N, READS=N, CONNECTIONS=N
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
. bench/service_bench.sh list-costs "${builds[@]}"

PYTHONDONTWRITEBYTECODE=1 python3 - "$work" "${RUNS:-3}" "${ROWS:-100000}" "${READS:-7}" "${CONNECTIONS:-16}" \
  "${exes[@]}" <<'EOF'
import json, os, random, sqlite3, statistics, sys, time

sys.path.insert(0, "bench")
from service_bench import Service, at_once, exchange, login_request, signed_get, insert_notes, insert_requests, threads_cpu_seconds, load_average, logged_in

work, runs, rows, reads, connections, exes = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
                                              int(sys.argv[5]), sys.argv[6:])
random.seed(87)
USER = 10001  # u1's user_id, the owner of the requests
TASKS = 5000


cpu_seconds = threads_cpu_seconds


def fill(path):
    """Notes 6.. beside the seed's five, a title each; requests 1001.. of u1, twenty of each task."""
    db = sqlite3.connect(path, timeout=60)
    db.execute("PRAGMA cache_size = -65536")
    with db:
        insert_notes(db, rows)
        insert_requests(db, rows, USER, TASKS)
    db.close()


def note_ids(n):
    return random.sample(range(6, rows + 6), n)


def tasks(n):
    return [random.randrange(TASKS) for _ in range(n)]


def grouped(column, values, size, beside=""):
    return "|".join(f"{column}[in]=" + ",".join(str(v) for v in values[i:i + size]) + beside
                    for i in range(0, len(values), size))


NOTE_COLUMNS = "id, title, priority, rating, done, created, folder, related"
REQUEST_COLUMNS = ("id, user, task, usage, requester_name, requester_salary_date, requester_location, "
                   "requester_location_department, receive_method, receive_address, phone, remark, status, "
                   "reject_reason, lastmoddate")


def raw_page(column, members, negated=True):
    """The count of the records and a page of 20, as the service reads them."""
    condition = (f"{column} NOT IN ({','.join('?' * len(members))})" if negated and len(members) > 1 else
                 f"{column} != ?")

    def read(db):
        total = db.execute(f"SELECT count(*) FROM r_notes WHERE {condition}", members).fetchone()[0]
        page = db.execute(f"SELECT {NOTE_COLUMNS} FROM r_notes WHERE {condition} ORDER BY id LIMIT 20",
                          members).fetchall()
        return total, len(page)
    return read


def raw_all(column, members):
    def read(db):
        found = db.execute(f"SELECT {NOTE_COLUMNS} FROM r_notes WHERE {column} NOT IN "
                           f"({','.join('?' * len(members))}) ORDER BY id", members).fetchall()
        return len(found), len(found)
    return read


def raw_requests(column, members, beside="", beside_binds=()):
    """The members as plain equalities beside the owner's (and a term of their own when given)."""
    def read(db):
        terms = " OR ".join(f"({column} = ?{beside})" for _ in members)
        binds = [b for m in members for b in (m, *beside_binds)]
        found = db.execute(f"SELECT {REQUEST_COLUMNS} FROM r_requests WHERE user = ? AND ({terms}) ORDER BY +id",
                           [USER, *binds]).fetchall()
        return len(found), len(found)
    return read


# Each shape: a target and raw SQLite's read of the same.
def nin100():
    m = note_ids(100)
    return f"/api/notes?id[nin]={','.join(map(str, m))}&$limit=20", raw_page("id", m)


def nin1000():
    m = [f"t{i}" for i in note_ids(1000)]
    return f"/api/notes?title[nin]={','.join(m)}&$limit=20", raw_page("title", m)


def ne():
    m = [f"t{note_ids(1)[0]}"]
    return f"/api/notes?title[ne]={m[0]}&$limit=20", raw_page("title", m, negated=False)


def nin1000all():
    m = [f"t{i}" for i in note_ids(1000)]
    return f"/api/notes?title[nin]={','.join(m)}", raw_all("title", m)


def ors():
    m = tasks(600)
    return "/api/requests?" + grouped("task", m, 3), raw_requests("task", m)


def plain():
    m = tasks(600)
    return "/api/requests?" + "|".join(f"task={v}" for v in m), raw_requests("task", m)


def orsand():
    m = tasks(300)
    return "/api/requests?" + grouped("task", m, 3, "&status=1"), raw_requests("task", m, " AND status = ?", (1,))


def keys():
    m = random.sample(range(1001, rows + 1001), 600)
    return "/api/requests?" + grouped("id", m, 3), raw_requests("id", m)


shapes = {"nin100": nin100, "nin1000": nin1000, "ne": ne, "nin1000all": nin1000all, "ors": ors, "plain": plain,
          "orsand": orsand, "keys": keys}
labels = [os.path.dirname(os.path.dirname(e)) or "." for e in exes]
figures = {label: {} for label in labels}
for r in range(runs):
    for exe, label in zip(exes, labels):
        load = load_average()
        name = f"costs-{r}-{labels.index(label)}"
        service = Service(exe, work, name)
        pid = service.proc.pid
        try:
            grant = logged_in(service.port)
            path = os.path.join(work, name, "db", "service.sqlite")
            fill(path)
            raw = sqlite3.connect(path)
            exchange(service.port, signed_get(grant, "/api/notes?id=1"))
            line = []
            for shape, make in shapes.items():
                walls, cpus, raws = [], [], []
                for _ in range(reads):
                    target, raw_read = make()
                    cpu, started = cpu_seconds(pid), time.monotonic()
                    status, body = exchange(service.port, signed_get(grant, target))
                    walls.append(time.monotonic() - started)
                    cpus.append(cpu_seconds(pid) - cpu)
                    if status != 200:
                        raise SystemExit(f"{shape}: {status} {body[:200]!r}")
                    started = time.thread_time()
                    total, page = raw_read(raw)
                    raws.append(time.thread_time() - started)
                    if page != len(json.loads(body)):
                        raise SystemExit(f"{shape}: {len(json.loads(body))} records, raw SQLite {page}")
                wall, cpu, rawcpu = statistics.median(walls), statistics.median(cpus), statistics.median(raws)
                figures[label].setdefault(shape, []).append((wall, cpu, rawcpu))
                line.append(f"{shape} {wall * 1000:.1f} ms, {cpu * 1000:.1f} CPU-ms, raw SQLite {rawcpu * 1000:.1f}")
            raw.close()

            def timed(request):
                started = time.monotonic()
                status = exchange(service.port, request)[0]
                return status, time.monotonic() - started

            jobs = [lambda t=ors()[0]: timed(signed_get(grant, t)) for _ in range(connections)]
            jobs.append(lambda: timed(login_request(service.port)))
            answers = at_once(jobs)
        finally:
            service.stop()
        slowest = max(seconds for _, seconds in answers[:-1])
        login = answers[-1][1]
        statuses = [status for status, _ in answers]
        figures[label].setdefault("at once", []).append((slowest, login))
        print(f"[run {r + 1}, {label}, {rows} rows, load {load} on {os.cpu_count()} cores] per read: "
              f"{'; '.join(line)}; {connections} ors at once: slowest {slowest * 1000:.0f} ms, a login meanwhile "
              f"{login * 1000:.0f} ms (answers {', '.join(f'{s} x {statuses.count(s)}' for s in sorted(set(statuses)))})",
              flush=True)
for label, rows_ in figures.items():
    parts = []
    for shape in shapes:
        walls, cpus, raws = zip(*rows_[shape])
        parts.append(f"{shape} {statistics.median(walls) * 1000:.1f} ms / {statistics.median(cpus) * 1000:.1f} CPU-ms "
                     f"(raw SQLite {statistics.median(raws) * 1000:.1f})")
    slowest, login = (statistics.median(v) for v in zip(*rows_["at once"]))
    print(f"{label}: medians of {runs} runs, per read: {'; '.join(parts)}; {connections} at once: slowest "
          f"{slowest * 1000:.0f} ms, login {login * 1000:.0f} ms")
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
