#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the quality gates
# need; does nothing when they are all there already.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost-dev libcli11-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libpugixml-dev libcrypt-dev libexpat1-dev
  clang libclang-rt-14-dev valgrind g++-multilib libc6-dev-i386
  tzdata openssl sblim-wbemcli util-linux procps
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
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
