#!/usr/bin/env bash
# How long a login takes on the real tollivance-service, alone and beside a burst of analytics
# envelopes or of large bodies. Each scenario starts a fresh service on a free 127.0.0.1 port with a
# data folder in a sandbox; a password grant of u1 (on a connection of its own) starts every 0.25 s,
# from a process of its own so that the burst's client threads do not slow its clock:
#   quiet   logins alone, for 10 s
#   burst   logins while 200 envelopes whose entries inflate to 3.9 MB each are sent at once from
#           four loopback addresses without credentials, as the app sends them; one answered 503 or
#           429 is kept and sent again after its Retry-After, or with RETRY_SPREAD=S at a random
#           time 1 to S s later whatever the answer said (as an app does at its next chance, which
#           never comes in step with the others'), until all are answered 200 or 120 s have passed
#           (RETRY_LIMIT=S); the logins run until the last answer (10 s at least)
#   bodies  logins while 128 bodies of 8 MiB without credentials are sent at once to a path nobody
#           serves, each sent again as soon as it is answered until BODIES_SECONDS s (10) have
#           passed (0: each once); the logins run until the last answer
# Prints each login's worst and median time per scenario and over all runs, and how the envelopes
# or bodies were answered. Needs a built tree (cmake --build build --target tollivance-service).
# With several build folders the runs are interleaved (A, B, A, B, ...), e.g. the parent
# commit's build beside this one's.
#   bench/service_logins.sh [BUILD_DIR...] [SCENARIO...]     RUNS=N (default 3) repeats the
#   scenarios interleaved (quiet, burst, quiet, ...); SERVICE_CPUS=0,1 runs the service on those
#   cores only
set -euo pipefail
cd "$(dirname "$0")/.."
builds=()
scenarios=()
for arg in "$@"; do
  if [ -d "$arg" ]; then builds+=("$arg"); else scenarios+=("$arg"); fi
done
[ ${#builds[@]} -gt 0 ] || builds=(build)
[ ${#scenarios[@]} -gt 0 ] || scenarios=(quiet burst)
. bench/service_bench.sh logins "${builds[@]}"

PYTHONDONTWRITEBYTECODE=1 RETRY_SPREAD="${RETRY_SPREAD:-0}" RETRY_LIMIT="${RETRY_LIMIT:-120}" \
  BODIES_SECONDS="${BODIES_SECONDS:-10}" \
  python3 - "$work" "${RUNS:-3}" "${SERVICE_CPUS:-}" "${scenarios[*]}" "${exes[@]}" <<'EOF'
import multiprocessing, os, random, statistics, sys, threading, time

sys.path.insert(0, "bench")
from service_bench import Service, at_once, entry, envelope, exchange, logins_until, post, response_code

work, runs, cpus, scenarios, exes = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].split(), sys.argv[5:]
for name in scenarios:
    if name not in ("quiet", "burst", "bodies"):
        raise SystemExit(f"unknown scenario {name} (quiet, burst, bodies)")
SOURCES = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"]
RETRY_SPREAD, RETRY_LIMIT = float(os.environ["RETRY_SPREAD"]), float(os.environ["RETRY_LIMIT"])
BODIES_SECONDS = float(os.environ["BODIES_SECONDS"])


def send_burst(port, envelopes, results):
    """In a process of its own: every envelope at once, each sent again (after its Retry-After, or
    at a random time within RETRY_SPREAD s) until answered 200; puts what happened in `results`."""
    started = time.monotonic()
    statuses, codes, gate = {}, {}, threading.Barrier(len(envelopes))
    lock = threading.Lock()

    def one(i):
        gate.wait()
        while time.monotonic() - started < RETRY_LIMIT:
            headers = {}
            status, body = exchange(port, envelopes[i], SOURCES[i % 4], headers)
            with lock:
                statuses[status] = statuses.get(status, 0) + 1
            if status == 200:
                with lock:
                    code = response_code(body)
                    codes[code] = codes.get(code, 0) + 1
                return
            if RETRY_SPREAD > 0:
                wait = random.uniform(1, RETRY_SPREAD)
            else:
                try:
                    wait = float(headers.get("retry-after", "1"))
                except ValueError:
                    wait = 1.0
            time.sleep(min(wait, 60))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(envelopes))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.put((statuses, codes, time.monotonic() - started))


envelopes = []


def scenario_quiet(service):
    times = logins_until(service.port, lambda: True, 10)
    return times, "no envelopes"


def scenario_burst(service):
    results = multiprocessing.Queue()
    sender = multiprocessing.Process(target=send_burst, args=(service.port, envelopes, results))
    sender.start()
    times = logins_until(service.port, lambda: not sender.is_alive(), 10)
    statuses, codes, took = results.get()
    sender.join()
    answered = codes.get(1, 0) + codes.get(0, 0)
    return times, (f"{codes.get(1, 0)} envelopes accepted, {codes.get(0, 0)} read and refused, "
                   f"{len(envelopes) - answered} unanswered, in {took:.1f} s; answers " +
                   ", ".join(f"{s or 'none'} x {n}" for s, n in sorted(statuses.items())))


def send_bodies(port, results):
    """In a process of its own: 128 bodies of 8 MiB at once, each sent again as soon as it is
    answered, until BODIES_SECONDS s have passed (0: each once); puts the answers in `results`."""
    started = time.monotonic()
    body = bytes(8 * 1024 * 1024)
    statuses, lock = {}, threading.Lock()

    def one(i):
        request = post(f"/uploads/{i}", body)
        while True:
            status, _ = exchange(port, request)
            with lock:
                statuses[status] = statuses.get(status, 0) + 1
            if time.monotonic() - started >= BODIES_SECONDS:
                break

    at_once([lambda i=i: one(i) for i in range(128)])
    results.put((statuses, time.monotonic() - started))


def scenario_bodies(service):
    results = multiprocessing.Queue()
    sender = multiprocessing.Process(target=send_bodies, args=(service.port, results))
    sender.start()
    times = logins_until(service.port, lambda: not sender.is_alive())
    statuses, took = results.get()
    sender.join()
    return times, (f"bodies sent for {took:.1f} s, answers " +
                   ", ".join(f"{s or 'none'} x {n}" for s, n in sorted(statuses.items())))


SCENARIOS = {"quiet": scenario_quiet, "burst": scenario_burst, "bodies": scenario_bodies}


def summary(times):
    ok = sorted(t for t in times if t is not None)
    failed = len(times) - len(ok)
    if not ok:
        return f"{len(times)} logins, none answered"
    return (f"{len(times)} logins: median {statistics.median(ok) * 1000:.0f} ms, worst {ok[-1] * 1000:.0f} ms" +
            (f", {failed} not answered with a token" if failed else ""))


if "burst" in scenarios:
    # Built once (compressing them takes a while): 200 installs' envelopes, as their apps make them.
    envelopes = [post("/app_logs", envelope(entry(f"bench-device-{i % 4}", 3900000), i + 1, f"guid-{i % 4}"),
                      "envelope") for i in range(200)]
    print(f"(an envelope has {len(envelopes[0])} bytes; its entry inflates to about 3.9 MB; one not taken is sent "
          f"again {f'1 to {RETRY_SPREAD:g} s later' if RETRY_SPREAD > 0 else 'after its Retry-After'}, "
          f"for {RETRY_LIMIT:g} s at most)")
command = ["taskset", "-c", cpus] if cpus else []
labels = [os.path.dirname(os.path.dirname(e)) or "." for e in exes]
every = {(label, name): [] for label in labels for name in scenarios}
medians = {(label, name): [] for label in labels for name in scenarios}
for r in range(runs):
    for name in scenarios:
        for exe, label in zip(exes, labels):
            with open("/proc/loadavg") as f:
                load = " ".join(f.read().split()[:3])
            service = Service(exe, work, f"{name}-{r}-{labels.index(label)}", command)
            try:
                times, what = SCENARIOS[name](service)
            finally:
                service.stop()
            every[(label, name)] += times
            ok = [t for t in times if t is not None]
            if ok:
                medians[(label, name)].append(statistics.median(ok))
            print(f"[run {r + 1}, {label}, load {load} on {os.cpu_count()} cores"
                  f"{', service on cores ' + cpus if cpus else ''}] {name}: {summary(times)}; {what}", flush=True)
for (label, name), times in every.items():
    runs_medians = medians[(label, name)]
    print(f"{label}, all {name} runs: {summary(times)}" +
          (f"; median of the runs' medians {statistics.median(runs_medians) * 1000:.0f} ms" if runs_medians else ""))
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
