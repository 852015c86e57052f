#!/usr/bin/env bash
# Lays out and builds tessarine-core_<version>_<arch>.deb with dpkg-deb. Called by the build
# (target "deb"); every input comes as an argument:
#   build-deb.sh OUT_DIR VERSION CORE_BIN CTL_BIN UNIT_FILE MAN_DIR SOURCE_DIR
# The Core and tessarine-ctl go to /opt/tessarine (the Command's home; the package ships no
# Command), tessarine-ctl also to /usr/bin by a link, the unit to /lib/systemd/system.
set -euo pipefail

out="$1" version="${2#v}" core="$3" ctl="$4" unit="$5" man="$6" src="$7"
arch="$(dpkg --print-architecture)"
root="$out/deb-root"
deb="$out/tessarine-core_${version}_${arch}.deb"

rm -rf "$root"
install -d -m 0755 "$root/DEBIAN" "$root/opt/tessarine" "$root/usr/bin" \
  "$root/lib/systemd/system" "$root/usr/share/man/man8" \
  "$root/usr/share/bash-completion/completions" "$root/usr/share/doc/tessarine-core" \
  "$root/usr/share/doc/tessarine-core/examples" \
  "$root/usr/share/lintian/overrides"

for bin in "$core" "$ctl"; do
  install -m 0755 "$bin" "$root/opt/tessarine/$(basename "$bin")"
  strip --remove-section=.comment --remove-section=.note --strip-unneeded \
    "$root/opt/tessarine/$(basename "$bin")"
done
ln -s /opt/tessarine/tessarine-ctl "$root/usr/bin/tessarine-ctl"
install -m 0644 "$unit" "$root/lib/systemd/system/tessarine-core.service"
# The unit stays as `-m install` writes it; what the package adds comes as drop-ins.
install -d -m 0755 "$root/lib/systemd/system/tessarine-core.service.d"
install -m 0644 "$src/packaging/rollback.conf" "$root/lib/systemd/system/tessarine-core.service.d/rollback.conf"
install -m 0644 "$src/packaging/watchdog.conf" "$root/lib/systemd/system/tessarine-core.service.d/watchdog.conf"
for page in "$man"/*.8; do
  gzip -9n <"$page" >"$root/usr/share/man/man8/$(basename "$page").gz"
done
install -m 0644 "$src/tools/tessarine-ctl.bash" "$root/usr/share/bash-completion/completions/tessarine-ctl"
install -m 0644 "$src/packaging/debian/copyright" "$root/usr/share/doc/tessarine-core/copyright"
install -m 0644 "$src/ansible/rollout.yml" "$root/usr/share/doc/tessarine-core/examples/rollout.yml"
for doc in operations protocol state-file log-format; do
  gzip -9n <"$src/docs/$doc.md" >"$root/usr/share/doc/tessarine-core/$doc.md.gz"
done
{
  printf 'tessarine-core (%s) unstable; urgency=medium\n\n' "$version"
  printf '  * Release %s.\n\n' "$version"
  printf ' -- Tessarine maintainers <maintainers@tessarine.example>  %s\n' \
    "$(date -u -R -d "@${SOURCE_DATE_EPOCH:-0}")"
} | gzip -9n >"$root/usr/share/doc/tessarine-core/changelog.gz"
install -m 0644 "$src/packaging/debian/lintian-overrides" "$root/usr/share/lintian/overrides/tessarine-core"
for script in postinst prerm postrm; do
  install -m 0755 "$src/packaging/debian/$script" "$root/DEBIAN/$script"
done

# Library dependencies as dpkg-shlibdeps finds them, from a scratch source tree. The C++
# runtime is linked in; libcrypto is opened at run time for SHA-256 when the kernel's
# AF_ALG interface is not there, so its package is named by hand.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/debian"
printf 'Source: tessarine-core\n\nPackage: tessarine-core\nArchitecture: any\n' >"$scratch/debian/control"
shlibs="$(cd "$scratch" && dpkg-shlibdeps -O "$root/opt/tessarine/tessarine-core" \
  "$root/opt/tessarine/tessarine-ctl" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"

size="$(du -sk --exclude=DEBIAN "$root" | cut -f1)"
cat >"$root/DEBIAN/control" <<CONTROL
Package: tessarine-core
Version: $version
Architecture: $arch
Maintainer: Tessarine maintainers <maintainers@tessarine.example>
Installed-Size: $size
Depends: $shlibs, libssl3 | libssl3t64, procps
Recommends: systemd
Section: admin
Priority: optional
Description: supervisor that keeps one Command program running
 tessarine-core runs as root under systemd and keeps one program, the Command,
 alive: it restarts it after crashes with growing delays, raises a distress flag
 when it keeps crashing, replaces it on request with a rollback when the new one
 crashes at once, and can replace its own executable. tessarine-ctl steers it
 over a local control socket.
 .
 The Command is not part of this package: install it as
 /opt/tessarine/tessarine-command.
CONTROL
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
