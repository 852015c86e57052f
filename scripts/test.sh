#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite under AddressSanitizer with
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, the fuzz targets for a
# minute, then the plain build,
# whose CTest summary ends the output. Needs root (the end-to-end tests use namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test

configure() { cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${@:2}" >/dev/null; }

configure build-asan -DTESSARINE_SANITIZE=address
ninja -C build-asan
(cd build-asan && ctest --output-on-failure -j2 --timeout 300)

configure build-tsan -DTESSARINE_SANITIZE=thread
ninja -C build-tsan log_sink_test shared_state_test ipc_server_test supervisor_test state_writer_test
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1" ctest -L threaded --output-on-failure -j2 --timeout 300)

# The fuzz targets (clang, libFuzzer) for about a minute in all; longer runs: scripts/fuzz.sh N.
bash scripts/fuzz.sh 20

configure build
ninja -C build
cd build && ctest --output-on-failure -j2 --timeout 300
