#!/usr/bin/env bash
# Installs what is missing, builds, and runs the Core in debug mode (as root) with the demo
# Command beside it. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C build tessarine-core tessarine-ctl demo-command demo-command-v2 demo-command-crashing

# The Core finds the Command beside its own executable.
run=build/run
mkdir -p "$run"
install -m 0755 build/core/tessarine-core "$run/tessarine-core"
install -m 0755 build/tools/tessarine-ctl "$run/tessarine-ctl"
install -m 0755 build/tools/demo-command "$run/tessarine-command"
rm -f "$run/tessarine-command.old" "$run/tessarine-command.new"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Running $run/tessarine-core -m debug (Ctrl-C to stop)"
exec $sudo "$run/tessarine-core" -m debug
