#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs the Debian packages the build and the tests need, only those that
# are missing, with one apt-get update first. Nothing comes from anywhere else.
# Extra package names on the command line are installed too (tools that only
# a maintainer's task needs, such as the waveform picture, name theirs there).
set -euo pipefail
packages=(
  cmake make ninja-build g++ clang lld llvm
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libtomlplusplus-dev libcli11-dev nlohmann-json3-dev
  qemu-system-x86 ovmf python3 uefitool-cli sbsigntool openssl
  gtkwave clang-format
  libclang-rt-14-dev gcovr
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
