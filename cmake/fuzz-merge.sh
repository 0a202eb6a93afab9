#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Merges fuzz corpora brought back from other machines into the repository's
# seed corpus: of each target's incoming inputs, those that add coverage to
# Tests/Fuzz/corpus/TARGET go there (libFuzzer's -merge=1, so the corpus
# grows by the few that matter, never by the rest). An input that crashes or
# hangs the target is refused and named: it is a finding, not a seed.
#
#   fuzz-merge.sh DIR...   (from the source root, after the fuzz build)
#
# Each DIR holds one folder per target, named after it, as build/fuzz/corpus
# does. Exit status 0 when everything was merged, 1 when an input was refused
# (the others are merged) or a merge failed, 2 for a bad argument (then
# nothing is merged).
set -uo pipefail
root=${FUZZ_ROOT:-build/fuzz}  # the fuzz build; another for the tests
targets=()
for program in "$root"/bin/fuzz_*; do
  [ -x "$program" ] && targets+=("${program##*/fuzz_}")
done
usage() { echo "usage: make fuzz-merge FROM=\"DIR...\" (each DIR with one folder per target: ${targets[*]:-none built})" >&2; }
bad() {
  echo "fuzz-merge: $*" >&2
  usage
  exit 2
}
[ ${#targets[@]} -gt 0 ] || bad "no fuzz program in $root/bin (make fuzz-build builds them)"
[ $# -gt 0 ] || bad "no corpus folder given"
is_target() {
  local t
  for t in "${targets[@]}"; do [ "$t" = "$1" ] && return 0; done
  return 1
}
# Every argument is checked before anything is merged.
for dir in "$@"; do
  [ -d "$dir" ] || bad "$dir: not a directory"
  known=0
  for entry in "$dir"/* "$dir"/.[!.]*; do
    [ -e "$entry" ] || continue
    name=${entry##*/}
    [ -d "$entry" ] && is_target "$name" || bad "$entry: not a folder named after a fuzz target"
    known=$((known + 1))
  done
  [ "$known" -gt 0 ] || bad "$dir: holds no target folder"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-merge.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
status=0
for t in "${targets[@]}"; do
  incoming=()
  for dir in "$@"; do [ -d "$dir/$t" ] && incoming+=("$dir/$t"); done
  [ ${#incoming[@]} -gt 0 ] || continue
  program=$root/bin/fuzz_$t
  run=(-timeout=60 -rss_limit_mb=2048 -artifact_prefix="$scratch/")
  # Replays every input first, all in one process; only when one fails is
  # each run alone to name the ones that crash.
  refused=()
  if ! find "${incoming[@]}" -type f -print0 | xargs -0 -r "$program" "${run[@]}" >"$scratch/$t.replay.log" 2>&1; then
    while IFS= read -r -d '' input; do
      "$program" "${run[@]}" "$input" >"$scratch/one.log" 2>&1 || refused+=("$input")
    done < <(find "${incoming[@]}" -type f -print0)
  fi
  mkdir -p "$scratch/$t"
  inputs=0
  while IFS= read -r -d '' input; do
    inputs=$((inputs + 1))
    for r in "${refused[@]}"; do [ "$r" = "$input" ] && continue 2; done
    # Named by content, as libFuzzer names them: the same input from two
    # machines is one file.
    cp "$input" "$scratch/$t/$(sha1sum <"$input" | cut -d' ' -f1)"
  done < <(find "${incoming[@]}" -type f -print0)
  corpus=Tests/Fuzz/corpus/$t
  mkdir -p "$corpus"
  before=$(find "$corpus" -type f | wc -l)
  if ! "$program" -merge=1 "${run[@]}" "$corpus" "$scratch/$t" >"$scratch/$t.merge.log" 2>&1; then
    tail -20 "$scratch/$t.merge.log" >&2
    echo "fuzz-merge: $t: the merge failed" >&2
    status=1
    continue
  fi
  added=$(($(find "$corpus" -type f | wc -l) - before))
  echo "$t: $inputs inputs, $added added to $corpus, ${#refused[@]} refused"
  for r in "${refused[@]}"; do
    echo "  refused, crashes or hangs fuzz_$t: $r (replay: $program $r)"
    status=1
  done
done
exit $status
