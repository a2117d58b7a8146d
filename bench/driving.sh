# Shared by the scripts that drive the app through --automation (apps/Automation.h): a work
# folder removed at the end with the processes started (add their ids to `pids`), the local
# service on a free port with the app's addresses pointed at it, and `send` for one command.
# Source it after setting `build` (the build folder) and `name` (the work folder's name); prints
# the machine's load. The app reads its commands from file descriptor 3 (`exec 3>"$work/in"`)
# and writes to "$work/app.out"; reset `answers` to 0 for each new app.
work="$(mktemp -d -t "tollivance-$name.XXXXXX")"
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
# What the app keeps beside its home (the shared device id) stays in the work folder too.
export XDG_DATA_HOME="$work/data"

"$build/apps/tollivance-service" --data "$work/service-data" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do grep -q "^http://" "$work/service.log" 2>/dev/null && break; sleep 0.1; done
base="$(head -1 "$work/service.log")"
export TOLLIVANCE_URL_CONFIG="$base" TOLLIVANCE_URL_DEV="${base}api/" \
       TOLLIVANCE_URL_DEV_AUTH="${base}oauth/auth" TOLLIVANCE_URL_DEV_REVOKE_TOKEN="${base}oauth/token/revoke" \
       TOLLIVANCE_URL_DOWNLOAD_DB="${base}content/" TOLLIVANCE_URL_ANALYTICS="$base"

answers=0
# Sends one command and waits (up to 120 s) for its answer; fails on an error answer.
send() {
  echo "$1" >&3
  answers=$((answers + 1))
  for _ in $(seq 1 1200); do
    [ "$(grep -c '^> ' "$work/app.out" || true)" -ge "$answers" ] && break
    sleep 0.1
  done
  local last
  last="$(grep '^> ' "$work/app.out" | sed -n "${answers}p")"
  if [ "$last" != "> ok" ]; then
    echo "'$1' answered: ${last:-nothing}" >&2
    return 1
  fi
}
