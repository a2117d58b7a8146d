#!/usr/bin/env bash
# Whether a few addresses can hold analytics off, on the real tollivance-service. Each run starts a
# fresh service on a free 127.0.0.1 port with a data folder in a sandbox, then for DURATION s (30):
#   attack  four addresses (127.0.0.2 to .5), eight connections each, post envelopes as fast as
#           they are answered, each of a new install, 4.4 KB inflating to 3.9 MB; they ignore
#           Retry-After
#   honest  one install posts a new envelope (a small entry) every second from 127.0.0.6
#   logins  a password grant of u1 starts every 0.25 s from 127.0.0.1, on a connection of its own
# Prints per run the honest envelopes stored of those sent, the logins' median and worst time and
# how the attack was answered; then the medians per build. With several build folders the runs
# are interleaved (A, B, A, B, ...), e.g. the parent commit's build beside this one's.
#   bench/service_fairness.sh [BUILD_DIR...]     RUNS=N (default 3), DURATION=S (default 30)
# The attack is bounded in time and count and goes to 127.0.0.x only.
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
. bench/service_bench.sh fairness "${builds[0]}"
exes=()
for b in "${builds[@]}"; do
  [ -x "$b/apps/tollivance-service" ] || { echo "no $b/apps/tollivance-service" >&2; exit 2; }
  exes+=("$b/apps/tollivance-service")
done
echo "uptime before: $(uptime)"

PYTHONDONTWRITEBYTECODE=1 python3 - "$work" "${RUNS:-3}" "${DURATION:-30}" "${exes[@]}" <<'EOF'
import multiprocessing, os, statistics, sys, threading, time, zlib

sys.path.insert(0, "bench")
from service_bench import (Service, envelope_of, exchange, inflating_entry, logins_until, post, response_code,
                           small_entry)

work, runs, seconds, exes = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
ATTACKERS = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
CONNECTIONS = 8
HONEST = "127.0.0.6"
MAX_POSTS = 200000  # per attacking connection, whatever the time


def attack(port, source, index, stop, results):
    """One attacking address: CONNECTIONS threads, each posting at once again whatever the answer."""
    entry = inflating_entry(f"attacker-{index}", 3900000)
    deflated, length = zlib.compress(entry), len(entry)
    statuses, lock = {}, threading.Lock()

    def one(thread):
        for n in range(MAX_POSTS):
            if stop.is_set():
                return
            serial = 1 + n
            signature = f"attack-{index}-{thread}-{n:07d}"
            body = envelope_of(deflated, length, signature, serial, f"guid-{signature}")
            status, answer = exchange(port, post("/app_logs", body, "envelope"), source)
            key = f"{status}" + (f" code {response_code(answer)}" if status == 200 else "")
            with lock:
                statuses[key] = statuses.get(key, 0) + 1

    threads = [threading.Thread(target=one, args=(t,)) for t in range(CONNECTIONS)]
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


def run(exe, name):
    service = Service(exe, work, name)
    try:
        stop = multiprocessing.Event()
        results = multiprocessing.Queue()
        attackers = [multiprocessing.Process(target=attack, args=(service.port, a, i, stop, results))
                     for i, a in enumerate(ATTACKERS)]
        for p in attackers:
            p.start()
        time.sleep(0.5)  # the attack under way before the first honest post
        honest_out = {}
        local_stop = threading.Event()
        h = threading.Thread(target=honest, args=(service.port, local_stop, honest_out))
        timer = threading.Timer(seconds, lambda: (local_stop.set(), stop.set()))
        h.start()
        timer.start()
        times = logins_until(service.port, local_stop.is_set)
        h.join()
        attack_answers = {}
        for _ in attackers:
            for k, v in results.get().items():
                attack_answers[k] = attack_answers.get(k, 0) + v
        for p in attackers:
            p.join()
        return honest_out, times, attack_answers
    finally:
        service.stop()


def login_figures(times):
    ok = sorted(t for t in times if t is not None)
    return (statistics.median(ok) if ok else float("nan")), (ok[-1] if ok else float("nan")), len(times) - len(ok)


labels = [os.path.dirname(os.path.dirname(e)) or "." for e in exes]
figures = {label: [] for label in labels}
for r in range(runs):
    for exe, label in zip(exes, labels):
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        out, times, answers = run(exe, f"{os.path.basename(label)}-{r}")
        median, worst, failed = login_figures(times)
        share = out["stored"] / max(out["sent"], 1)
        figures[label].append((share, median, worst))
        print(f"[run {r + 1}, {label}, load {load} on {os.cpu_count()} cores] honest stored {out['stored']}/{out['sent']} "
              f"({', '.join(f'{k} x {v}' for k, v in sorted(out['answers'].items()))}); {len(times)} logins: median "
              f"{median * 1000:.0f} ms, worst {worst * 1000:.0f} ms" + (f", {failed} without a token" if failed else "") +
              f"; attack answered {', '.join(f'{k} x {v}' for k, v in sorted(answers.items()))}", flush=True)
for label in labels:
    shares, medians, worsts = zip(*figures[label])
    print(f"{label}: median of {runs} runs: honest stored {statistics.median(shares) * 100:.0f}%, login median "
          f"{statistics.median(medians) * 1000:.0f} ms, login worst {statistics.median(worsts) * 1000:.0f} ms "
          f"(worst of all runs {max(worsts) * 1000:.0f} ms)")
EOF
echo "uptime after: $(uptime)"
