#!/usr/bin/env bash
# The desktop window's resident memory (VmRSS) along a whole session, as a user would go:
#   login   the login screen (the welcome note up);
#   home    after logging in;
#   session 1, 2, ...  back home after a whole session each: the three channels of the first home
#           page, each with a few page turns and one article with its picture opened and closed;
#           the pay slips with page turns, the detail table saved as a picture; the certificate
#           requests, their list and the form; the settings; back home.
# The window is on a 1920x1080 virtual display (Xvfb), at the zoom the app picks itself (the
# largest up to 1 that fits: 0.9 there). Each reading is taken once the app has settled on the
# screen (its CPU time stood still for 2 s: nothing drawn, nothing loading). Each run starts a
# fresh user; the figures are the medians over RUNS runs (default 3), with the machine's
# load before and after.
# Needs a built tree (cmake --build build --target tollivance tollivance-service), Xvfb.
#   bench/window_memory.sh [BUILD_DIR]       RUNS=N runs (default 3); SESSIONS=N sessions per
#   run (default 2); HEADLESS=1 drives the same way without a window (for comparison);
#   DETAIL=1 adds the app's own account after each reading (the automation's memory command).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
runs="${RUNS:-3}"
sessions="${SESSIONS:-2}"
name=window-memory
# shellcheck source=bench/driving.sh
source bench/driving.sh
# The saved pay slip goes to a pictures folder inside the work folder, not the user's.
mkdir -p "$work/config" "$work/pictures"
echo "XDG_PICTURES_DIR=\"$work/pictures\"" >"$work/config/user-dirs.dirs"
export XDG_CONFIG_HOME="$work/config"

mode=(--window)
if [ "${HEADLESS:-0}" = 1 ]; then
  mode=()
else
  Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp >"$work/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -1 "$work/display")" SDL_VIDEODRIVER=x11
fi

app=0
# Sends each argument in turn.
steps() { for step in "$@"; do send "$step"; done; }
rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$app/status"; }
# Waits until the app has settled: its CPU time stood still for 2 s (at most 30 s).
settle() {
  local last=-1 still=0 now
  for _ in $(seq 1 60); do
    now="$(awk '{ print $14 + $15 }' "/proc/$app/stat")"
    if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; fi
    [ "$still" -ge 4 ] && return 0
    last="$now"
    sleep 0.5
  done
}
# Records a reading under its name (one file per name, a line per run), once the app has settled.
reading() {
  local value
  settle
  value="$(rss_mb)"
  echo "$value" >>"$work/reading-$1"
  printf '  %-10s %6s MB' "$1" "$value"
  if [ "${DETAIL:-0}" = 1 ]; then
    send "memory"
    printf '   %s' "$(grep '^memory: ' "$work/app.out" | tail -1 | sed 's/^memory: //')"
  fi
  echo
}

# Back a screen: the back button at the top left of a screen with a status bar, or of the first
# screen after home (which has none).
back() { steps "tap-at 30 42" "wait 1.5"; }
home() { steps "tap-at 30 22" "wait 1.5"; }

# A channel from home: three page turns (a tap at the bottom edge), the shown article opened
# with its picture, closed, and back home.
channel() {
  steps "tap $1" "wait-text ‹ 返回 30" "wait 2"
  for _ in 1 2 3; do steps "tap-at 160 548" "wait 1.5"; done
  steps "tap-at 160 270" "wait-text 文章 30" "wait 2.5"
  back
  home
}

session() {
  for name in 公司新闻 行业动态 员工风采; do channel "$name"; done
  # Pay slips: three months turned, the detail table saved as a picture.
  steps "tap 工资自助查询" "wait-text 实发工资 30" "wait 2"
  for _ in 1 2 3; do steps "tap-at 160 555" "wait 1.5"; done
  steps "tap 查看工资明细" "wait-text 保存图片 30" "wait 1.5" "tap 保存图片" "wait-text OK 30" "tap OK" "wait 1"
  back
  home
  # Certificate requests: the types, the list (the right-hand segment), the form.
  steps "tap 自助办理证明" "wait-text 证明申请 30" "wait 1.5" "tap-at 230 92" "wait-text 已完成 30" "wait 1.5" \
    "tap + 申请" "wait-text 提交 30" "wait 1.5"
  back
  back
  # The settings panel.
  steps "tap 设置" "wait-text 登出 30" "wait 1.5"
  back
  send "wait-text 工资自助查询 30"
}

for run in $(seq 1 "$runs"); do
  echo "run $run"
  rm -rf "$work/home"
  mkdir -p "$work/home"
  rm -f "$work/in"
  mkfifo "$work/in"
  answers=0
  TOLLIVANCE_HOME="$work/home" "$build/apps/tollivance" --automation "${mode[@]}" <"$work/in" >"$work/app.out" \
    2>"$work/app.err" &
  app=$!
  pids+=($app)
  exec 3>"$work/in"
  for _ in $(seq 1 600); do grep -q "tollivance: showing" "$work/app.out" 2>/dev/null && break; sleep 0.05; done
  if [ "$run" = 1 ]; then grep -h "tollivance: window" "$work/app.out" | sed 's/^tollivance: /  /' || true; fi
  send "wait-text 知道了 30"
  reading login
  steps "tap 知道了" "wait 2.5"
  # The field takes the keyboard once the welcome note has gone.
  for _ in 1 2 3 4 5; do
    send "tap 厂牌号"
    send "wait 0.5"
    send "type u1\\n" 2>/dev/null && break
  done
  steps "wait 0.5" "type tollivance-u1" "tap 登录" "wait-text 工资自助查询 60"
  reading home
  for s in $(seq 1 "$sessions"); do
    session
    reading "session$s"
  done
  send "quit"
  exec 3>&-
  wait "$app" 2>/dev/null || true
done

median() { sort -n | awk '{a[NR]=$1} END { if (NR) printf "%s", a[int((NR+1)/2)]; else printf "?" }'; }
summary="login $(median <"$work/reading-login") MB, home $(median <"$work/reading-home") MB"
for s in $(seq 1 "$sessions"); do summary+=", after session $s $(median <"$work/reading-session$s") MB"; done
echo "resident memory ($([ "${HEADLESS:-0}" = 1 ] && echo headless || echo "window on 1920x1080"), medians of $runs runs): $summary"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
