#!/usr/bin/env bash
# Checks the built package: its exact file list with owners and modes, its control fields and
# maintainer scripts, that its unit is byte for byte what `tessarine-core -m install` writes,
# that its man pages and completion work, and that lintian finds no error.
#   check-deb.sh DEB UNIT_FILE CORE_BIN
set -uo pipefail

deb="$1" unit="$2" core="$3"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# ---- File list: mode, owner and path (and link target) of every entry.
dpkg-deb -c "$deb" | awk '{ line = $1 " " $2 " " $6; for (i = 7; i <= NF; i++) line = line " " $i; print line }' \
  >"$work/list"
cat >"$work/expected" <<'LIST'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/tessarine-core.service
drwxr-xr-x root/root ./lib/systemd/system/tessarine-core.service.d/
-rw-r--r-- root/root ./lib/systemd/system/tessarine-core.service.d/rollback.conf
-rw-r--r-- root/root ./lib/systemd/system/tessarine-core.service.d/watchdog.conf
drwxr-xr-x root/root ./opt/
drwxr-xr-x root/root ./opt/tessarine/
-rwxr-xr-x root/root ./opt/tessarine/tessarine-core
-rwxr-xr-x root/root ./opt/tessarine/tessarine-ctl
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
lrwxrwxrwx root/root ./usr/bin/tessarine-ctl -> /opt/tessarine/tessarine-ctl
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/tessarine-ctl
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/tessarine-core/
-rw-r--r-- root/root ./usr/share/doc/tessarine-core/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tessarine-core/copyright
drwxr-xr-x root/root ./usr/share/doc/tessarine-core/examples/
-rw-r--r-- root/root ./usr/share/doc/tessarine-core/examples/rollout.yml
-rw-r--r-- root/root ./usr/share/doc/tessarine-core/log-format.md.gz
-rw-r--r-- root/root ./usr/share/doc/tessarine-core/operations.md.gz
-rw-r--r-- root/root ./usr/share/doc/tessarine-core/protocol.md.gz
-rw-r--r-- root/root ./usr/share/doc/tessarine-core/state-file.md.gz
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/tessarine-core
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/tessarine-core.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/tessarine-ctl.8.gz
LIST
sort -k3 "$work/list" -o "$work/list"
sort -k3 "$work/expected" -o "$work/expected"
diff -u "$work/expected" "$work/list" >&2 || fail "file list differs (- expected, + in the package)"

# ---- Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
name="$(basename "$deb" .deb)"
[[ "$(field Package)" == tessarine-core ]] || fail "Package: $(field Package)"
[[ "$name" == "tessarine-core_$(field Version)_$(field Architecture)" ]] ||
  fail "file name $name does not match Version $(field Version) and Architecture $(field Architecture)"
[[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
[[ "$(field Version)" =~ ^[0-9][0-9A-Za-z.+~-]*$ ]] || fail "Version: $(field Version)"
[[ "$(field Section)" == admin && "$(field Priority)" == optional ]] || fail "Section/Priority"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[[ "$(field Installed-Size)" =~ ^[0-9]+$ ]] || fail "Installed-Size: $(field Installed-Size)"
for dep in libc6 libssl3 procps; do
  [[ ", $(field Depends)," == *", $dep "* || ", $(field Depends)," == *", $dep,"* ]] ||
    fail "Depends lacks $dep: $(field Depends)"
done
# The C++ runtime is linked in: the package must not pull it in, and the programs must not
# need it.
[[ ", $(field Depends)," != *"libstdc++"* ]] || fail "Depends names libstdc++: $(field Depends)"
[[ -n "$(field Description)" ]] || fail "no Description"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [[ -x "$work/control/$script" ]] || fail "no executable $script"
done
grep -q 'systemctl enable tessarine-core.service' "$work/control/postinst" || fail "postinst does not enable"
grep -q 'systemctl stop tessarine-core.service' "$work/control/prerm" || fail "prerm does not stop"
grep -q 'systemctl daemon-reload' "$work/control/postrm" || fail "postrm does not reload"
(cd "$work/control" && [[ -s md5sums ]]) || fail "no md5sums"

# ---- The unit: byte for byte what the Core's install mode writes when it runs from
# /opt/tessarine (in a private mount namespace, so nothing of the host changes).
dpkg-deb -x "$deb" "$work/root"
cmp "$unit" "$work/root/lib/systemd/system/tessarine-core.service" || fail "packaged unit differs from the build's"
for prog in tessarine-core tessarine-ctl; do
  if objdump -p "$work/root/opt/tessarine/$prog" | grep -q 'NEEDED *libstdc++'; then
    fail "$prog needs libstdc++ at run time"
  fi
done
unshare -m bash -ec '
  mount --make-rprivate /
  for dir in /opt/tessarine /etc/systemd/system /var/log/tessarine; do
    mkdir -p "$dir"
    mount -t tmpfs tmpfs "$dir"
  done
  cp "$1" /opt/tessarine/tessarine-core
  /opt/tessarine/tessarine-core -m install >/dev/null
  cat /etc/systemd/system/tessarine-core.service' _ "$core" >"$work/installed.service" ||
  fail "tessarine-core -m install did not run"
cmp "$work/installed.service" "$work/root/lib/systemd/system/tessarine-core.service" ||
  fail "packaged unit differs from what -m install writes"
grep -qx 'ExecStart=/opt/tessarine/tessarine-core -m svc' "$work/installed.service" || fail "ExecStart"

# ---- Man pages render, and name their commands.
for page in tessarine-core tessarine-ctl; do
  zcat "$work/root/usr/share/man/man8/$page.8.gz" | grep -q "^\.TH \"$page\" \"8\"" ||
    fail "$page.8 has no .TH header"
  text="$(MANWIDTH=200 man -l "$work/root/usr/share/man/man8/$page.8.gz" 2>/dev/null)"
  [[ "$text" == *NAME*"$page"* ]] || fail "man -l $page.8 renders no NAME section"
done
for cmd in ping status clear-distress apply-update core-update logs --wait --timeout; do
  MANWIDTH=200 man -l "$work/root/usr/share/man/man8/tessarine-ctl.8.gz" 2>/dev/null | grep -q -- "$cmd" ||
    fail "tessarine-ctl.8 does not mention $cmd"
done

# ---- Completion: what TAB offers after a few command lines.
complete_line() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _tessarine_ctl tessarine-ctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ \
    "$work/root/usr/share/bash-completion/completions/tessarine-ctl" "$@"
}
expect_completion() {
  local want="$1"; shift
  local got; got="$(complete_line "$@")"
  [[ "$got" == "$want" ]] || fail "completion of '$*': got '$got', want '$want'"
}
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
  expect_completion "apply-update " tessarine-ctl ap
  expect_completion "clear-distress core-update " tessarine-ctl c
  expect_completion "--level " tessarine-ctl logs --l
  expect_completion "info " tessarine-ctl logs --level i
  expect_completion "--help --json --sha256 --timeout --verify --wait " tessarine-ctl core-update /x --
  expect_completion "--help --json --timeout --wait --wait=grace " tessarine-ctl apply-update /x --
  expect_completion "--help --json " tessarine-ctl status --
  expect_completion "help " tessarine-ctl he
else
  fail "bash-completion is not installed (scripts/install-deps.sh installs it)"
fi

# ---- lintian: no error (warnings are printed for the reader).
if command -v lintian >/dev/null; then
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || {
    cat "$work/lintian" >&2
    fail "lintian reports errors"
  }
  cat "$work/lintian"
else
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi

if ((failures)); then
  echo "$failures check(s) failed for $deb" >&2
  exit 1
fi
echo "package checks passed: $deb"
