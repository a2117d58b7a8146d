#!/usr/bin/env bash
# What hostile collector files cost the real tollivance-service, per build. Each run lays a data
# folder in a sandbox and starts a fresh service on it on a free 127.0.0.1 port:
#   listing  the current records file is LISTING_MB (default 16) MB of 01 00 00, and
#            analytics-collected.damaged is a folder, so the damage stays in the file: once the open
#            has said so in the log, one administrator listing is timed (the service's CPU seconds
#            and wall seconds), then a second listing is started and the service sent SIGTERM 1 s
#            later: the seconds from the signal to its exit
#   journal  analytics-collected.envelopes made by hand: one at the cap (100,000 installs x 8
#            marks, 45 MB), and 100 MB and 200 MB of one mark each of as many installs (their records
#            dropped by rotations, so each mark counts): the service's peak resident memory (VmHWM)
#            once the store has opened (an envelope answered "ok"), and its CPU seconds then, beside
#            a service on an empty folder
# With several build folders the runs are interleaved (A, B, A, B, ...), e.g. the parent commit's
# build beside this one's; medians over the runs per build.
#   bench/service_hostile_files.sh [BUILD_DIR...]   RUNS=N (default 2), SCENARIOS="listing journal"
# Requests go to 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
. bench/service_bench.sh hostile-files "${builds[@]}"
echo "uptime before: $(uptime)"
export TOLLIVANCE_COLLECTOR_ADMIN_SECRET="bench-collector-admin-secret-0123456789"

PYTHONDONTWRITEBYTECODE=1 python3 - "$work" "${RUNS:-2}" "${SCENARIOS:-listing journal}" "${LISTING_MB:-16}" \
  "${exes[@]}" <<'EOF'
import base64, os, shutil, signal, socket, statistics, struct, sys, time, zlib

sys.path.insert(0, "bench")
from service_bench import Service, envelope_of, exchange, post, response_code, small_entry

work, runs, scenarios, listing_mb, exes = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(), int(sys.argv[4]), sys.argv[5:]
CURRENT, JOURNAL, DAMAGED, DROPPED = ("analytics-collected.bin", "analytics-collected.envelopes",
                                      "analytics-collected.damaged", "analytics-collected.dropped")
SECRET = os.environ["TOLLIVANCE_COLLECTOR_ADMIN_SECRET"]
HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def wait_for_log(service, text, limit=600):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        with open(service.log.name) as f:
            if text in f.read():
                return True
        time.sleep(0.05)
    return False


def listing_request():
    auth = base64.b64encode(f"admin:{SECRET}".encode()).decode()
    return (f"GET /app_logs/collected HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
            "Connection: close\r\n\r\n").encode()


def read_listing(port):
    """The whole answer, read until the service closes (the listing is chunked)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=900)
    try:
        s.sendall(listing_request())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        return answer
    finally:
        s.close()


def lay_listing(folder):
    os.makedirs(os.path.join(folder, DAMAGED))
    with open(os.path.join(folder, CURRENT), "wb") as f:
        f.write(b"\x01\x00\x00" * (listing_mb * 1024 * 1024 // 3))


def journal_entry(install, sequence, serial):
    checked = install + struct.pack("<QI", sequence, serial) + struct.pack("<Q", sequence)
    return checked + struct.pack("<I", zlib.crc32(checked))


def lay_journal(folder, installs, each):
    os.makedirs(folder)
    with open(os.path.join(folder, JOURNAL), "wb") as f:
        chunk = []
        for i in range(installs):
            install = struct.pack("<Q", i) * 4
            for serial in range(1, each + 1):
                chunk.append(journal_entry(install, i * each + serial, serial))
            if len(chunk) >= 65536:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))
    # Every record before the marks' was dropped by a rotation: each mark stays.
    dropped = b"\xc3Tvd" + struct.pack("<Q", installs * each + 1)
    with open(os.path.join(folder, DROPPED), "wb") as f:
        f.write(dropped + struct.pack("<I", zlib.crc32(dropped)))


templates = {}
if "listing" in scenarios:
    templates["listing"] = os.path.join(work, "template-listing")
    os.makedirs(templates["listing"])
    lay_listing(templates["listing"])
if "journal" in scenarios:
    for name, installs, each in (("empty", 0, 0), ("at the cap", 100000, 8),
                                 ("100 MB", 100 * 1000 * 1000 // 56, 1), ("200 MB", 200 * 1000 * 1000 // 56, 1)):
        folder = os.path.join(work, f"template-journal-{name.replace(' ', '-')}")
        if installs:
            lay_journal(folder, installs, each)
        else:
            os.makedirs(folder)
        templates[f"journal {name}"] = folder
for name, folder in templates.items():
    size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)
               if os.path.isfile(os.path.join(folder, f)))
    print(f"({name}: {size / 1e6:.1f} MB of collector files)", flush=True)


def run_listing(exe, name):
    shutil.copytree(templates["listing"], os.path.join(work, name, "db"))
    service = Service(exe, work, name)
    try:
        if not wait_for_log(service, "left in place and skipped"):
            raise SystemExit("the store did not open:\n" + open(service.log.name).read())
        pid = service.proc.pid
        cpu, started = cpu_seconds(pid), time.monotonic()
        answer = read_listing(service.port)
        listing = (cpu_seconds(pid) - cpu, time.monotonic() - started, answer[9:12].decode(), b"\n]}\n" in answer)
        # A second listing, and the stop a second into it.
        s = socket.create_connection(("127.0.0.1", service.port), timeout=600)
        s.sendall(listing_request())
        time.sleep(1)
        signalled = time.monotonic()
        service.proc.send_signal(signal.SIGTERM)
        service.proc.wait(900)
        stop = time.monotonic() - signalled
        s.close()
        return listing, stop
    finally:
        if service.proc.poll() is None:
            service.kill()
        else:
            service.log.close()


def run_journal(exe, scenario, name):
    shutil.copytree(templates[scenario], os.path.join(work, name, "db"))
    started = time.monotonic()
    service = Service(exe, work, name)
    try:
        entry = small_entry("journal-device", 3)
        body = post("/app_logs", envelope_of(zlib.compress(entry), len(entry), f"journal-{name}", 1, f"guid-{name}"),
                    "envelope")
        until = time.monotonic() + 900
        while time.monotonic() < until:
            status, answer = exchange(service.port, body)
            if status == 200:
                break
            time.sleep(0.1)
        opened = time.monotonic() - started
        cpu = cpu_seconds(service.proc.pid)
        return peak_kb(service.proc.pid), opened, cpu, status, response_code(answer) if status == 200 else None
    finally:
        service.kill()


labels = [os.path.dirname(os.path.dirname(e)) or "." for e in exes]
figures = {}
for r in range(runs):
    for b, (exe, label) in enumerate(zip(exes, labels)):
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        where = f"[run {r + 1}, {label}, load {load} on {os.cpu_count()} cores]"
        if "listing" in scenarios:
            (cpu, wall, status, whole), stop = run_listing(exe, f"listing-{b}-{r}")
            figures.setdefault((label, "listing cpu"), []).append(cpu)
            figures.setdefault((label, "SIGTERM to exit"), []).append(stop)
            print(f"{where} listing of {listing_mb} MB of 01 00 00 left in place: {cpu:.2f} s CPU, {wall:.2f} s, "
                  f"status {status}{'' if whole else ', cut short'}; SIGTERM 1 s into a second listing: exit after {stop:.2f} s", flush=True)
        for scenario in [s for s in templates if s.startswith("journal")]:
            kb, opened, cpu, status, code = run_journal(exe, scenario, f"{scenario.replace(' ', '-')}-{b}-{r}")
            figures.setdefault((label, scenario), []).append(kb / 1024)
            print(f"{where} {scenario}: peak {kb / 1024:.0f} MB resident, store open (envelope answered "
                  f"{status} code {code}) after {opened:.1f} s, {cpu:.1f} s CPU", flush=True)
for (label, what), values in figures.items():
    unit = "MB peak resident" if what.startswith("journal") else "s"
    print(f"{label}, {what}: median {statistics.median(values):.2f} {unit} over {len(values)} runs "
          f"({', '.join(f'{v:.2f}' for v in values)})")
EOF
echo "uptime after: $(uptime)"
