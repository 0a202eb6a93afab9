#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs every fuzz program of the fuzz build for the same time, all at once,
# then prints one line per target: executions, their rate, corpus size,
# coverage (libFuzzer's edge count) and findings.
#
#   fuzz-run.sh SECONDS   (from the source root, after the fuzz build)
#
# Each target grows its corpus in build/fuzz/corpus/TARGET, seeded from the
# repository's Tests/Fuzz/corpus/TARGET; a finding is left in
# build/fuzz/findings/TARGET with libFuzzer's report beside it in the log.
# Exit status 1 when anything was found.
set -uo pipefail
seconds=${1:-60}
root=build/fuzz
targets=(firmware_side startup zulesim_input)
pids=()
echo "==> fuzz: ${#targets[@]} targets for $seconds s each, all at once (logs in $root/TARGET.log)" >&2
for t in "${targets[@]}"; do
  mkdir -p "$root/corpus/$t" "$root/findings/$t"
  cp -n Tests/Fuzz/corpus/$t/* "$root/corpus/$t/" 2>/dev/null || true
  "$root/bin/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$root/findings/$t/" "$root/corpus/$t" > "$root/$t.log" 2>&1 &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"
  echo "==> fuzz: ${targets[$i]} done" >&2
done

status=0
printf '%-15s %12s %10s %8s %10s %9s\n' target executions exec/s corpus coverage findings
for t in "${targets[@]}"; do
  log="$root/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$root/corpus/$t" -type f | wc -l)
  found=$(find "$root/findings/$t" -type f | wc -l)
  [ "$found" -gt 0 ] && status=1
  printf '%-15s %12s %10s %8s %10s %9s\n' "$t" "${runs:-?}" "${rate:-?}" "$corpus" "${cov:-?}" "$found"
done
[ $status -ne 0 ] && echo "findings in $root/findings (reports in $root/*.log)"
exit $status
