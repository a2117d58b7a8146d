# What scripts/run and tollivance-desktop do alike while they run the local service and the app:
# how SIGINT, SIGTERM and SIGHUP (a closed terminal's) stop the run, and how a failed app is
# reported. Sourced (POSIX sh, also under bash's set -euo pipefail); installed as
# <prefix>/share/tollivance/launch.sh, where tollivance-desktop finds it from its own location. The
# sourcing script defines say (its messages, on standard error), sets stopped_by_int to how it
# names SIGINT and calls set_traps before it starts anything.
#
# A program is started as
#   starting=yes; program ... & service_pid=$!   (or app_pid=$!)
#   program_started
# so that a signal between its start and $! waits until its id is known. Until the app starts a
# signal ends the run at once; from then on the app is asked to quit (as SIGTERM: a background
# command ignores SIGINT), once it has set up its stop, and the script's wait sees it end, after
# which it calls exit_if_interrupted: however the app ended then, that is no failure of its own.
# Either way the service is stopped on the way out and one line says what was stopped. Status 130
# (143 for SIGTERM, 129 for SIGHUP). A closed terminal's hangup reaches the whole group: the service
# is started with it, Ctrl-C and Ctrl-\ ignored (start_ignoring_terminal), so that it is still there
# while the app's life cycle ends, and the lines said to the closed terminal fail without cutting
# the stop short. Both programs are told whose they are in TOLLIVANCE_LAUNCHER_PID=$$ (the app by
# the sourcing script, the service here), and end when this script does: a launcher killed outright,
# which runs none of this, still has them stop (the app through its life cycle).

service_pid=
service_started=
app_pid=
starting=
interrupted=
stopped_by_int=SIGINT
# Run on the way out, before the service is stopped (scripts/run removes its build log).
on_exit=

# Whether the app has set up its stop (0), not yet (1), or has ended (2). It blocks SIGINT and
# SIGTERM (bits 2 and 15 of SigBlk in its /proc status) once a thread of its own waits for them.
# Before that (the shell that starts it, the first instant of its start) either signal would end
# it outright, without its life cycle.
app_stop_state() {
  app_name=
  app_state=
  app_blocked=
  while read -r app_key app_value app_rest; do
    case "$app_key" in
      Name:) app_name=$app_value ;;
      State:) app_state=$app_value ;;
      SigBlk:) app_blocked=$app_value ;;
    esac
  done 2>/dev/null <"/proc/$app_pid/status" || return 2
  case "$app_state" in "" | Z* | X*) return 2 ;; esac
  [ "$app_name" = tollivance ] || return 1
  app_blocked=${app_blocked#"${app_blocked%????}"}
  [ $((0x${app_blocked:-0} & 0x4002)) -eq $((0x4002)) ] || return 1
}

# The machine's uptime in whole seconds, into $now: the bounds of the waits are counted in time.
# Counted in polls they would last far longer on a busy machine, where each poll's start of a
# program takes longer than its sleep. Read by the shell itself, with date as a fallback.
clock_now() {
  now=
  read -r now now_rest 2>/dev/null </proc/uptime || true
  now=${now%%.*}
  case "$now" in "" | *[!0-9]*) now=$(date +%s) ;; esac
}

# Asks the app to quit once it can take it: at once when its stop is set up or it has ended, else
# when it is (20 s at most: an app held in its start would otherwise keep the run from stopping).
stop_app() {
  clock_now
  app_until=$((now + 20))
  until app_stop_state || [ $? -eq 2 ]; do
    clock_now
    if [ "$now" -ge "$app_until" ]; then break; fi
    sleep 0.05
  done
  kill -TERM "$app_pid" 2>/dev/null || true
}

on_signal() {
  interrupted=$1
  if [ -n "$app_pid" ]; then
    stop_app
  elif [ -z "$starting" ]; then
    exit "$1"
  fi
}

# After a program's $!: the signal that came meanwhile is acted on now.
program_started() {
  if [ -n "$service_pid" ]; then service_started=yes; fi
  starting=
  if [ -n "$interrupted" ]; then on_signal "$interrupted"; fi
}

exit_if_interrupted() {
  if [ -n "$interrupted" ]; then exit "$interrupted"; fi
}

stop_service() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
}

finish() {
  # A second signal does not cut the service's stop short.
  trap '' INT TERM HUP
  if [ -n "$on_exit" ]; then eval "$on_exit"; fi
  # A run that ends on a signal while the app runs (bash may end in the signal's trap, before it
  # has passed it on) still has the app quit through its life cycle before the service stops.
  if [ -n "$interrupted" ] && [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    stop_app
    wait "$app_pid" 2>/dev/null || true
  fi
  stop_service
  if [ -z "$interrupted" ]; then return 0; fi
  by=$stopped_by_int
  if [ "$interrupted" -eq 143 ]; then by=SIGTERM; fi
  if [ "$interrupted" -eq 129 ]; then by=SIGHUP; fi
  if [ -n "$app_pid" ]; then
    say "stopped by $by: the app and the service have ended"
  elif [ -n "$service_started" ]; then
    say "stopped by $by: the service has ended (the app was not started)"
  else
    say "stopped by $by before the service was started"
  fi
}

set_traps() {
  trap finish EXIT
  trap 'on_signal 130' INT
  trap 'on_signal 143' TERM
  trap 'on_signal 129' HUP
}

# Runs a program with the terminal's SIGHUP, SIGINT and SIGQUIT ignored (they stay so across exec):
# the service, which the run stops itself once the app has ended. All three are named: bash sets
# SIGINT and SIGQUIT aside for a command it starts in the background, not for a subshell.
start_ignoring_terminal() {
  trap '' HUP INT QUIT
  TOLLIVANCE_LAUNCHER_PID=$$
  export TOLLIVANCE_LAUNCHER_PID
  exec "$@"
}

# The end of a log, for an error.
show_log() {
  say "the end of $1:"
  tail -n "${2:-20}" "$1" | sed 's/^/  /' >&2
}

# An app that ended with a status other than 0 (the first argument), and why: the lines it wrote
# itself on standard error ("tollivance: ..."; its system log's lines never start so), wherever
# they are in its log (the second argument). The stop after a failure logs on (the analytics, the
# configuration), and the end of the log would show that instead. Its warnings are left out: they
# are no reason. The end of the log when it said nothing (a crash).
report_app_failure() {
  say "the app ended with status $1"
  said=$(grep -a '^tollivance: ' "$2" | grep -av '^tollivance: warning: ' | tail -n 10 || true)
  if [ -z "$said" ]; then
    show_log "$2"
    return 0
  fi
  say "it said (its whole log: $2):"
  printf '%s\n' "$said" | sed 's/^/  /' >&2
}
