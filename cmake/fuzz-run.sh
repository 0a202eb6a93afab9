#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs every fuzz program of the fuzz build for the same time, all at once,
# then prints one line per target: executions, their rate over the whole run
# and once the corpus was loaded, corpus size, coverage (libFuzzer's count of
# the driver's edges: the fuzz build instruments nothing else but zulesim's
# scenario loader) and findings.
#
#   fuzz-run.sh SECONDS [JOBS]   (from the source root, after the fuzz build)
#
# JOBS above 1 runs each target as libFuzzer's -fork=JOBS: that many child
# processes share the target's corpus, so the targets together keep
# 3 * JOBS cores busy.
#
# Each target grows its corpus in build/fuzz/corpus/TARGET, seeded from the
# repository's Tests/Fuzz/corpus/TARGET; a finding is left in
# build/fuzz/findings/TARGET with libFuzzer's report beside it in the log.
# Exit status 1 when anything was found, 2 for a bad argument.
set -uo pipefail
seconds=${1:-60}
jobs=${2:-1}
root=build/fuzz
for value in "$seconds" "$jobs"; do
  if ! [[ $value =~ ^[1-9][0-9]{0,6}$ ]]; then
    echo "usage: fuzz-run.sh SECONDS [JOBS] (whole numbers from 1; got '$value')" >&2
    exit 2
  fi
done
targets=()
for program in "$root"/bin/fuzz_*; do
  [ -x "$program" ] && targets+=("${program##*/fuzz_}")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz-run.sh: no fuzz program in $root/bin (make fuzz builds them)" >&2
  exit 2
fi
fork=()
[ "$jobs" -gt 1 ] && fork=(-fork="$jobs")
pids=()
echo "==> fuzz: ${#targets[@]} targets for $seconds s each, all at once (logs in $root/TARGET.log)" >&2
for t in "${targets[@]}"; do
  mkdir -p "$root/corpus/$t" "$root/findings/$t"
  cp -n Tests/Fuzz/corpus/$t/* "$root/corpus/$t/" 2>/dev/null || true
  # A target's own libFuzzer options (Tests/Fuzz/TARGET.options, as the
  # fuzzing cluster takes them) come after the common ones and win.
  options=()
  if [ -f "Tests/Fuzz/$t.options" ]; then
    while IFS='=' read -r key value; do
      key=${key// /} value=${value// /}
      [[ -n $key && -n $value && $key != \#* && $key != \[* ]] && options+=("-$key=$value")
    done <"Tests/Fuzz/$t.options"
  fi
  # The processor time it took, for a rate per core that a busy machine
  # does not halve.
  (
    TIMEFORMAT='%U %S'
    time "$root/bin/fuzz_$t" "${fork[@]}" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
      "${options[@]}" -artifact_prefix="$root/findings/$t/" "$root/corpus/$t" > "$root/$t.log" 2>&1
  ) 2> "$root/$t.cpu" &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"
  echo "==> fuzz: ${targets[$i]} done" >&2
done

status=0
printf '%-15s %12s %10s %10s %10s %8s %10s %9s\n' target executions exec/s 'after load' 'per cpu s' corpus coverage \
  findings
for t in "${targets[@]}"; do
  log="$root/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ -z "$runs" ]; then
    # Fork mode reports as it goes: "#N: cov: C ... exec/s R ...", the last
    # line for the whole run.
    runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -1)
    [ -n "$runs" ] && rate=$((runs / seconds))
  fi
  # libFuzzer's average counts the loading of the corpus in: the rate after
  # it is the executions since its INITED line over the time since then.
  loaded=$(awk '/INITED/ && !n0 { for (f = 1; f <= NF; f++) { if ($f ~ /^#/) n0 = substr($f, 2) + 0; if ($f == "exec/s:") r0 = $(f + 1) + 0 } }
                /^stat::number_of_executed_units/ { n1 = $2 } /^stat::average_exec_per_sec/ { r1 = $2 }
                END { if (n0 && r1 && n1 > n0) { t = n1 / r1 - (r0 ? n0 / r0 : 0); if (t > 0) printf "%d", (n1 - n0) / t } }' "$log")
  per_cpu=$(awk -v runs="${runs:-0}" '{ if ($1 + $2 > 0) printf "%d", runs / ($1 + $2) }' "$root/$t.cpu" 2>/dev/null)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$root/corpus/$t" -type f | wc -l)
  found=$(find "$root/findings/$t" -type f | wc -l)
  [ "$found" -gt 0 ] && status=1
  printf '%-15s %12s %10s %10s %10s %8s %10s %9s\n' "$t" "${runs:-?}" "${rate:-?}" "${loaded:-?}" "${per_cpu:-?}" \
    "$corpus" "${cov:-?}" "$found"
done
[ $status -ne 0 ] && echo "findings in $root/findings (reports in $root/*.log)"
exit $status
