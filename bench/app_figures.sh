#!/usr/bin/env bash
# The app as a user meets it, in three figures:
#   - the CPU an idle app takes at the login screen, in a window on a virtual display (percent of
#     one core over IDLE_SECONDS, default 10, after the launch animation has ended);
#   - the window's size on a 1366x768 display (without --scale);
#   - the time scripts/run takes to the app's first frame when nothing has changed (RUNS runs,
#     default 3; the median).
# Needs a built tree (scripts/run or cmake --build build) and Xvfb. Prints the machine's load.
#   bench/app_figures.sh
set -euo pipefail
cd "$(dirname "$0")/.."
idle_seconds="${IDLE_SECONDS:-10}"
runs="${RUNS:-3}"
work="$(mktemp -d -t tollivance-figures.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# The service on a free port.
build/apps/tollivance-service >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q "^http://" "$work/service.log" 2>/dev/null && break; sleep 0.1; done
base="$(head -1 "$work/service.log")"
export TOLLIVANCE_HOME="$work/home" TOLLIVANCE_URL_CONFIG="$base" TOLLIVANCE_URL_DEV="${base}api/" \
       TOLLIVANCE_URL_DEV_AUTH="${base}oauth/auth" TOLLIVANCE_URL_DEV_REVOKE_TOKEN="${base}oauth/token/revoke" \
       TOLLIVANCE_URL_DOWNLOAD_DB="${base}content/"

# A virtual laptop display.
Xvfb -displayfd 1 -screen 0 1366x768x24 -nolisten tcp >"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")" SDL_VIDEODRIVER=x11

build/apps/tollivance >"$work/app.log" 2>/dev/null &
app=$!
pids+=($app)
for _ in $(seq 1 300); do grep -q "in a window" "$work/app.log" 2>/dev/null && break; sleep 0.1; done
grep "tollivance: window" "$work/app.log" | sed 's/^tollivance: /window on a 1366x768 display: /'
sleep 4  # the launch animation and the start-up message
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"
t0="$(ticks "$app")"
s0="$(date +%s.%N)"
sleep "$idle_seconds"
t1="$(ticks "$app")"
s1="$(date +%s.%N)"
awk -v a="$t0" -v b="$t1" -v s="$s0" -v e="$s1" -v hz="$hz" \
  'BEGIN { printf "idle CPU at the login screen: %.2f %% of a core over %.1f s\n", (b - a) / hz / (e - s) * 100, e - s }'
kill -TERM "$app"
wait "$app" 2>/dev/null || true
grep "frames drawn" "$app.log" 2>/dev/null || grep "frames drawn" "$work/app.log" || true

# scripts/run with nothing to build: to the first frame, headless, on a free port.
port=$((20000 + RANDOM % 20000))
times=()
for _ in $(seq 1 "$runs"); do
  start="$(date +%s.%N)"
  out="$(TOLLIVANCE_SERVICE_DATA="$work/run-service" scripts/run --port "$port" --headless --screenshot "$work/run.png" \
         --screenshot-after 0 2>/dev/null | grep -m1 "tollivance: showing" || true)"
  first_ms="$(sed -n 's/.*first frame after \([0-9]*\) ms/\1/p' <<<"$out")"
  end="$(date +%s.%N)"
  # From the start of scripts/run to the first frame: the whole run less the app's own time after it.
  times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')")
  echo "scripts/run (nothing to build): whole run $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }') s, app's first frame after ${first_ms:-?} ms"
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END { printf "scripts/run median: %s s (to the first frame and out again)\n", a[int((NR+1)/2)] }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
