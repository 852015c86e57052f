#!/usr/bin/env bash
# The roll-out playbook against a fleet of three hosts on this machine. Each host is a private
# mount and PID namespace with its own Core, tessarine-ctl and demo Command in /opt/tessarine
# (fleet-host.sh), reached by Ansible through the community.docker.nsenter connection.
#
# The playbook is first checked (--syntax-check, ansible-lint), then driven by the very command
# lines of the "Fleet roll-out" section of docs/operations.md, run in a directory that holds
# what they name (hosts.ini, rollout.yml, my-command-2.0):
#   1. a build that crashes inside the crash window is rolled back on the first host, the
#      roll-out stops there with the host named, and the other hosts are never touched;
#   2. --check with the good build reports every host as to be changed and sends nothing;
#   3. the good build reaches every host, one after the other;
#   4. the same run again changes nothing.
# Around them: variables that make no roll-out are refused before any host is touched, and with
# two hosts a batch, a build that rolls back on one host of the first batch stops the roll-out
# before the second batch even though the other host of its batch installed it.
#   fleet-test.sh SOURCE_DIR CORE CTL DEMO_COMMAND GOOD_BUILD CRASHING_BUILD FAKE_COMMAND
# FAKE_COMMAND: the end-to-end tests' scriptable Command, which reads its behaviour from its
# install directory, so that one build can crash on one host and run on another.
# Needs root, unshare, nsenter and setpriv (util-linux), ansible-playbook and ansible-lint.
set -uo pipefail

src="$1" core="$2" ctl="$3" demo="$4" good="$5" crashing="$6" fake="$7"
here="$(cd "$(dirname "$0")" && pwd)"
hosts=(host1 host2 host3)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }

# Below /tmp, which the hosts share with the test: /run is masked in them.
work="$(mktemp -d /tmp/tessarine-fleet.XXXXXX)"
declare -A init_pid=() unshare_pid=()

# Killing a namespace's PID 1 kills everything in it: Core, Command, any module still running.
cleanup() {
  local status=$?
  if ((status != 0 || failures != 0)); then
    for host in "${hosts[@]}"; do
      [[ -n "${init_pid[$host]:-}" ]] || continue
      echo "---- $host: the Core's output and log" >&2
      cat "/proc/${init_pid[$host]}/root/run/core.out" >&2 2>/dev/null
      cat "/proc/${init_pid[$host]}/root/var/log/tessarine/"core.*.log >&2 2>/dev/null
    done
  fi
  for host in "${hosts[@]}"; do
    [[ -n "${init_pid[$host]:-}" ]] && kill -KILL "${init_pid[$host]}" 2>/dev/null
    [[ -n "${unshare_pid[$host]:-}" ]] && kill -KILL "${unshare_pid[$host]}" 2>/dev/null
  done
  for host in "${hosts[@]}"; do
    [[ -n "${unshare_pid[$host]:-}" ]] && wait "${unshare_pid[$host]}" 2>/dev/null
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Polls a command every 100 ms until it succeeds or SECONDS pass.
wait_for() {
  local seconds="$1"; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# What Ansible may read and write, all of it in the work directory.
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" ANSIBLE_CONFIG="$work/ansible.cfg"
export ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 PY_COLORS=0
mkdir -p "$HOME" "$work/local-tmp"
cat >"$ANSIBLE_CONFIG" <<CFG
[defaults]
local_tmp = $work/local-tmp
retry_files_enabled = false
interpreter_python = /usr/bin/python3
CFG

# ---- The playbook is lint-clean.
cp "$src/ansible/rollout.yml" "$work/rollout.yml"
(cd "$work" && ansible-playbook -i localhost, --syntax-check rollout.yml >"$work/syntax" 2>&1) || {
  cat "$work/syntax" >&2
  fail "ansible-playbook --syntax-check rejects rollout.yml"
}
(cd "$work" && ansible-lint --offline rollout.yml >"$work/lint" 2>&1) || {
  cat "$work/lint" >&2
  fail "ansible-lint reports rollout.yml"
}

# ---- The documented command lines: a check run and the real one.
docs="$src/docs/operations.md"
mapfile -t lines < <(sed -n 's/^    \(ansible-playbook -i hosts.ini rollout.yml .*\)$/\1/p' "$docs")
check_line="" run_line=""
for line in "${lines[@]}"; do
  if [[ "$line" == *" --check" ]]; then check_line="$line"; else run_line="$line"; fi
done
[[ -n "$check_line" && -n "$run_line" && ${#lines[@]} -eq 2 ]] ||
  die "$docs must show two indented 'ansible-playbook -i hosts.ini rollout.yml' lines, one with --check; found: ${lines[*]}"
[[ "$run_line" == *"tessarine_command=my-command-2.0"* && "$check_line" == "$run_line --check" ]] ||
  die "the documented lines must roll out my-command-2.0, the check line being the run line plus --check: '$run_line', '$check_line'"

# Runs a documented line in the work directory; its output goes to the file $1.
run_documented() {
  local out="$1" line="$2" started=$SECONDS status
  (cd "$work" && bash -c "$line") >"$out" 2>&1
  status=$?
  echo "== $line: exit status $status after $((SECONDS - started)) s"
  grep '^fatal:' "$out"
  sed -n '/^PLAY RECAP/,$p' "$out"
  return "$status"
}

# ---- Three hosts.
# A test killed outright (a CTest timeout) takes its hosts along: unshare dies with this shell, and
# the host's PID 1, and so its whole namespace, with unshare.
for host in "${hosts[@]}"; do
  setpriv --pdeathsig KILL unshare --mount --pid --fork --kill-child \
    bash "$here/fleet-host.sh" "$work/$host.pid" "$core" "$ctl" "$demo" \
    >"$work/$host.setup" 2>&1 &
  unshare_pid[$host]=$!
done
for host in "${hosts[@]}"; do
  wait_for 30 test -s "$work/$host.pid" || {
    cat "$work/$host.setup" >&2
    die "$host did not come up"
  }
  init_pid[$host]="$(cat "$work/$host.pid")"
done

in_host() { nsenter --mount --pid --target "${init_pid[$1]}" -- "${@:2}"; }
host_file() { echo "/proc/${init_pid[$1]}/root$2"; }
sha_of() { sha256sum "$1" 2>/dev/null | cut -d' ' -f1; }
command_sha() { sha_of "$(host_file "$1" /opt/tessarine/tessarine-command)"; }
# The Core's log messages that contain a text, one "timestamp<TAB>message" per line.
log_lines_with() {
  cat "$(host_file "$1" /var/log/tessarine)"/core.*.log 2>/dev/null |
    python3 -c '
import json, sys
for raw in sys.stdin:
    try:
        line = json.loads(raw)
    except ValueError:
        continue
    message = line.get("fields", {}).get("message", "")
    if sys.argv[1] in message:
        print(line["timestamp"] + "\t" + message)' "$2"
}
# Files of the install directory that are none of the Core's: a staged build left behind.
staged_leftovers() {
  local file
  for file in "$(host_file "$1" /opt/tessarine)"/*; do
    [[ "$(basename "$file")" == tessarine-* ]] || basename "$file"
  done
}

for host in "${hosts[@]}"; do
  wait_for 30 in_host "$host" /opt/tessarine/tessarine-ctl status >/dev/null 2>&1 ||
    die "$host: the Core does not report a running Command"
done

{
  echo "[tessarine]"
  for host in "${hosts[@]}"; do echo "$host ansible_nsenter_pid=${init_pid[$host]}"; done
  echo
  echo "[tessarine:vars]"
  echo "ansible_connection=community.docker.nsenter"
  echo "ansible_become=false"
  echo "ansible_remote_tmp=/run/ansible-tmp"
} >"$work/hosts.ini"

v1="$(sha_of "$demo")" v2="$(sha_of "$good")"
[[ "$v1" != "$v2" && "$v1" != "$(sha_of "$crashing")" ]] ||
  die "the builds must differ from the installed Command by SHA-256"

asked_count() { log_lines_with "$1" "APPLY_UPDATE received" | wc -l; }

# ---- 0. Variables that make no roll-out: refused on the controller, no host is touched.
cp "$good" "$work/my-command-2.0"
while IFS='|' read -r name args message; do
  (cd "$work" && eval "ansible-playbook -i hosts.ini rollout.yml $args") >"$work/refused.out" 2>&1
  status=$?
  ((status != 0)) || fail "$name: exit status 0"
  grep -qF "$message" "$work/refused.out" || fail "$name: no '$message' in the output"
  ! grep -Eq '^host[0-9]' "$work/refused.out" || fail "$name: the play went on to the hosts"
done <<'CASES'
no build|-e tessarine_hosts=all|give exactly one of -e tessarine_command=PATH and -e tessarine_core=PATH
two builds|-e tessarine_command=my-command-2.0 -e tessarine_core=my-command-2.0|give exactly one of
grace for the Core|-e tessarine_core=my-command-2.0 -e tessarine_wait=grace|tessarine_wait takes only grace, and only with tessarine_command
an unknown wait|-e tessarine_command=my-command-2.0 -e tessarine_wait=later|tessarine_wait takes only grace
no such build|-e tessarine_command=my-command-9.9|/my-command-9.9 is not a regular file
a directory|-e tessarine_command=.|is not a regular file
CASES
for host in "${hosts[@]}"; do
  [[ "$(asked_count "$host")" == 0 ]] || fail "a refused roll-out asked $host's Core for an update"
done

# ---- 1. A build that crashes in its crash window: rolled back on host1, the roll-out stops.
cp "$crashing" "$work/my-command-2.0"
run_documented "$work/crashing.out" "$run_line"
status=$?
((status != 0)) || fail "the roll-out of a crashing build exited with 0"
grep -q 'host1: update rolled_back' "$work/crashing.out" ||
  fail "the output does not name host1 and its rollback"
grep -Eq '^host1 +: .*failed=1' "$work/crashing.out" || fail "the recap does not show host1 failed"
for host in host2 host3; do
  ! grep -q "$host" "$work/crashing.out" || fail "the crashing roll-out reached $host"
  [[ "$(asked_count "$host")" == 0 ]] ||
    fail "$host's Core was asked for an update"
done
[[ -n "$(log_lines_with host1 "rolling back")" ]] || fail "host1's Core logged no rollback"
for host in "${hosts[@]}"; do
  [[ "$(command_sha "$host")" == "$v1" ]] || fail "$host does not run the first build after the rollback"
  [[ -z "$(staged_leftovers "$host")" ]] || fail "$host keeps $(staged_leftovers "$host")"
done
((failures == 0)) || cat "$work/crashing.out" >&2

# ---- 2. --check with the good build: every host would change, none is asked.
cp "$good" "$work/my-command-2.0"
run_documented "$work/check.out" "$check_line" || fail "the check run exited with $?"
for host in "${hosts[@]}"; do
  grep -Eq "^$host +: .*changed=[1-9]" "$work/check.out" || fail "the check run does not report $host as to be changed"
  [[ "$(command_sha "$host")" == "$v1" ]] || fail "the check run changed $host's Command"
  [[ -z "$(staged_leftovers "$host")" ]] || fail "the check run left $(staged_leftovers "$host") on $host"
done
[[ "$(asked_count host1)" == 1 ]] ||
  fail "the check run asked host1's Core for an update"
((failures == 0)) || cat "$work/check.out" >&2

# ---- 3. The good build, host after host: each asked only once the one before has settled.
run_documented "$work/good.out" "$run_line" || fail "the roll-out of the good build exited with $?"
for host in "${hosts[@]}"; do
  [[ "$(command_sha "$host")" == "$v2" ]] || fail "$host does not run the good build"
  [[ -z "$(staged_leftovers "$host")" ]] || fail "$host keeps $(staged_leftovers "$host")"
done
# When each host's Core took the good build: the last "swap complete" of its log.
swaps=()
for host in "${hosts[@]}"; do
  swaps+=("$(log_lines_with "$host" "Binary swap complete" | tail -n 1 | cut -f1)")
done
python3 - "${swaps[@]}" <<'ORDER' || fail "the hosts were not updated one after the other: ${swaps[*]}"
import sys
from datetime import datetime
# A host's update settles no sooner than its 10-second crash window has passed.
stamps = [datetime.fromisoformat(s.rstrip("Z")) for s in sys.argv[1:]]
sys.exit(0 if all((b - a).total_seconds() >= 10 for a, b in zip(stamps, stamps[1:])) else 1)
ORDER
((failures == 0)) || cat "$work/good.out" >&2

# ---- 4. The same roll-out again: nothing to do anywhere.
run_documented "$work/again.out" "$run_line" || fail "the second roll-out exited with $?"
for host in "${hosts[@]}"; do
  grep -Eq "^$host +: .*changed=0 " "$work/again.out" || fail "the second roll-out changed $host"
done
[[ "$(asked_count host3)" == 1 ]] ||
  fail "the second roll-out asked host3's Core again"
((failures == 0)) || cat "$work/again.out" >&2

# ---- 5. Two hosts a batch: host1 rolls the build back, host2 of the same batch installs it, and
# host3 of the next batch is never reached.
cp "$fake" "$work/my-command-3.0"
printf '\nFAKETAG=partial\n' >>"$work/my-command-3.0"
echo "exit=1 delay_ms=1000" >"$(host_file host1 /opt/tessarine/behaviour.partial)"
v3="$(sha_of "$work/my-command-3.0")"
run_documented "$work/batch.out" "${run_line/my-command-2.0/my-command-3.0} -e tessarine_batch=2"
status=$?
((status != 0)) || fail "the roll-out in batches of two exited with 0"
grep -q 'host1: update rolled_back' "$work/batch.out" || fail "the output does not name host1 and its rollback"
[[ "$(command_sha host1)" == "$v2" ]] || fail "host1 does not run the good build after the rollback"
[[ "$(command_sha host2)" == "$v3" ]] || fail "host2 did not install the build with host1"
[[ "$(command_sha host3)" == "$v2" && "$(asked_count host3)" == 1 ]] || fail "the roll-out went on to host3"
! grep -q host3 "$work/batch.out" || fail "the roll-out in batches of two reached host3"
((failures == 0)) || cat "$work/batch.out" >&2

if ((failures)); then
  echo "$failures fleet check(s) failed" >&2
  exit 1
fi
echo "fleet roll-out checks passed"
