#!/usr/bin/env bash
# The package under a real systemd: systemd boots as PID 1 of private PID, mount and cgroup
# namespaces on a throwaway root (an overlay over / whose changes live in a tmpfs), the
# package is installed with dpkg -i, and the service is driven the way an operator would.
#   systemd-test.sh DEB COMMAND_BIN
# COMMAND_BIN is installed as /opt/tessarine/tessarine-command (the package ships none).
# Needs root, /lib/systemd/systemd and a cgroup2 hierarchy; nothing of the host changes.
set -uo pipefail

deb="$1" command_bin="$2"
step() { echo "== $*"; }
die() { echo "FAIL: $*" >&2; exit 1; }
[[ $(id -u) == 0 ]] || die "needs root"
[[ -x /lib/systemd/systemd ]] || die "systemd is not installed (scripts/install-deps.sh installs it)"

# A cgroup of our own in the cgroup2 hierarchy: it becomes the root of the new cgroup
# namespace, where systemd builds its tree.
if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
  cgroot=/sys/fs/cgroup
elif [[ $(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null) == cgroup2fs ]]; then
  cgroot=/sys/fs/cgroup/unified
else
  die "no cgroup2 hierarchy"
fi
cg="$cgroot/tessarine-systemd-test.$$"
mkdir "$cg" || die "cannot create $cg"
work="$(mktemp -d /tmp/tessarine-systemd-test.XXXXXX)"
sd_pid=""

cleanup() {
  if [[ -n $sd_pid ]]; then kill -KILL "$sd_pid" 2>/dev/null; fi
  wait 2>/dev/null
  for _ in $(seq 50); do
    find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
    [[ -d $cg ]] || break
    sleep 0.1
  done
  rm -rf "$work"
}
trap cleanup EXIT

# PID 1 of the new namespaces: builds the root and becomes systemd.
cat >"$work/boot.sh" <<'BOOT'
#!/bin/bash
set -e
work="$1" deb="$2" command_bin="$3"
mount --make-rprivate /
mount -t tmpfs tmpfs "$work/layers"
mkdir -p "$work/layers/upper" "$work/layers/work" "$work/layers/root"
r="$work/layers/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" "$r"
mount -t proc proc "$r/proc"
mount -t sysfs -o ro sysfs "$r/sys"
mount -t tmpfs tmpfs "$r/sys/fs/cgroup"
mount -t cgroup2 cgroup2 "$r/sys/fs/cgroup"
# A small /dev of its own: no real terminals or disks for this systemd to take.
mount -t tmpfs -o mode=0755 tmpfs "$r/dev"
for node in null zero full random urandom tty; do
  touch "$r/dev/$node"
  mount --bind "/dev/$node" "$r/dev/$node"
done
mkdir "$r/dev/pts" "$r/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"
mount -t tmpfs tmpfs "$r/dev/shm"
for dir in run tmp var/tmp; do mount -t tmpfs tmpfs "$r/$dir"; done
mkdir -p "$r/root/test"
cp "$deb" "$r/root/test/tessarine-core.deb"
cp "$command_bin" "$r/root/test/command"
echo tessarine-test >"$r/etc/hostname"
# The host's node_exporter is in the root too: masked, so that it does not take the host's port
# (the network is the host's). The Core's figures land in its directory all the same.
ln -sf /dev/null "$r/etc/systemd/system/prometheus-node-exporter.service"
cd "$r"
mkdir -p .old-root
pivot_root . .old-root
umount -l /.old-root
rmdir /.old-root
exec env container=tessarine-test /lib/systemd/systemd --system --unit=basic.target \
  --log-target=journal --show-status=no
BOOT
chmod +x "$work/boot.sh"
mkdir "$work/layers"

step "booting systemd"
(
  echo $BASHPID >"$cg/cgroup.procs"
  exec unshare --pid --mount --cgroup --fork "$work/boot.sh" "$work" "$deb" "$command_bin"
) >"$work/boot.log" 2>&1 &
unshare_pid=$!
for _ in $(seq 100); do
  sd_pid="$(pgrep -P "$unshare_pid" -x systemd)" && break
  sleep 0.1
done
[[ -n $sd_pid ]] || { cat "$work/boot.log" >&2; die "systemd did not start"; }

in_root() { nsenter -t "$sd_pid" -m -p -C -r -w "$@"; }
# Polls `cmd` (a shell snippet run in the root) until it succeeds, for up to $1 seconds.
wait_for() {
  local seconds="$1"; shift
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    in_root sh -c "$*" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
# Greps of the journal read it to its end (no grep -q): a journalctl cut short by SIGPIPE fails
# the pipeline under pipefail once the journal is long.
main_pid() { in_root systemctl show -p MainPID --value tessarine-core.service; }
epoch() { in_root sh -c "sed -n 's/^ *\"epoch\": \([0-9]*\),\$/\1/p' /var/lib/tessarine/core-state.json"; }
command_pids() { in_root pgrep -x tessarine-comma; }
# The Command runs, in the service's cgroup, as the child of the service's main process.
command_in_service() {
  wait_for 15 '
    pid=$(pgrep -x tessarine-comma) &&
    [ "$(echo "$pid" | wc -l)" = 1 ] &&
    grep -q "/system.slice/tessarine-core.service\$" /proc/$pid/cgroup &&
    [ "$(ps -o ppid= -p $pid | tr -d " ")" = "$(systemctl show -p MainPID --value tessarine-core.service)" ]'
}

wait_for 60 'state=$(systemctl is-system-running); [ "$state" = running ] || [ "$state" = degraded ]' ||
  die "systemd did not finish booting: $(in_root systemctl is-system-running) $(in_root systemctl --failed --no-legend)"
step "systemd is $(in_root systemctl is-system-running)"

step "dpkg -i"
in_root install -d -o root -m 0755 /opt/tessarine
in_root install -o root -m 0755 /root/test/command /opt/tessarine/tessarine-command
in_root dpkg -i /root/test/tessarine-core.deb || die "dpkg -i failed"
wait_for 10 'systemctl is-active tessarine-core' || die "service not active after install"
[[ $(in_root systemctl is-enabled tessarine-core) == enabled ]] || die "service not enabled"
command_in_service || die "no Command in the service's cgroup: $(in_root systemd-cgls -u tessarine-core.service --no-pager)"
first_core="$(main_pid)"
step "active, enabled, Core $first_core, Command $(command_pids) in the service's cgroup"

# The text copy of the log lands in the journal.
wait_for 10 'journalctl -u tessarine-core --no-pager | grep -q "\[CORE\] Command spawned: PID="' ||
  die "no text copy in the journal: $(in_root journalctl -u tessarine-core --no-pager | tail -20)"
step "journal has the text copy"

step "SIGKILL of the Core"
epoch_before="$(epoch)"
killed_at=$SECONDS
in_root kill -KILL "$first_core"
wait_for 20 "p=\$(systemctl show -p MainPID --value tessarine-core.service); [ \"\$p\" != 0 ] && [ \"\$p\" != $first_core ] && systemctl is-active tessarine-core" ||
  die "no new Core after SIGKILL"
delay=$((SECONDS - killed_at))
((delay >= 4)) || die "the new Core came after ${delay}s, before RestartSec=5"
command_in_service || die "no Command after the restart"
wait_for 10 "[ \"\$(sed -n 's/^ *\"epoch\": \([0-9]*\),\$/\1/p' /var/lib/tessarine/core-state.json)\" = $((epoch_before + 1)) ]" ||
  die "epoch $(epoch) after the restart, expected $((epoch_before + 1))"
step "new Core $(main_pid) after ${delay}s, epoch $epoch_before -> $(epoch)"

# ---- systemd watches the Core (the package's watchdog drop-in).
figures=/var/lib/prometheus/node-exporter/tessarine-core.prom
[[ $(in_root systemctl show -p WatchdogUSec --value tessarine-core.service) == 30s ]] ||
  die "WatchdogUSec is $(in_root systemctl show -p WatchdogUSec --value tessarine-core.service), not 30s from the drop-in"
[[ $(in_root systemctl show -p NotifyAccess --value tessarine-core.service) == main ]] ||
  die "NotifyAccess is $(in_root systemctl show -p NotifyAccess --value tessarine-core.service), not main"
wait_for 10 "systemctl show -p StatusText --value tessarine-core.service | grep -q '^supervising PID [0-9]* (epoch [0-9]*), 0 crashes\$'" ||
  die "StatusText is '$(in_root systemctl show -p StatusText --value tessarine-core.service)'"
step "WatchdogUSec 30s, StatusText '$(in_root systemctl show -p StatusText --value tessarine-core.service)'"

step "SIGSTOP of the Core: the watchdog fires"
# A short watchdog for the test alone, and a short wait between SIGABRT (which a stopped
# process does not act on) and SIGKILL.
in_root sh -ec 'mkdir -p /etc/systemd/system/tessarine-core.service.d
  printf "[Service]\nWatchdogSec=3\nTimeoutAbortSec=2\n" >/etc/systemd/system/tessarine-core.service.d/zz-test-watchdog.conf
  systemctl daemon-reload
  systemctl restart tessarine-core'
[[ $(in_root systemctl show -p WatchdogUSec --value tessarine-core.service) == 3s ]] ||
  die "the test's WatchdogSec=3 did not apply"
command_in_service || die "no Command after the restart with the test's watchdog"
stopped_core="$(main_pid)"
wait_for 10 "grep -qx 'tessarine_epoch $(epoch)' $figures" ||
  die "the figures do not show epoch $(epoch): $(in_root cat $figures 2>&1 | grep epoch)"
epoch_before="$(epoch)"
# Longer than the timeout, so that a Core that did not feed the watchdog would be restarted here.
sleep 4
[[ $(main_pid) == "$stopped_core" ]] || die "the Core was restarted while it fed the watchdog"
in_root kill -STOP "$stopped_core"
stopped_at=$SECONDS
wait_for 30 "p=\$(systemctl show -p MainPID --value tessarine-core.service); [ \"\$p\" != 0 ] && [ \"\$p\" != $stopped_core ] && systemctl is-active tessarine-core" ||
  die "no new Core after SIGSTOP: $(in_root systemctl status tessarine-core --no-pager | tail -5)"
in_root journalctl -u tessarine-core --no-pager | grep 'tessarine-core.service: Watchdog timeout' >/dev/null ||
  die "systemd saw no watchdog timeout: $(in_root journalctl -u tessarine-core --no-pager | tail -10)"
command_in_service || die "no Command after the watchdog restart"
wait_for 10 "grep -qx 'tessarine_epoch $((epoch_before + 1))' $figures" ||
  die "the figures do not show epoch $((epoch_before + 1)): $(in_root cat $figures 2>&1 | grep epoch)"
step "restarted $((SECONDS - stopped_at)) s after SIGSTOP as $(main_pid); figures show epoch $((epoch_before + 1))"
in_root sh -ec 'rm /etc/systemd/system/tessarine-core.service.d/zz-test-watchdog.conf
  systemctl daemon-reload'

step "CORE_UPDATE of random bytes behind an ELF magic, with their right digest: tried, refused, nothing moved"
second_core="$(main_pid)"
core_sum="$(in_root sha256sum /opt/tessarine/tessarine-core | cut -d' ' -f1)"
# The magic makes it a program by its first bytes, so it gets as far as the try.
in_root sh -ec '{ printf "\177ELF"; head -c 204800 /dev/urandom; } >/root/test/random
                install -o root -m 0755 /root/test/random /opt/tessarine/core-random'
random_sum="$(in_root sha256sum /opt/tessarine/core-random | cut -d' ' -f1)"
in_root /opt/tessarine/tessarine-ctl core-update /opt/tessarine/core-random --sha256 "$random_sum" --wait
status=$?
((status == 2)) || die "core-update --wait of random bytes exited $status, not 2 (refused)"
in_root journalctl -u tessarine-core --no-pager |
  grep 'Core update refused: "/opt/tessarine/core-random": it does not run: Exec format error (os error 8)' >/dev/null ||
  die "no refusal in the journal: $(in_root journalctl -u tessarine-core --no-pager | tail -5)"
[[ $(main_pid) == "$second_core" ]] || die "the Core changed after a refused update"
[[ $(in_root sha256sum /opt/tessarine/tessarine-core | cut -d' ' -f1) == "$core_sum" ]] ||
  die "tessarine-core changed after a refused update"
in_root test -e /opt/tessarine/tessarine-core.old && die "a refused update made tessarine-core.old"
in_root test -e /opt/tessarine/core-random || die "the refused file was moved"
in_root test -e /var/lib/tessarine/core-update.mark && die "a refused update left a mark"
step "refused; Core $(main_pid) untouched, no .old"

step "CORE_UPDATE"
epoch_before="$(epoch)"
in_root sh -ec 'cp /opt/tessarine/tessarine-core /root/test/next
                echo "update marker $$" >>/root/test/next
                install -o root -m 0755 /root/test/next /opt/tessarine/core-next'
want="$(in_root sha256sum /opt/tessarine/core-next | cut -d' ' -f1)"
in_root /opt/tessarine/tessarine-ctl core-update /opt/tessarine/core-next --verify ||
  die "core-update was not accepted"
wait_for 20 "p=\$(systemctl show -p MainPID --value tessarine-core.service); [ \"\$p\" != 0 ] && [ \"\$p\" != $second_core ] && systemctl is-active tessarine-core" ||
  die "no new Core after the self-update"
got="$(in_root sh -c "sha256sum /proc/$(main_pid)/exe" | cut -d' ' -f1)"
[[ $got == "$want" ]] || die "the running Core is not the new executable ($got, want $want)"
in_root journalctl -u tessarine-core --no-pager | grep 'Core binary swapped' >/dev/null || die "no swap line in the journal"
in_root journalctl -u tessarine-core --no-pager | grep 'Main process exited, code=exited, status=1/FAILURE' >/dev/null ||
  die "systemd did not see exit status 1"
in_root test -f /opt/tessarine/tessarine-core.old || die "no tessarine-core.old"
command_in_service || die "no Command after the self-update"
[[ $(epoch) == $((epoch_before + 1)) ]] || die "epoch $(epoch) after the self-update"
step "new executable running as $(main_pid), epoch $(epoch)"
# Restarts on trial are asked for: the new Core notes each SIGTERM for the step after the stop, so
# three of them, enough to roll it back if they counted, leave the count at the handover's.
mark_stops() { in_root sh -c "sed -n 's/.*\"stops\":\([0-9]*\).*/\1/p' /var/lib/tessarine/core-update.mark"; }
[[ $(mark_stops) == 1 ]] || die "the mark counts $(mark_stops) stops after the handover, not 1"
for n in 1 2 3; do
  before="$(main_pid)"
  in_root systemctl restart tessarine-core
  wait_for 10 "p=\$(systemctl show -p MainPID --value tessarine-core.service); [ \"\$p\" != 0 ] && [ \"\$p\" != $before ] && systemctl is-active tessarine-core" ||
    die "no Core after restart $n on trial"
  [[ $(mark_stops) == 1 ]] || die "restart $n on trial was counted: the mark counts $(mark_stops) stops"
  in_root test -e /run/tessarine-core.stop-asked && die "the step left the note of restart $n"
done
got="$(in_root sh -c "sha256sum /proc/$(main_pid)/exe" | cut -d' ' -f1)"
[[ $got == "$want" ]] || die "the Core after three restarts on trial is not the new executable"
command_in_service || die "no Command after the restarts on trial"
step "three restarts on trial not counted; new Core $(main_pid) still on trial"
# A good update confirms itself once it has supervised its Command for the healthy uptime.
wait_for 30 '! test -e /var/lib/tessarine/core-update.mark' || die "the update's mark was not cleared"
in_root journalctl -u tessarine-core --no-pager | grep 'Core update confirmed: ' >/dev/null ||
  die "no confirmation in the journal"
step "update confirmed, mark cleared"

step "CORE_UPDATE to a Core that answers -m version but cannot start: rolled back"
good_core="$(main_pid)"
in_root sh -ec 'cat >/root/test/broken <<"SCRIPT"
#!/bin/sh
if [ "$1" = -m ] && [ "$2" = version ]; then
  echo "tessarine-core v9.9.9 (broken, built 1)"
  exit 0
fi
echo "this Core cannot start" >&2
exit 1
SCRIPT
install -o root -m 0755 /root/test/broken /opt/tessarine/core-broken'
started=$SECONDS
in_root /opt/tessarine/tessarine-ctl core-update /opt/tessarine/core-broken --verify --wait --timeout 90
status=$?
((status == 3)) || die "core-update --wait of a Core that cannot start exited $status, not 3 (rolled back)"
in_root journalctl -u tessarine-core --no-pager | grep 'Core update rolled back: tessarine-core v9.9.9 → ' >/dev/null ||
  die "no rollback in the journal: $(in_root journalctl -u tessarine-core --no-pager | tail -20)"
wait_for 30 "p=\$(systemctl show -p MainPID --value tessarine-core.service); [ \"\$p\" != 0 ] && [ \"\$p\" != $good_core ] && systemctl is-active tessarine-core" ||
  die "no Core running after the rollback"
got="$(in_root sh -c "sha256sum /proc/$(main_pid)/exe" | cut -d' ' -f1)"
[[ $got == "$want" ]] || die "the Core after the rollback is not the previous executable ($got, want $want)"
[[ $(in_root readlink /proc/"$(main_pid)"/exe) == /opt/tessarine/tessarine-core ]] ||
  die "the previous Core does not run from its own file: $(in_root readlink /proc/"$(main_pid)"/exe)"
command_in_service || die "no Command after the rollback"
((SECONDS - started <= 75)) || die "the rollback took $((SECONDS - started)) s"
wait_for 10 '! test -e /var/lib/tessarine/core-update.mark' || die "the rolled-back update's mark stayed"
in_root test -e /opt/tessarine/tessarine-core.old && die "tessarine-core.old left after the rollback"
# The previous Core counts the rollback in its own figures, a file Prometheus' checker passes.
wait_for 10 "grep -qx 'tessarine_core_updates_total{outcome=\"rolled_back\"} 1' $figures" ||
  die "the figures do not count the rollback: $(in_root grep core_updates_total $figures 2>&1)"
in_root sh -c "promtool check metrics <$figures" || die "promtool check metrics refuses $figures"
step "previous Core $(main_pid) back with its Command after $((SECONDS - started)) s"

# systemd calls every exit with status 0 a success; the step counts it all the same, since no
# stop signal was noted.
step "CORE_UPDATE to a Core that passes the try and then exits 0 at once: rolled back"
good_core="$(main_pid)"
in_root sh -ec 'cat >/root/test/quits <<"SCRIPT"
#!/bin/sh
if [ "$1" = -m ] && [ "$2" = version ]; then
  echo "tessarine-core v9.9.8 (quits, built 1)"
  exit 0
fi
echo "this Core ends at once" >&2
exit 0
SCRIPT
install -o root -m 0755 /root/test/quits /opt/tessarine/core-quits'
started=$SECONDS
in_root /opt/tessarine/tessarine-ctl core-update /opt/tessarine/core-quits --verify --wait --timeout 90
status=$?
((status == 3)) || die "core-update --wait of a Core that exits 0 at once exited $status, not 3 (rolled back)"
in_root journalctl -u tessarine-core --no-pager |
  grep 'Core update rolled back: tessarine-core v9.9.8 → .*; the last stop: exit status 0' >/dev/null ||
  die "no rollback after exit 0 in the journal: $(in_root journalctl -u tessarine-core --no-pager | tail -20)"
wait_for 30 "p=\$(systemctl show -p MainPID --value tessarine-core.service); [ \"\$p\" != 0 ] && [ \"\$p\" != $good_core ] && systemctl is-active tessarine-core" ||
  die "no Core running after the rollback of the Core that exits 0"
got="$(in_root sh -c "sha256sum /proc/$(main_pid)/exe" | cut -d' ' -f1)"
[[ $got == "$want" ]] || die "the Core after the rollback is not the previous executable ($got, want $want)"
command_in_service || die "no Command after the rollback of the Core that exits 0"
((SECONDS - started <= 75)) || die "the rollback took $((SECONDS - started)) s"
wait_for 10 '! test -e /var/lib/tessarine/core-update.mark' || die "the rolled-back update's mark stayed"
in_root test -e /opt/tessarine/tessarine-core.old && die "tessarine-core.old left after the rollback"
step "previous Core $(main_pid) back with its Command after $((SECONDS - started)) s"

step "systemctl stop"
in_root systemctl stop tessarine-core
[[ $(in_root systemctl is-active tessarine-core) == inactive ]] || die "still active after stop"
pids="$(command_pids)" && die "Command left after stop: $pids"
step "stopped, no Command left"

step "dpkg -r"
in_root systemctl start tessarine-core
command_in_service || die "no Command after start"
in_root dpkg -r tessarine-core || die "dpkg -r failed"
[[ $(in_root systemctl is-active tessarine-core) != active ]] || die "still active after dpkg -r"
pids="$(in_root pgrep -x tessarine-core)" && die "Core left after dpkg -r: $pids"
pids="$(command_pids)" && die "Command left after dpkg -r: $pids"
in_root test -e /lib/systemd/system/tessarine-core.service && die "unit still there"
in_root test -e /etc/systemd/system/multi-user.target.wants/tessarine-core.service && die "still enabled"
[[ $(in_root systemctl show -p LoadState --value tessarine-core.service) == not-found ]] ||
  die "systemd still knows the unit: $(in_root systemctl show -p LoadState --value tessarine-core.service)"
in_root test -x /opt/tessarine/tessarine-command || die "dpkg -r removed the operator's Command"
step "removed: stopped, disabled, unit gone, the operator's Command kept"

echo "systemd test passed"
