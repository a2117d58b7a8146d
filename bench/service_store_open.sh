#!/usr/bin/env bash
# Whether the analytics collector's store, slow to open, holds logins or envelopes, on the real
# tollivance-service. Each run lays a data folder in a sandbox, starts a fresh service on it on a
# free 127.0.0.1 port and, as soon as the port answers, sends 300 small envelopes at once (each of
# an install of its own, one try each) from six addresses (127.0.0.2 to .7) while a password grant
# of u1 starts every 0.25 s from 127.0.0.1 (until every envelope is answered, 10 s at least):
#   hostile  the collector's records file is 3 MB of headers of the earlier record format (length,
#            CRC-32, payload), one at every 16th byte claiming the rest of the file, after a first
#            one claiming more than the file: the reading looks for a record at every byte
#   full     a full store: the marks of 100,000 installs x 8 envelopes in the journal and two files
#            of 20,000 records each
# Prints per run when the port answered, the logins' median and worst time, how the envelopes were
# answered and when the last one was; then the figures per build and scenario over all runs. With
# several build folders the runs are interleaved (A, B, A, B, ...), e.g. the parent commit's build
# beside this one's. The service is killed after each run (a store still opening holds its stop).
#   bench/service_store_open.sh [BUILD_DIR...]   RUNS=N (default 3), SCENARIOS="hostile full"
# An envelope or login not answered within 60 s counts as unanswered.
# The envelopes and logins are bounded in count and time and go to 127.0.0.x only.
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
. bench/service_bench.sh store-open "${builds[@]}"
echo "uptime before: $(uptime)"

PYTHONDONTWRITEBYTECODE=1 python3 - "$work" "${RUNS:-3}" "${SCENARIOS:-hostile full}" "${exes[@]}" <<'EOF'
import hashlib, multiprocessing, os, shutil, statistics, struct, sys, time, zlib

sys.path.insert(0, "bench")
from service_bench import Service, at_once, envelope_of, exchange, logins_until, post, response_code, small_entry

work, runs, scenarios, exes = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(), sys.argv[4:]
for name in scenarios:
    if name not in ("hostile", "full"):
        raise SystemExit(f"unknown scenario {name} (hostile, full)")
SOURCES = [f"127.0.0.{i}" for i in range(2, 8)]
ENVELOPES = 300
CURRENT, OLDER, JOURNAL = "analytics-collected.bin", "analytics-collected.older.bin", "analytics-collected.envelopes"


def hostile(folder, size=3 * 1024 * 1024):
    """Earlier-format headers (length, CRC-32 of the payload; the payload a serial number and a key
    byte) claiming the rest of the file at every 16th byte, the first claiming more than all."""
    out = bytearray(size)
    for at in range(0, size - 16, 16):
        struct.pack_into("<II", out, at, size - at - 8, zlib.crc32(os.urandom(4)))
        struct.pack_into("<IB3s", out, at + 8, at // 16, 0x10, b"key")
    struct.pack_into("<I", out, 0, 0xFFFFFFFF)
    with open(os.path.join(folder, CURRENT), "wb") as f:
        f.write(out)


def full(folder, installs=100000, each=8, per_file=20000):
    """The journal's marks of `installs` x `each` envelopes (sequence numbers in order), the last
    2 x per_file of them with their records in the two files, as the store writes them."""
    entry = small_entry("full-store-device", 5)
    marks = []
    with open(os.path.join(folder, JOURNAL), "wb") as journal:
        chunk = []
        for i in range(installs):
            install = hashlib.sha256(f"install-{i}".encode()).digest()
            for serial in range(1, each + 1):
                sequence = i * each + serial
                digest = hashlib.sha256(f"{i}-{serial}".encode()).digest()[:8]
                checked = install + struct.pack("<QI", sequence, serial) + digest
                chunk.append(checked + struct.pack("<I", zlib.crc32(checked)))
                if sequence > installs * each - 2 * per_file:
                    marks.append((install, sequence, serial, digest))
            if len(chunk) > 65536:
                journal.write(b"".join(chunk))
                chunk = []
        journal.write(b"".join(chunk))

    def records(part):
        out = []
        for install, sequence, serial, digest in part:
            payload = (struct.pack("<I", serial) + install + digest +
                       struct.pack("<QQQ", sequence, 1700000000 + sequence, 1700000000 + sequence) + entry)
            head = b"\xc3Tv\xe5" + struct.pack("<II", len(payload), zlib.crc32(payload))
            out.append(head + struct.pack("<I", zlib.crc32(head)) + payload)
        return b"".join(out)

    with open(os.path.join(folder, OLDER), "wb") as f:
        f.write(records(marks[:per_file]))
    with open(os.path.join(folder, CURRENT), "wb") as f:
        f.write(records(marks[per_file:]))


def send_all(port, run, results):
    """In a process of its own: every envelope at once, one try each; their answers and seconds."""
    entry = small_entry("store-open-device", 20)
    deflated = zlib.compress(entry)
    bodies = [post("/app_logs", envelope_of(deflated, len(entry), f"open-{run}-{i:04d}", 1, f"open-guid-{run}-{i}"),
                   "envelope") for i in range(ENVELOPES)]
    started = time.monotonic()

    def one(i):
        return lambda: (*exchange(port, bodies[i], SOURCES[i % len(SOURCES)]), time.monotonic() - started)

    results.put(at_once([one(i) for i in range(ENVELOPES)]))


templates = {}
for name in scenarios:
    folder = os.path.join(work, f"template-{name}")
    os.makedirs(folder)
    made = time.monotonic()
    (hostile if name == "hostile" else full)(folder)
    templates[name] = folder
    size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
    print(f"({name}: {size / 1e6:.1f} MB of collector files, laid in {time.monotonic() - made:.1f} s)", flush=True)


def run(exe, scenario, name):
    shutil.copytree(templates[scenario], os.path.join(work, name, "db"))
    started = time.monotonic()
    service = Service(exe, work, name)
    answering = time.monotonic() - started
    try:
        results = multiprocessing.Queue()
        sender = multiprocessing.Process(target=send_all, args=(service.port, name, results))
        sender.start()
        times = logins_until(service.port, lambda: not sender.is_alive(), 10)
        answers = results.get()
        sender.join()
        return answering, times, answers
    finally:
        service.kill()


labels = [os.path.dirname(os.path.dirname(e)) or "." for e in exes]
figures = {(label, s): [] for label in labels for s in scenarios}
for r in range(runs):
    for scenario in scenarios:
        for b, (exe, label) in enumerate(zip(exes, labels)):
            with open("/proc/loadavg") as f:
                load = " ".join(f.read().split()[:3])
            answering, times, answers = run(exe, scenario, f"{scenario}-{b}-{r}")
            ok = sorted(t for t in times if t is not None)
            statuses = {}
            for status, body, _ in answers:
                key = f"{status or 'none'}" + (f" code {response_code(body)}" if status == 200 else "")
                statuses[key] = statuses.get(key, 0) + 1
            last = max(t for _, _, t in answers)
            unanswered = sum(1 for status, _, _ in answers if not status)
            worst = ok[-1] if ok else float("nan")
            figures[(label, scenario)].append((worst, last, len(times) - len(ok), unanswered))
            print(f"[run {r + 1}, {scenario}, {label}, load {load} on {os.cpu_count()} cores] port answered after "
                  f"{answering:.2f} s; {len(times)} logins: median "
                  f"{(statistics.median(ok) if ok else float('nan')) * 1000:.0f} ms, worst {worst * 1000:.0f} ms"
                  + (f", {len(times) - len(ok)} without a token" if len(ok) < len(times) else "") +
                  f"; {ENVELOPES} envelopes answered {', '.join(f'{k} x {v}' for k, v in sorted(statuses.items()))}, "
                  f"the last after {last:.2f} s", flush=True)
for (label, scenario), rows in figures.items():
    worsts, lasts, failed, unanswered = zip(*rows)
    print(f"{label}, {scenario}: over {len(rows)} runs: worst login {max(worsts) * 1000:.0f} ms (median of the runs' "
          f"worst {statistics.median(worsts) * 1000:.0f} ms), {sum(failed)} logins without a token; every envelope "
          f"answered within {max(lasts):.2f} s (median {statistics.median(lasts):.2f} s), {sum(unanswered)} not "
          f"answered within 60 s")
EOF
echo "uptime after: $(uptime)"
