#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Line and branch coverage of the driver by the host tests of the coverage
# build: an HTML report in build/coverage/ and a summary per driver folder.
# Branches that cannot be taken (exception edges the compiler adds, lines
# marked unreachable) are left out, as gcovr's options below say.
set -euo pipefail
tree=build/coverage-tree
out=build/coverage
rm -rf "$out"
mkdir -p "$out"
common=(--root . --object-directory "$tree" --exclude-unreachable-branches --exclude-throw-branches
        --filter 'ZuleDxe/' --filter 'Silicon/' --filter 'Diagnostics/' --filter 'Kit/(?!Host/)')
gcovr "${common[@]}" --html-details "$out/index.html" --txt "$out/coverage.txt" --print-summary > "$out/summary.txt"
echo "per folder (lines, branches):"
for folder in ZuleDxe Silicon Diagnostics Kit; do
  filter="$folder/"
  [ "$folder" = Kit ] && filter='Kit/(?!Host/)'
  gcovr --root . --object-directory "$tree" --exclude-unreachable-branches --exclude-throw-branches \
    --filter "$filter" --print-summary -o /dev/null 2>/dev/null | sed -n "s/^\(lines\|branches\): */\1 /p" |
    tr '\n' ' ' | sed "s/^/  $folder: /; s/\$/\n/"
done
echo "ZuleDxe/, Silicon/ and Diagnostics/ together:"
gcovr --root . --object-directory "$tree" --exclude-unreachable-branches --exclude-throw-branches \
  --filter 'ZuleDxe/' --filter 'Silicon/' --filter 'Diagnostics/' --print-summary -o /dev/null | sed 's/^/  /'
echo "HTML report: $out/index.html"
