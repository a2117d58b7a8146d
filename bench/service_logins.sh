#!/usr/bin/env bash
# How long a login takes on the real tollivance-service, alone and beside a burst of analytics
# envelopes. Each scenario starts a fresh service on a free 127.0.0.1 port with a data folder in a
# sandbox; a password grant of u1 (on a connection of its own) starts every 0.25 s, from a process
# of its own so that the burst's client threads do not slow its clock:
#   quiet  logins alone, for 10 s
#   burst  logins while 200 envelopes whose entries inflate to 3.9 MB each are sent at once from
#          four loopback addresses without credentials, as the app sends them; one answered 503 or
#          429 is kept and sent again after its Retry-After, or with RETRY_SPREAD=S at a random
#          time 1 to S s later whatever the answer said (as an app does at its next chance, which
#          never comes in step with the others'), until all are answered 200 or 120 s have passed
#          (RETRY_LIMIT=S); the logins run until the last answer (10 s at least)
# Prints each login's worst and median time per scenario and over all runs, and how the envelopes
# were answered. Needs a built tree (cmake --build build --target tollivance-service).
#   bench/service_logins.sh [BUILD_DIR] [SCENARIO...]     RUNS=N (default 3) repeats the scenarios
#   interleaved (quiet, burst, quiet, ...); SERVICE_CPUS=0,1 runs the service on those cores only
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shift || true
scenarios="${*:-quiet burst}"
. bench/service_bench.sh logins "$build"

PYTHONDONTWRITEBYTECODE=1 RETRY_SPREAD="${RETRY_SPREAD:-0}" RETRY_LIMIT="${RETRY_LIMIT:-120}" \
  python3 - "$exe" "$work" "${RUNS:-3}" "${SERVICE_CPUS:-}" $scenarios <<'EOF'
import multiprocessing, os, random, statistics, sys, threading, time

sys.path.insert(0, "bench")
from service_bench import Service, entry, envelope, exchange, logins_until, post, response_code

exe, work, runs, cpus, scenarios = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:]
for name in scenarios:
    if name not in ("quiet", "burst"):
        raise SystemExit(f"unknown scenario {name} (quiet, burst)")
SOURCES = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"]
RETRY_SPREAD, RETRY_LIMIT = float(os.environ["RETRY_SPREAD"]), float(os.environ["RETRY_LIMIT"])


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
every = {name: [] for name in scenarios}
for r in range(runs):
    for name in scenarios:
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        service = Service(exe, work, f"{name}-{r}", command)
        try:
            times, what = (scenario_quiet if name == "quiet" else scenario_burst)(service)
        finally:
            service.stop()
        every[name] += times
        print(f"[run {r + 1}, load {load} on {os.cpu_count()} cores{', service on cores ' + cpus if cpus else ''}] "
              f"{name}: {summary(times)}; {what}")
for name in scenarios:
    print(f"all {name} runs: {summary(every[name])}")
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
