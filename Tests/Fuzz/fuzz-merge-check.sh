#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# cmake/fuzz-merge.sh on a toy target in a scratch checkout: bad arguments
# change nothing (exit 2 with the usage line), an input that adds coverage
# joins the corpus once however many machines sent it, one that adds nothing
# stays out, and one that crashes is refused and named (exit 1).
#
#   fuzz-merge-check.sh SOURCE_ROOT SCRATCH CLANGXX
set -uo pipefail
src=$1 scratch=$2 cxx=$3
fail() { echo "fuzz-merge-check: $*" >&2; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch/checkout/fuzz/bin" "$scratch/checkout/Tests/Fuzz/corpus/toy" "$scratch/m1/toy" "$scratch/m2/toy"
cat >"$scratch/toy.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
#include <cstdlib>
// Each first byte is a branch of its own; "!" crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0]) {
    case 'a': return 1 - 1;
    case 'b': return 2 - 2;
    case '!': std::abort();
  }
  return 0;
}
CPP
"$cxx" -g -fsanitize=fuzzer "$scratch/toy.cpp" -o "$scratch/checkout/fuzz/bin/fuzz_toy" || fail "cannot build the toy target"
cd "$scratch/checkout" || exit 1
printf 'a' >Tests/Fuzz/corpus/toy/seed-a
printf 'b1' >"$scratch/m1/toy/new-b"
printf 'b1' >"$scratch/m2/toy/same-b"  # the same input from a second machine
printf 'a2' >"$scratch/m2/toy/more-a"  # nothing new
printf '!' >"$scratch/m2/toy/crash"
merge() { FUZZ_ROOT=fuzz bash "$src/cmake/fuzz-merge.sh" "$@" >"$scratch/out" 2>&1; }

mkdir -p "$scratch/typo/toyy" "$scratch/empty"
for args in "" "$scratch/missing" "$scratch/typo" "$scratch/empty" "$scratch/m1 $scratch/typo"; do
  # shellcheck disable=SC2086
  merge $args
  status=$?
  [ "$status" -eq 2 ] || fail "'$args': exit $status, not 2: $(cat "$scratch/out")"
  grep -q '^usage: make fuzz-merge FROM="DIR..."' "$scratch/out" || fail "'$args': no usage line: $(cat "$scratch/out")"
  [ "$(ls Tests/Fuzz/corpus/toy)" = "seed-a" ] || fail "'$args' changed the corpus"
done

merge "$scratch/m1" "$scratch/m2"
status=$?
[ "$status" -eq 1 ] || fail "a crashing input: exit $status, not 1: $(cat "$scratch/out")"
grep -q "refused, crashes or hangs fuzz_toy: $scratch/m2/toy/crash" "$scratch/out" || fail "the crash is not named: $(cat "$scratch/out")"
grep -q "^toy: 4 inputs, 1 added to Tests/Fuzz/corpus/toy, 1 refused$" "$scratch/out" || fail "summary: $(cat "$scratch/out")"
for f in Tests/Fuzz/corpus/toy/*; do
  [ "$(cat "$f")" != '!' ] || fail "the crashing input joined the corpus"
done
[ "$(find Tests/Fuzz/corpus/toy -type f | wc -l)" -eq 2 ] || fail "corpus: $(ls Tests/Fuzz/corpus/toy)"

# Merged again: nothing new, nothing refused.
merge "$scratch/m1"
status=$?
[ "$status" -eq 0 ] || fail "a second merge: exit $status: $(cat "$scratch/out")"
grep -q "^toy: 1 inputs, 0 added" "$scratch/out" || fail "second summary: $(cat "$scratch/out")"
echo "fuzz-merge-check: passed"
