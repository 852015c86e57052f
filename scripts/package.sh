#!/usr/bin/env bash
# Builds the Debian package from the plain build and runs lintian on it (no error allowed).
# Prints the package's path last. Usage: scripts/package.sh [build dir, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${1:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" deb
deb="$(ls "$build"/tessarine-core_*.deb)"
lintian --fail-on error --tag-display-limit 0 --info "$deb"
echo "$deb"
