#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs the Debian packages of the named groups, only those that are
# missing, with one apt-get update first. Nothing comes from anywhere else.
#   install-deps.sh GROUP... [-- PACKAGE...]
# Each make target names the groups it uses, so that a target installs what
# it needs and no more; `install-deps.sh all` installs every group. Package
# names after `--` are installed too (tools that only a maintainer's task
# needs, such as the waveform picture, name theirs there).
# Everything this prints goes to standard error: a target's standard output
# may be a report, and apt's progress must never land in it.
set -euo pipefail
exec 1>&2

# One line per group: adding a package to a task is a one-word change here.
declare -A groups=(
  [build]="cmake make ninja-build g++"                             # the host build itself
  [sim]="libtomlplusplus-dev libcli11-dev nlohmann-json3-dev libunicorn-dev"  # the simulator and zulesim: libraries, the emulated processor
  [tests]="googletest libgtest-dev libgmock-dev libbenchmark-dev python3"  # the host tests, checks and benchmark
  [efi]="clang lld llvm python3"                                   # ZuleDxe.efi and its firmware file
  [firmware]="ovmf"                                                # the firmware images start from Debian's OVMF
  [qemu]="qemu-system-x86 ovmf"                                    # the QEMU runs
  [uefitool]="uefitool-cli"                                        # the independent parser of the firmware image
  [sign]="sbsigntool openssl"                                      # signed images for Secure Boot
  [waveform]="gtkwave"                                             # its converter reads zulesim's waveform
  [format]="clang-format"
  [fuzz]="clang lld llvm libclang-rt-14-dev"
  [coverage]="gcovr"
)

usage() {
  echo "usage: install-deps.sh GROUP... [-- PACKAGE...]; groups: all $(printf "%s\n" "${!groups[@]}" | sort | tr "\n" " ")"
  exit 2
}

[ $# -gt 0 ] || usage
packages=()
while [ $# -gt 0 ]; do
  case $1 in
    --) shift; packages+=("$@"); break ;;
    all) for g in "${!groups[@]}"; do read -ra more <<<"${groups[$g]}"; packages+=("${more[@]}"); done ;;
    *)
      [ -n "${groups[$1]+set}" ] || { echo "install-deps.sh: unknown group '$1'"; usage; }
      read -ra more <<<"${groups[$1]}"
      packages+=("${more[@]}")
      ;;
  esac
  shift
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root, or install them with apt-get)"
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
