#!/usr/bin/env bash
# Whether many addresses can hold analytics off, on the real tollivance-service. Each run starts a
# fresh service on a free 127.0.0.1 port with a data folder in a sandbox, then:
#   attack  ATTACK_ADDRESSES addresses (default 4: 127.0.0.2 up), ATTACK_CONNECTIONS connections
#           each (default 8), post envelopes as fast as they are answered, each of a new install,
#           4.4 KB inflating to 3.9 MB; they ignore Retry-After. With ROTATE_ADDRESSES=N each
#           connection posts each envelope from the next of N addresses (127.1.0.0 up) instead
#   logins  a password grant of u1 starts every 0.25 s from 127.0.0.1, on a connection of its own
# and beside them, by scenario (SCENARIOS, default "honest"):
#   honest  one install posts a new envelope (a small entry) every second from 127.0.0.250, for
#           DURATION s (30)
#   office  200 installs behind one address (127.0.0.251) post their envelope (a small entry) at
#           once; one not stored is posted again at its next chance, 1 to 30 s later at random,
#           until all are stored or OFFICE_LIMIT s (120) have passed
#   held    one install posts a new envelope every HONEST_EVERY s (5) from 127.0.0.250 for
#           DURATION s; then the administrator's listing tells how many of them the store still holds
# Prints per run the honest envelopes stored of those sent (or the office's installs stored and
# when the last was), the logins' median and worst time and how the attack was answered; then the
# medians per build. With several build folders the runs are interleaved (A, B, A, B, ...), e.g.
# the parent commit's build beside this one's.
#   bench/service_fairness.sh [BUILD_DIR...]     RUNS=N (default 3), DURATION=S, SCENARIOS=...,
#   ATTACK_ADDRESSES=N (1 to 200), ATTACK_CONNECTIONS=N, ROTATE_ADDRESSES=N, OFFICE_LIMIT=S, HONEST_EVERY=S
# The attack is bounded in time and count and goes to 127.0.0.x only.
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
. bench/service_bench.sh fairness "${builds[@]}"
echo "uptime before: $(uptime)"

PYTHONDONTWRITEBYTECODE=1 ATTACK_ADDRESSES="${ATTACK_ADDRESSES:-4}" ATTACK_CONNECTIONS="${ATTACK_CONNECTIONS:-8}" \
  ROTATE_ADDRESSES="${ROTATE_ADDRESSES:-0}" OFFICE_LIMIT="${OFFICE_LIMIT:-120}" SCENARIOS="${SCENARIOS:-honest}" \
  HONEST_EVERY="${HONEST_EVERY:-5}" TOLLIVANCE_COLLECTOR_ADMIN_SECRET=bench-collector-admin-secret \
  python3 - "$work" "${RUNS:-3}" "${DURATION:-30}" "${exes[@]}" <<'EOF'
import base64, multiprocessing, os, random, socket, statistics, sys, threading, time, zlib

sys.path.insert(0, "bench")
from service_bench import (Service, envelope_of, exchange, inflating_entry, logins_until, post, response_code,
                           small_entry)

work, runs, seconds, exes = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
ADDRESSES, CONNECTIONS = int(os.environ["ATTACK_ADDRESSES"]), int(os.environ["ATTACK_CONNECTIONS"])
ROTATE, HONEST_EVERY = int(os.environ["ROTATE_ADDRESSES"]), float(os.environ["HONEST_EVERY"])
if not 1 <= ADDRESSES <= 200 or CONNECTIONS < 1 or not 0 <= ROTATE <= 1000000:
    raise SystemExit("ATTACK_ADDRESSES is 1 to 200, ATTACK_CONNECTIONS at least 1, ROTATE_ADDRESSES 0 to 1000000")


def rotated(i):
    """The i-th address of the rotation: 127.1.0.0 up, never 127.0.0.x."""
    i %= ROTATE
    return f"127.{1 + i // 65536}.{(i // 256) % 256}.{i % 256}"
ATTACKERS = [f"127.0.0.{2 + i}" for i in range(ADDRESSES)]
# The attacking addresses shared out between at most 8 processes.
GROUPS = [ATTACKERS[i::min(8, ADDRESSES)] for i in range(min(8, ADDRESSES))]
HONEST, OFFICE = "127.0.0.250", "127.0.0.251"
OFFICE_INSTALLS, OFFICE_LIMIT = 200, float(os.environ["OFFICE_LIMIT"])
SCENARIOS = os.environ["SCENARIOS"].split()
for name in SCENARIOS:
    if name not in ("honest", "office", "held"):
        raise SystemExit(f"unknown scenario {name} (honest, office, held)")
MAX_POSTS = 200000  # per attacking connection, whatever the time


def attack(port, sources, index, stop, results):
    """Attacking addresses: CONNECTIONS threads each, each posting at once again whatever the answer."""
    entry = inflating_entry(f"attacker-{index}", 3900000)
    deflated, length = zlib.compress(entry), len(entry)
    statuses, lock = {}, threading.Lock()

    def one(source, thread, connection):
        for n in range(MAX_POSTS):
            if stop.is_set():
                return
            serial = 1 + n
            signature = f"attack-{source}-{thread}-{n:07d}"
            body = envelope_of(deflated, length, signature, serial, f"guid-{signature}")
            # Rotating: the connections share the addresses out, each post from the next.
            origin = rotated(connection + n * ADDRESSES * CONNECTIONS) if ROTATE else source
            status, answer = exchange(port, post("/app_logs", body, "envelope"), origin)
            key = f"{status}" + (f" code {response_code(answer)}" if status == 200 else "")
            with lock:
                statuses[key] = statuses.get(key, 0) + 1

    threads = [threading.Thread(target=one, args=(s, t, ATTACKERS.index(s) * CONNECTIONS + t))
               for s in sources for t in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.put(statuses)


def honest(port, stop, out):
    """A new envelope of one install every second until stop: how many were sent and stored."""
    entry = small_entry("honest-device", 20)
    deflated = zlib.compress(entry)
    sent = stored = 0
    answers = {}
    start = time.monotonic()
    while not stop.is_set():
        time.sleep(max(0.0, start + sent - time.monotonic()))
        if stop.is_set():
            break
        serial = sent + 1
        body = envelope_of(deflated, len(entry), "honest-install", serial, f"honest-guid-{serial}")
        status, answer = exchange(port, post("/app_logs", body, "envelope"), HONEST)
        sent += 1
        ok = status == 200 and response_code(answer) == 1
        stored += ok
        key = f"{status}" + (f" code {response_code(answer)}" if status == 200 else "")
        answers[key] = answers.get(key, 0) + 1
    out.update(sent=sent, stored=stored, answers=answers)


def held(port, stop, out):
    """A new envelope of one install every HONEST_EVERY s until stop; then how many of those
    stored the store still holds (its entries are told by their events, which the attack's lack)."""
    entry = small_entry("held-device", 20)
    deflated = zlib.compress(entry)
    sent = stored = 0
    answers = {}
    start = time.monotonic()
    while not stop.is_set():
        if stop.wait(max(0.0, start + sent * HONEST_EVERY - time.monotonic())):
            break
        serial = sent + 1
        body = envelope_of(deflated, len(entry), "held-install", serial, f"held-guid-{serial}")
        status, answer = exchange(port, post("/app_logs", body, "envelope"), HONEST)
        sent += 1
        stored += status == 200 and response_code(answer) == 1
        key = f"{status}" + (f" code {response_code(answer)}" if status == 200 else "")
        answers[key] = answers.get(key, 0) + 1
    out.update(sent=sent, stored=stored, answers=answers, port=port)


def listed_events(port):
    """The records of the administrator's listing that carry events (one record a line)."""
    secret = base64.b64encode(f"admin:{os.environ['TOLLIVANCE_COLLECTOR_ADMIN_SECRET']}".encode()).decode()
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    try:
        s.sendall(f"GET /app_logs/collected HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {secret}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = bytearray()
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    return sum(1 for line in bytes(data).split(b"\n") if b'"name":"event-0"' in line)


def office(port, stop, out):
    """OFFICE_INSTALLS installs behind one address, each posting its envelope until it is stored,
    at its next chance (1 to 30 s later) after any other answer; sets `stop` when all are stored."""
    entry = small_entry("office-device", 20)
    deflated = zlib.compress(entry)
    started = time.monotonic()
    stored_at, tries, answers, lock = [None] * OFFICE_INSTALLS, [0] * OFFICE_INSTALLS, {}, threading.Lock()

    def one(i):
        body = envelope_of(deflated, len(entry), f"office-install-{i:03d}", 1, f"office-guid-{i}")
        while not stop.is_set():
            status, answer = exchange(port, post("/app_logs", body, "envelope"), OFFICE)
            key = f"{status}" + (f" code {response_code(answer)}" if status == 200 else "")
            with lock:
                tries[i] += 1
                answers[key] = answers.get(key, 0) + 1
            if status == 200 and response_code(answer) == 1:
                stored_at[i] = time.monotonic() - started
                return
            stop.wait(random.uniform(1, 30))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(OFFICE_INSTALLS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    done = [t for t in stored_at if t is not None]
    out.update(stored=len(done), last=max(done) if len(done) == OFFICE_INSTALLS else None, tries=max(tries),
               answers=answers)


def run(exe, name, scenario):
    service = Service(exe, work, name)
    try:
        stop = multiprocessing.Event()
        results = multiprocessing.Queue()
        attackers = [multiprocessing.Process(target=attack, args=(service.port, group, i, stop, results))
                     for i, group in enumerate(GROUPS)]
        for p in attackers:
            p.start()
        time.sleep(0.5)  # the attack under way before the first honest post
        honest_out = {}
        local_stop = threading.Event()
        h = threading.Thread(target={"honest": honest, "office": office, "held": held}[scenario],
                             args=(service.port, local_stop, honest_out))
        timer = threading.Timer(OFFICE_LIMIT if scenario == "office" else seconds, local_stop.set)
        h.start()
        timer.start()
        times = logins_until(service.port, local_stop.is_set)
        stop.set()
        timer.cancel()
        h.join()
        attack_answers = {}
        for _ in attackers:
            for k, v in results.get().items():
                attack_answers[k] = attack_answers.get(k, 0) + v
        for p in attackers:
            p.join()
        if scenario == "held":
            honest_out["held"] = listed_events(service.port)
        return honest_out, times, attack_answers
    finally:
        service.stop()


def login_figures(times):
    ok = sorted(t for t in times if t is not None)
    return (statistics.median(ok) if ok else float("nan")), (ok[-1] if ok else float("nan")), len(times) - len(ok)


labels = [os.path.dirname(os.path.dirname(e)) or "." for e in exes]
print(f"({ADDRESSES} attacking addresses x {CONNECTIONS} connections" +
      (f", each post from the next of {ROTATE} addresses" if ROTATE else "") + ")", flush=True)
figures = {(label, s): [] for label in labels for s in SCENARIOS}
for r in range(runs):
    for scenario in SCENARIOS:
        for exe, label in zip(exes, labels):
            with open("/proc/loadavg") as f:
                load = " ".join(f.read().split()[:3])
            out, times, answers = run(exe, f"{scenario}-{os.path.basename(label)}-{r}", scenario)
            median, worst, failed = login_figures(times)
            if scenario == "honest":
                share = out["stored"] / max(out["sent"], 1)
                what = f"honest stored {out['stored']}/{out['sent']}"
            elif scenario == "held":
                share = out["held"] / max(out["stored"], 1)
                what = f"honest stored {out['stored']}/{out['sent']}, held at the end {out['held']}/{out['stored']}"
            else:
                share = out["last"] if out["last"] is not None else float("inf")
                what = (f"office stored {out['stored']}/{OFFICE_INSTALLS}, " +
                        (f"the last after {out['last']:.1f} s" if out["last"] is not None else
                         f"not all within {OFFICE_LIMIT:g} s") + f", at most {out['tries']} tries")
            figures[(label, scenario)].append((share, median, worst))
            print(f"[run {r + 1}, {scenario}, {label}, load {load} on {os.cpu_count()} cores] {what} "
                  f"({', '.join(f'{k} x {v}' for k, v in sorted(out['answers'].items()))}); {len(times)} logins: "
                  f"median {median * 1000:.0f} ms, worst {worst * 1000:.0f} ms" +
                  (f", {failed} without a token" if failed else "") +
                  f"; attack answered {', '.join(f'{k} x {v}' for k, v in sorted(answers.items()))}", flush=True)
for (label, scenario), rows in figures.items():
    shares, medians, worsts = zip(*rows)
    what = (f"honest stored {statistics.median(shares) * 100:.0f}%" if scenario == "honest" else
            f"honest records held {statistics.median(shares) * 100:.0f}% (worst run {min(shares) * 100:.0f}%)"
            if scenario == "held" else
            f"office all stored after {statistics.median(shares):.1f} s (worst run {max(shares):.1f} s)")
    print(f"{label}, {scenario}: median of {runs} runs: {what}, login median {statistics.median(medians) * 1000:.0f} "
          f"ms, login worst {statistics.median(worsts) * 1000:.0f} ms (worst of all runs {max(worsts) * 1000:.0f} ms)")
EOF
echo "uptime after: $(uptime)"
