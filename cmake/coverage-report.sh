#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Line and branch coverage of the driver by the host tests of the coverage
# build: an HTML report in build/coverage/ and a summary per driver folder.
# Branches that cannot be taken (exception edges the compiler adds, lines
# without code of their own) are left out, as do lines marked GCOVR_EXCL_LINE
# (code after a call that does not return); docs/reliability.md lists what stays uncovered.
set -euo pipefail
tree=build/coverage-tree
out=build/coverage
rm -rf "$out"
mkdir -p "$out"
log="$out/gcovr.log"

# Prints "lines X% (a out of b) branches Y% (c out of d)" for the filters given.
summary() {
  local args=()
  for filter in "$@"; do args+=(--filter "$filter"); done
  gcovr --root . --object-directory "$tree" --exclude-unreachable-branches --exclude-throw-branches \
    --exclude-directories "$tree/CMakeFiles/[0-9.]+" "${args[@]}" --print-summary --txt "$out/part.txt" 2>>"$log" |
    sed -n 's/^\(lines\|branches\): */\1 /p' | tr '\n' ' '
  rm -f "$out/part.txt"
}

gcovr --root . --object-directory "$tree" --exclude-unreachable-branches --exclude-throw-branches \
  --exclude-directories "$tree/CMakeFiles/[0-9.]+" --filter 'ZuleDxe/' --filter 'Silicon/' --filter 'Diagnostics/' \
  --filter 'Kit/(?!Host/)' --html-details "$out/index.html" --txt "$out/coverage.txt" 2>>"$log"
echo "coverage of the driver by the host tests (lines, branches):"
for folder in ZuleDxe Silicon Diagnostics; do
  printf '  %-12s %s\n' "$folder/" "$(summary "$folder/")"
done
printf '  %-12s %s\n' "Kit/" "$(summary 'Kit/(?!Host/)')"
printf '  %-12s %s\n' "goal folders" "$(summary 'ZuleDxe/' 'Silicon/' 'Diagnostics/')"
echo "HTML report: $out/index.html (uncovered lines: $out/coverage.txt)"
