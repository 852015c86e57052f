#!/usr/bin/env bash
# One host of the fleet test: run by `unshare --mount --pid --fork` as the PID 1 of a fresh PID
# namespace with a private copy of the mount table. Masks the Core's fixed paths and the
# install directory with empty tmpfs, installs the Core, tessarine-ctl and the demo Command in
# /opt/tessarine, starts the Core and stays as the namespace's reaper until it is killed.
#   fleet-host.sh PID_FILE CORE CTL COMMAND
# PID_FILE receives this process's PID as the test sees it, for `nsenter --target`.
set -euo pipefail

pid_file="$1" core="$2" ctl="$3" command="$4"

# The test's /proc is still mounted here: /proc/self is this shell seen from outside.
read -r outer_pid _ </proc/self/stat

mount --make-rprivate /
# The Core's own directories are made where missing, as its package would. /var/lib/prometheus:
# the Core writes its figures into node_exporter's directory when that exists, and the machine's
# copy must stay untouched. /opt: the install directory's parent, so that the machine needs no
# /opt/tessarine of its own.
mkdir -p /var/lib/tessarine /var/log/tessarine
for dir in /run /var/lib/tessarine /var/log/tessarine /var/lib/prometheus /opt; do
  [[ -d "$dir" ]] || continue
  mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$dir"
done
mount -t proc -o nosuid,nodev,noexec proc /proc

install -d -m 0755 /opt/tessarine
install -m 0755 "$core" /opt/tessarine/tessarine-core
install -m 0755 "$ctl" /opt/tessarine/tessarine-ctl
install -m 0755 "$command" /opt/tessarine/tessarine-command

/opt/tessarine/tessarine-core -m svc >/run/core.out 2>&1 &
echo "$outer_pid" >"$pid_file"
# As PID 1, bash's wait reaps every child, the orphans reparented here included.
while :; do wait || :; done
