#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Every C and C++ source git tracks, against the .clang-format that governs
# it (the driver's at the root, the host side's in Sim/, Tools/ and Tests/).
#   cmake/check-format.sh          report the files that differ, exit 1 if any
#   cmake/check-format.sh --fix    rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format-14 -i "${files[@]}"
  exit 0
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! clang-format-14 --dry-run -Werror "${files[@]}" 2> "$log"; then
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' "$log" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /' >&2
  echo "run 'make format' to format them" >&2
  exit 1
fi
