# Sourced by the service benchmarks after `cd` to the tree:
#   . bench/service_bench.sh NAME BUILD_DIR
# sets exe (the build's tollivance-service) and work (a sandbox folder removed at exit, holding
# HOME, the XDG folders and TMPDIR, so that nothing lands in the user's own).
exe="$2/apps/tollivance-service"
[ -x "$exe" ] || { echo "no $exe: build the tollivance-service target first" >&2; exit 2; }
work="$(mktemp -d -t "tollivance-service-$1.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
       XDG_CACHE_HOME="$work/home/.cache" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR"
