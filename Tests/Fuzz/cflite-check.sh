#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The fuzzing cluster's build contract, checked on this machine: runs
# .clusterfuzzlite/build.sh with the variables set as the cluster sets them,
# checks that it compiled with those and nothing of ours (no -Werror), that
# $OUT holds each fuzzer with its seed corpus (every input of
# Tests/Fuzz/corpus/<target>) and its options, then runs every fuzzer in $OUT
# on its seed corpus for a bounded number of runs. A smoke run, not a timing.
#
#   cflite-check.sh SOURCE_ROOT SCRATCH CLANG CLANGXX
set -uo pipefail
src=$1 scratch=$2 cc=$3 cxx=$4
out=$scratch/out
fail() { echo "cflite-check: $*" >&2; exit 1; }
rm -rf "$out" "$scratch/run"
mkdir -p "$out" "$scratch/run"

# The compilers by paths of their own, so that a compiler build.sh chose
# itself shows in the compile commands.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\nexec %s "$@"\n' "$cc" >"$scratch/bin/cluster-cc"
printf '#!/bin/sh\nexec %s "$@"\n' "$cxx" >"$scratch/bin/cluster-c++"
chmod +x "$scratch/bin/cluster-cc" "$scratch/bin/cluster-c++"
cc=$scratch/bin/cluster-cc cxx=$scratch/bin/cluster-c++
flags=-fsanitize=address,fuzzer-no-link
(cd "$src" && env CC="$cc" CXX="$cxx" CFLAGS="$flags" CXXFLAGS="$flags" LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
  SANITIZER=address FUZZING_ENGINE=libfuzzer ARCHITECTURE=x86_64 OUT="$out" WORK="$scratch/work" \
  JOBS="${JOBS:-4}" bash .clusterfuzzlite/build.sh) >"$scratch/build.log" 2>&1 \
  || { tail -40 "$scratch/build.log"; fail "build.sh failed (log: $scratch/build.log)"; }

python3 - "$scratch/work/zuledxe-fuzz/compile_commands.json" "$cc" "$cxx" "$flags" <<'PY' || exit 1
import json, shlex, sys
commands, cc, cxx, flags = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
for entry in json.load(open(commands)):
    words = shlex.split(entry["command"])
    if words[0] not in (cc, cxx) or flags not in words or any(w.startswith("-Werror") for w in words):
        sys.exit(f"cflite-check: {entry['file']} was not compiled with the contract's compiler and flags alone: {entry['command']}")
PY

fuzzers=0
for program in "$out"/*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  target=${program##*/}
  fuzzers=$((fuzzers + 1))
  [ -f "$out/$target.options" ] || fail "no $target.options in $out"
  grep -q '^\[libfuzzer\]$' "$out/$target.options" || fail "$target.options has no [libfuzzer] section"
  zip=$out/${target}_seed_corpus.zip
  [ -f "$zip" ] || fail "no ${target}_seed_corpus.zip in $out"
  corpus=$scratch/run/$target/corpus
  mkdir -p "$corpus"
  # Every input of the repository's corpus, flat, byte for byte.
  python3 - "$zip" "$src/Tests/Fuzz/corpus/$target" "$corpus" <<'PY' || exit 1
import os, sys, zipfile
archive, seeds, into = sys.argv[1:]
with zipfile.ZipFile(archive) as z:
    names = z.namelist()
    if sorted(names) != sorted(os.listdir(seeds)):
        sys.exit(f"cflite-check: {archive} holds {len(names)} inputs, {seeds} {len(os.listdir(seeds))}")
    for name in names:
        if "/" in name or z.read(name) != open(os.path.join(seeds, name), "rb").read():
            sys.exit(f"cflite-check: {archive}: {name} is not the seed input")
    z.extractall(into)
PY
  options=()
  while IFS='=' read -r key value; do
    key=${key// /} value=${value// /}
    [ -n "$key" ] && [ -n "$value" ] && [[ $key != \[* ]] && options+=("-$key=$value")
  done <"$out/$target.options"
  "$program" "${options[@]}" -runs=1000 -max_total_time=10 -artifact_prefix="$scratch/run/$target/" "$corpus" \
    >"$scratch/run/$target.log" 2>&1 || { tail -30 "$scratch/run/$target.log"; fail "$target failed on its seed corpus"; }
  grep -q '^Done [0-9]* runs' "$scratch/run/$target.log" || fail "$target did not finish its runs ($scratch/run/$target.log)"
  echo "$target: $(grep '^Done' "$scratch/run/$target.log")"
done
[ "$fuzzers" -gt 0 ] || fail "build.sh left no fuzzer in $out"
