# Sourced by the service benchmarks after `cd` to the tree:
#   . bench/service_bench.sh NAME BUILD_DIR...
# sets exes (each build's tollivance-service), exe (the first of them) and work (a sandbox folder
# removed at exit, holding HOME, the XDG folders and TMPDIR, so that nothing lands in the user's own).
exes=()
for build_dir in "${@:2}"; do
  exe="$build_dir/apps/tollivance-service"
  [ -x "$exe" ] || { echo "no $exe: build the tollivance-service target first" >&2; exit 2; }
  exes+=("$exe")
done
exe="${exes[0]}"
work="$(mktemp -d -t "tollivance-service-$1.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
       XDG_CACHE_HOME="$work/home/.cache" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR"
