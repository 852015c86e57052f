#!/usr/bin/env bash
# Installs what building and testing tessarine-core needs, from Debian's packages.
# Packages already present are skipped; nothing is installed by any other means.
#   install-deps.sh          what building and running the Core needs
#   install-deps.sh --test   also the real peers the tests drive (node_exporter, Ansible),
#                            Prometheus (its promtool checks the figures file) and strace,
#                            which holds the Core's flushes in a fault test
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libasio-dev nlohmann-json3-dev libfmt-dev libssl3
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev procps util-linux
  scdoc lintian bash-completion systemd dbus
)
if [[ ${1:-} == --test ]]; then
  packages+=(prometheus-node-exporter prometheus ansible ansible-lint strace)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
