#!/usr/bin/env bash
# The app as a user meets it, in these figures:
#   - the CPU an idle app takes at the login screen, in a window on a virtual display (percent of
#     one core over IDLE_SECONDS, default 10, after the launch animation has ended);
#   - the window's size on a 1366x768 display (without --scale);
#   - the time scripts/run takes to the app's first frame when nothing has changed (RUNS runs,
#     default 3; the median);
#   - close to exit: from the window manager's close (WM_DELETE_WINDOW) and from SIGTERM until the
#     process has ended, life cycle included (RUNS runs each; the median);
#   - click to drawn: from a click on a pay slip's tab (through XTEST) until the window's pixels
#     changed (CLICKS clicks, default 8; the median and the largest);
#   - resident memory (VmRSS) at a fresh login screen and at home after logging in, in the small
#     window of --scale 0.5 (bench/window_memory.sh: the window at 1920x1080 over whole sessions).
# Needs a built tree (scripts/run or cmake --build build), Xvfb, python3 and libxtst6 (the X client
# is bench/x_driver.py). Prints the machine's load.
#   bench/app_figures.sh
set -euo pipefail
cd "$(dirname "$0")/.."
idle_seconds="${IDLE_SECONDS:-10}"
runs="${RUNS:-3}"
clicks="${CLICKS:-8}"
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
build/apps/tollivance-service --data "$work/service-data" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q "^http://" "$work/service.log" 2>/dev/null && break; sleep 0.1; done
base="$(head -1 "$work/service.log")"
export XDG_DATA_HOME="$work/data" TOLLIVANCE_HOME="$work/home" TOLLIVANCE_URL_CONFIG="$base" TOLLIVANCE_URL_DEV="${base}api/" \
       TOLLIVANCE_URL_DEV_AUTH="${base}oauth/auth" TOLLIVANCE_URL_DEV_REVOKE_TOKEN="${base}oauth/token/revoke" \
       TOLLIVANCE_URL_DOWNLOAD_DB="${base}content/" TOLLIVANCE_URL_ANALYTICS="$base"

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

median() { sort -n | awk '{a[NR]=$1} END { if (NR) printf "%s", a[int((NR+1)/2)]; else printf "?" }'; }
rss_mb() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

# The app driven through --automation in its window: commands go through a fifo, answers are
# counted in its log.
driven=0
start_driven() {
  rm -f "$work/in" && mkfifo "$work/in"
  rm -rf "$work/home-driven" && mkdir -p "$work/home-driven"
  TOLLIVANCE_HOME="$work/home-driven" build/apps/tollivance --automation --window --scale 0.5 <"$work/in" \
    >"$work/driven.log" 2>/dev/null &
  driven=$!
  pids+=($driven)
  exec 4>"$work/in"
  for _ in $(seq 1 300); do grep -q "in a window" "$work/driven.log" 2>/dev/null && break; sleep 0.1; done
}
# Sends a command and waits (at most 60 s) for its answer; prints the lines it printed.
send() {
  local before after
  before="$(grep -c '^> ' "$work/driven.log" || true)"
  echo "$1" >&4
  for _ in $(seq 1 600); do
    after="$(grep -c '^> ' "$work/driven.log" || true)"
    [ "$after" -gt "$before" ] && break
    sleep 0.1
  done
  awk -v n="$before" '/^> / { seen++; next } seen == n { print }' "$work/driven.log"
}
stop_driven() {
  exec 4>&-
  kill -TERM "$driven" 2>/dev/null || true
  wait "$driven" 2>/dev/null || true
}
log_in() {
  send "wait-text 知道了 20" >/dev/null
  send "tap 知道了" >/dev/null
  send "wait 2.5" >/dev/null
  send "tap 厂牌号" >/dev/null
  send "wait 0.5" >/dev/null
  send "type u1\\n" >/dev/null
  send "wait 0.5" >/dev/null
  send "type tollivance-u1" >/dev/null
  send "tap 登录" >/dev/null
  send "wait-text 工资自助查询 30" >/dev/null
}

# Memory: a fresh login screen (settled), then home after logging in.
start_driven
send "wait 4" >/dev/null
login_rss="$(rss_mb "$driven")"
log_in
send "wait 3" >/dev/null
home_rss="$(rss_mb "$driven")"
echo "resident memory (--scale 0.5 on 1366x768; bench/window_memory.sh measures the window at 1920x1080): ${login_rss} MB at the login screen, ${home_rss} MB at home after logging in"

# Click to drawn on the pay slip's tabs (window pixels = points at scale 2 and zoom 0.5).
send "tap 工资自助查询" >/dev/null
send "wait-text 实发工资 30" >/dev/null
send "wait 2" >/dev/null
tab_points=()
for tab in 工时 工资 福利 扣款; do tab_points+=("$(send "where $tab" | sed -n 's/^at: //p')"); done
drawn=()
for i in $(seq 0 $((clicks - 1))); do
  # 工资, 福利, 扣款, 工时, ...: never the tab already chosen.
  read -r px py <<<"${tab_points[$(((i + 1) % 4))]}"
  send "wait 0.5" >/dev/null
  drawn+=("$(python3 bench/x_driver.py click "${px%.*}" "${py%.*}")")
done
echo "click to drawn on a pay-slip tab: median $(printf '%s\n' "${drawn[@]}" | median) s, largest $(printf '%s\n' "${drawn[@]}" | sort -n | tail -1) s over ${clicks} clicks (-1: nothing drawn in 10 s)"
stop_driven

# Close to exit: the window manager's close and SIGTERM, each on a fresh launch at the login screen.
closes=()
terms=()
own=()
for _ in $(seq 1 "$runs"); do
  build/apps/tollivance >"$work/close.log" 2>/dev/null &
  app=$!
  pids+=($app)
  for _ in $(seq 1 300); do grep -q "in a window" "$work/close.log" 2>/dev/null && break; sleep 0.1; done
  sleep 3
  closes+=("$(python3 bench/x_driver.py close "$app")")
  wait "$app" 2>/dev/null || true
  grep -q "UIApplicationWillTerminateNotification" "$work/close.log" || echo "  (the close ran no life cycle)"
  own+=("$(sed -n 's/^tollivance: stopped \([0-9]*\) ms after quitting began/\1/p' "$work/close.log")")

  build/apps/tollivance >"$work/close.log" 2>/dev/null &
  app=$!
  pids+=($app)
  for _ in $(seq 1 300); do grep -q "in a window" "$work/close.log" 2>/dev/null && break; sleep 0.1; done
  sleep 3
  start="$(date +%s.%N)"
  kill -TERM "$app"
  wait "$app" 2>/dev/null || true
  terms+=("$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }')")
done
echo "close to exit: window manager's close median $(printf '%s\n' "${closes[@]}" | median) s (the app's own count from the end of its loop: median $(printf '%s\n' "${own[@]}" | median) ms), SIGTERM median $(printf '%s\n' "${terms[@]}" | median) s over ${runs} runs each"

# scripts/run with nothing to build: to the first frame, headless, on a free port (SKIP_RUN=1 leaves
# it out, e.g. while another build runs in build/).
if [ "${SKIP_RUN:-0}" = 1 ]; then
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  exit 0
fi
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
