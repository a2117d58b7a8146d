#!/usr/bin/env bash
# Instructions the real tollivance-service spends per list read in its request handler
# (service::Service::handle and all it calls, callgrind), as one logged-in user (u1, MAC-signed):
#   equal     /api/notes?id=I                    the yardstick
#   one       /api/notes?id[in]=I                a one-member list
#   three     /api/notes?id[in]=I,I+1,I+2
#   fifty     /api/notes?id[in]=I,...,I+49
#   or-lists  /api/notes?id[in]=I|id[in]=I+1|... ten one-member lists joined with OR
#   or-pairs  /api/notes?id[in]=I,I+1|...        ten two-member lists joined with OR
# Each read names other values (I counts up), so none is answered from the answers the service
# keeps. COUNT (default 40) reads of each kind, the counts zeroed after the login and between kinds.
# With several build folders each is counted in turn, e.g. the parent commit's build beside this
# one's. Needs valgrind (callgrind_control).
#   bench/service_list_instructions.sh [BUILD_DIR...]     COUNT=N
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
. bench/service_bench.sh list-instructions "${builds[@]}"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

PYTHONDONTWRITEBYTECODE=1 python3 - "$work" "${COUNT:-40}" "${exes[@]}" <<'EOF'
import base64, glob, hashlib, hmac, json, os, subprocess, sys, time

sys.path.insert(0, "bench")
from service_bench import exchange, login_request, signed_get

work, count, exes = sys.argv[1], int(sys.argv[2]), sys.argv[3:]


def members(i, n):
    return ",".join(str(i + k) for k in range(n))


kinds = {
    "equal": lambda i: f"id={i}",
    "one": lambda i: f"id[in]={i}",
    "three": lambda i: f"id[in]={members(i, 3)}",
    "fifty": lambda i: f"id[in]={members(i, 50)}",
    "or-lists": lambda i: "|".join(f"id[in]={i + k}" for k in range(10)),
    "or-pairs": lambda i: "|".join(f"id[in]={members(i + 2 * k, 2)}" for k in range(10)),
}


def totals(out_prefix, before):
    """Instructions in the dumps written since `before`."""
    total = 0
    for name in sorted(set(glob.glob(out_prefix + "*")) - before):
        with open(name) as f:
            for line in f:
                if line.startswith("totals:") or line.startswith("summary:"):
                    total += int(line.split()[1])
                    break
    return total


results = {}
for n, exe in enumerate(exes):
    label = os.path.dirname(os.path.dirname(exe)) or "."
    data = os.path.join(work, f"run-{n}")
    os.makedirs(data, exist_ok=True)
    out = os.path.join(data, "cg.out")
    log = open(os.path.join(data, "service.log"), "w+")
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--toggle-collect=service::Service::handle(*",
                             f"--callgrind-out-file={out}", exe, "--data", os.path.join(data, "db")],
                            stdout=log, stderr=subprocess.DEVNULL)
    port = None
    for _ in range(1200):
        log.seek(0)
        first = log.readline()
        if first.startswith("http://"):
            port = int(first.strip().rstrip("/").rsplit(":", 1)[1])
            break
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    if port is None:
        raise SystemExit("the service did not start under valgrind")
    try:
        status, body = exchange(port, login_request(port))
        if status != 200:
            raise SystemExit(f"login refused: {status} {body[:200]!r}")
        grant = json.loads(body)
        subprocess.run(["callgrind_control", "-z", str(proc.pid)], check=True, stdout=subprocess.DEVNULL)
        i = 1000
        for kind, query in kinds.items():
            before = set(glob.glob(out + "*"))
            for _ in range(count):
                i += 100
                status, body = exchange(port, signed_get(grant, "/api/notes?" + query(i)))
                if status != 200 or body.strip() != b"[]":
                    raise SystemExit(f"{kind}: {status} {body[:200]!r}")
            subprocess.run(["callgrind_control", "-d", str(proc.pid)], check=True, stdout=subprocess.DEVNULL)
            results.setdefault(kind, {})[label] = totals(out, before) / count
            subprocess.run(["callgrind_control", "-z", str(proc.pid)], check=True, stdout=subprocess.DEVNULL)
    finally:
        proc.terminate()
        proc.wait(120)
        log.close()

labels = list(next(iter(results.values())).keys())
print(f"instructions per read in the request handler ({count} reads each):")
print("  " + f"{'':10s}" + "".join(f"{label:>22s}" for label in labels) +
      ("   change" if len(labels) == 2 else ""))
for kind, row in results.items():
    figures = [row[label] for label in labels]
    change = f"   {(figures[1] / figures[0] - 1) * 100:+.1f} %" if len(figures) == 2 and figures[0] else ""
    print(f"  {kind:10s}" + "".join(f"{f:22,.0f}" for f in figures) + change)
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
