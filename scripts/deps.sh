#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the quality gates
# need; does nothing when they are all there already.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost-dev libcli11-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libpugixml-dev libcrypt-dev libexpat1-dev
  clang libclang-rt-14-dev valgrind g++-multilib libc6-dev-i386
  tzdata openssl sblim-wbemcli curl util-linux procps tmux bsdextrautils
  dpkg-dev lintian debootstrap debian-archive-keyring
  prometheus prometheus-process-exporter
  libyaml-cpp-dev libre2-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
# Packages with a daemon (prometheus) must not start it: the tests start
# their own servers on free loopback ports. A policy-rc.d that exits 101
# forbids every service start during the install; the machine's own one, if
# any, is put back afterwards.
policy=/usr/sbin/policy-rc.d
saved=$(mktemp)
if [[ -e $policy ]]; then
  cp -p "$policy" "$saved"
  trap '"${sudo[@]}" cp -p "$saved" "$policy"; rm -f "$saved"' EXIT
else
  trap '"${sudo[@]}" rm -f "$policy"; rm -f "$saved"' EXIT
fi
printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
"${sudo[@]}" chmod 755 "$policy"
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
