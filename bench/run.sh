#!/usr/bin/env bash
# Builds and runs every benchmark of tessarine-core in one go, beside s6-supervise and runsv, and
# prints one Markdown table with the ratios (as root: it uses private mount and PID namespaces, so
# nothing is written to the machine's /run, /var/lib/tessarine, /var/log/tessarine or
# /var/lib/prometheus; the last three are created empty if missing, as mount points).
#
#   bench/run.sh [--quick] [--idle SECONDS]
#
# --idle: seconds of idle CPU accounting in the footprint measurement (default 60; 10 with --quick).
# --quick: fewer samples everywhere, for a check that everything works (not for the README).
# Arguments after -- go to bench-driver as they are (e.g. -- --only respawn-core --samples 100).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
idle=""
while (($#)); do
  case $1 in
    --quick) quick=1 ;;
    --idle) idle=${2:?--idle needs a number of seconds}; shift ;;
    --) shift; break ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/run.sh needs root (private namespaces and tmpfs mounts)" >&2
  exit 1
fi

# Everything comes from Debian's packages: the build's own dependencies, and the two peers.
bash "$root/scripts/install-deps.sh" >&2
missing=()
for p in s6 runit; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

build=${TESSARINE_BENCH_BUILD:-$root/build-bench}  # another build directory: for a second checkout or a parallel run
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -j2 -C "$build" tessarine-core tessarine-ctl bench-command bench-driver bench-log >/dev/null

if ((quick)); then
  args=(--samples 15 --pings 3000 --rate-seconds 2 --updates 5 --client-runs 40
    --idle "${idle:-10}" --log-min-time 0.2)
else
  args=(--samples 50 --pings 20000 --rate-seconds 5 --updates 20 --idle "${idle:-60}")
fi

version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "?"; }
echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), kernel $(uname -r)"
echo "Peers: s6 $(version s6), runit $(version runit)$( ((quick)) && echo '; quick mode')"
echo

# The driver runs as PID 1 of its own PID namespace, with tmpfs over the Core's fixed paths.
work=/run/tessarine-bench
unshare --mount --pid --fork --mount-proc bash -c '
  set -e
  build=$1
  work=$2
  shift 2
  mount --make-rprivate /
  mount -t tmpfs tmpfs /run
  mkdir -p /var/log/tessarine /var/lib/tessarine
  mount -t tmpfs tmpfs /var/log/tessarine
  mount -t tmpfs tmpfs /var/lib/tessarine
  # The node_exporter directory exists, as on a host that runs it: the Core keeps its figures
  # there, on a tmpfs of the namespace, and every measurement includes their writes.
  mkdir -p /var/lib/prometheus
  mount -t tmpfs tmpfs /var/lib/prometheus
  mkdir /var/lib/prometheus/node-exporter
  mkdir -p "$work/install" "$work/work"
  install -m 0755 "$build/core/tessarine-core" "$work/install/tessarine-core"
  install -m 0755 "$build/bench/bench-command" "$work/install/tessarine-command"
  install -m 0755 "$build/tools/tessarine-ctl" "$work/install/tessarine-ctl"
  exec "$build/bench/bench-driver" --install "$work/install" --work "$work/work" \
    --command "$build/bench/bench-command" --log-bench "$build/bench/bench-log" \
    --ctl "$work/install/tessarine-ctl" "$@"
' bash "$build" "$work" --s6 "$(command -v s6-supervise || true)" \
  --runsv "$(command -v runsv || true)" --sv "$(command -v sv || true)" \
  --s6-svstat "$(command -v s6-svstat || true)" "${args[@]}" "$@"
