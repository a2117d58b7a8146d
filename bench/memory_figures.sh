#!/usr/bin/env bash
# The headless app's resident memory along a user's way, read from /proc/<pid> of the real
# executable driven through --automation (apps/Automation.h) against the local service:
#   login (first frame), login (+2 s), home (after logging in), article list (a channel's
#   articles open), after TURNS article turns (default 50) and after twice that many.
# Each reading: VmRSS, its anonymous part, and how much of that is transparent huge pages.
# The turns tap the bottom edge of a channel's article list (forward) to its last article, then
# go back home and into the next channel of the first home page: pages never shown first, then,
# round after round, pages shown before.
# Needs a built tree (cmake --build build --target tollivance tollivance-service).
#   bench/memory_figures.sh [BUILD_DIR]      RUNS=N repeats the whole way N times (default 1);
#   DETAIL=1 adds the app's own account after each reading (heaps, large blocks, image cache).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
turns="${TURNS:-50}"
runs="${RUNS:-1}"
name=memory
# shellcheck source=bench/driving.sh
source bench/driving.sh

# kB of a field of /proc/PID/status or smaps_rollup.
field() { awk -v f="$2:" '$1 == f { print $2; exit }' "$3" 2>/dev/null || echo 0; }
reading() {
  local pid="$1" what="$2"
  printf '%-22s VmRSS %4d MB  anon %4d MB  huge pages %4d MB\n' "$what" \
    $(($(field "$pid" VmRSS "/proc/$pid/status") / 1024)) \
    $(($(field "$pid" RssAnon "/proc/$pid/status") / 1024)) \
    $(($(field "$pid" AnonHugePages "/proc/$pid/smaps_rollup") / 1024))
  # With DETAIL=1, where the app itself says its memory is (the automation's memory command).
  if [ "${DETAIL:-0}" = 1 ] && [ "$answers" -gt 0 ]; then
    send "memory"
    grep '^memory: ' "$work/app.out" | tail -1 | sed 's/^/                       /'
  fi
}


for run in $(seq 1 "$runs"); do
  [ "$runs" -gt 1 ] && echo "run $run"
  rm -rf "$work/home"
  mkdir -p "$work/home"
  rm -f "$work/in"
  mkfifo "$work/in"
  answers=0
  TOLLIVANCE_HOME="$work/home" "$build/apps/tollivance" --automation <"$work/in" >"$work/app.out" 2>"$work/app.err" &
  app=$!
  pids+=($app)
  exec 3>"$work/in"
  for _ in $(seq 1 600); do grep -q "tollivance: showing" "$work/app.out" 2>/dev/null && break; sleep 0.05; done
  reading "$app" "login (first frame)"
  send "wait-text 知道了 30"
  send "tap 知道了"
  sleep 2
  reading "$app" "login (+2 s)"
  # The field takes the keyboard once the welcome note has gone.
  for _ in 1 2 3 4 5; do
    send "tap 厂牌号"
    send "wait 1"
    send "type u1\\n" 2>/dev/null && break
  done
  send "wait 1"
  send "type tollivance-u1"
  send "tap 登录"
  send "wait-text 设置 60"
  send "wait 2"
  reading "$app" "home"
  # The first home page's channels with their article counts (the number after each name).
  send "texts"
  mapfile -t channels < <(grep '^text: ' "$work/app.out" | sed 's/^text: //' |
    awk -v want="公司新闻 行业动态 员工风采" 'BEGIN { split(want, w, " "); for (i in w) keep[w[i]] = 1 }
         prev in keep && $0 ~ /^[0-9]+$/ && !(prev in seen) { print prev " " $0; seen[prev] = 1 } { prev = $0 }')
  [ "${#channels[@]}" -gt 0 ] || { echo "no channels at home" >&2; exit 1; }
  turned=0
  listed=0
  # Each channel's articles forward to the last, then back home and into the next channel; the
  # first round shows pages never shown, later rounds show them again.
  while [ "$turned" -lt $((2 * turns)) ]; do
    for entry in "${channels[@]}"; do
      name="${entry% *}"
      count="${entry##* }"
      send "tap $name"
      send "wait 2"
      if [ "$listed" = 0 ]; then
        reading "$app" "article list"
        listed=1
      fi
      for _ in $(seq 2 "$count"); do
        send "tap-at 160 ${TAP_Y:-548}"
        send "wait 0.6"
        turned=$((turned + 1))
        [ "$turned" = "$turns" ] && reading "$app" "after $turns turns"
        [ "$turned" = $((2 * turns)) ] && break
      done
      [ "$turned" = $((2 * turns)) ] && break
      send "tap ‹ 返回"
      send "wait 1"
    done
  done
  reading "$app" "after $((2 * turns)) turns"
  exec 3>&-
  kill -TERM "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
