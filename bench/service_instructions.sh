#!/usr/bin/env bash
# Instructions the server spends per request (callgrind), the service against plain cpp-httplib
# answering the same bytes to the same clients: signed list queries by default.
# The load benchmark has callgrind count only while its clients run; of the counts per thread,
# the clients' (threads that ran httplib's client) are left out, the rest (event loops, workers,
# the library's pool and listener) are summed and divided by the requests answered.
# Needs valgrind; configures BUILD_DIR (default build/) with the benchmarks on and builds
# service_load_bench itself.
#   bench/service_instructions.sh [BUILD_DIR]
#   PAIRS="BM_ServiceSignedList:BM_RawHttplibList ..." SERVICE_LOAD_SECONDS=6 (default)
#   e.g. PAIRS="BM_ServiceSignedGet/on_file:1:BM_RawHttplibGet/threads:0" for signed reads of one record
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
pairs="${PAIRS:-BM_ServiceSignedList:BM_RawHttplibList}"
work="$(mktemp -d -t tollivance-instructions.XXXXXX)"
trap 'rm -rf "$work"' EXIT
export SERVICE_LOAD_SECONDS="${SERVICE_LOAD_SECONDS:-6}"
cmake -S . -B "$build" -G Ninja -DTOLLIVANCE_BENCH=ON >/dev/null
cmake --build "$build" --target service_load_bench >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# Prints "<label>\t<instructions per request>\t<requests>" for one benchmark.
count() {
  local name="$1" dir="$work/$1"
  mkdir -p "$dir"
  valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes --callgrind-out-file="$dir/cg.out" \
    "$build/bench/service_load_bench" --benchmark_filter="^$name/" --benchmark_repetitions=1 \
    >"$dir/log" 2>&1 || { echo "$name failed:" >&2; tail -20 "$dir/log" >&2; return 1; }
  local line label requests
  line="$(grep -m1 '^callgrind requests: ' "$dir/log")" || { echo "$name: no requests" >&2; return 1; }
  label="${line#callgrind requests: }"
  requests="${label##*: }"
  label="${label%: *}"
  local total=0 f
  for f in "$dir"/cg.out-*; do
    grep -q 'httplib::ClientImpl' "$f" && continue
    local n
    n="$(awk '/^totals:/ {print $2; exit}' "$f")"
    total=$((total + ${n:-0}))
  done
  printf '%s\t%s\t%s\n' "$label" "$((requests > 0 ? total / requests : 0))" "$requests"
}

for pair in $pairs; do
  # Split where the second name begins: names may hold ":" themselves ("on_file:1").
  ours="$(count "${pair%%:BM_*}")"
  ref="$(count "BM_${pair##*:BM_}")"
  o="$(cut -f2 <<<"$ours")"
  r="$(cut -f2 <<<"$ref")"
  printf '  %-28s %9s instructions/request (%s requests)\n' "$(cut -f1 <<<"$ours")" "$o" "$(cut -f3 <<<"$ours")"
  printf '  %-28s %9s instructions/request (%s requests)\n' "$(cut -f1 <<<"$ref")" "$r" "$(cut -f3 <<<"$ref")"
  awk -v o="$o" -v r="$r" 'BEGIN { if (r > 0) printf "  ours / reference: %.2fx\n", o / r }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
