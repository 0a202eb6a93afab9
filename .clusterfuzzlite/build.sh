#!/bin/bash -eu
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds every fuzz target of Tests/Fuzz the way a fuzzing cluster
# (ClusterFuzzLite, OSS-Fuzz) asks: with its $CC, $CXX, $CFLAGS, $CXXFLAGS and
# $LIB_FUZZING_ENGINE, run from the source root, scratch in
# $WORK. Leaves in $OUT each fuzzer, <target>_seed_corpus.zip from
# Tests/Fuzz/corpus/<target> and <target>.options.
#
# No -Werror (the cluster's newer clang warns differently) and no build type,
# so that the contract's flags decide how the code is compiled; the fuzz
# build adds only its coverage allowlist (the driver and zulesim's scenario
# loader are what the fuzzers explore).
src=$PWD
if [ ! -f "$src/Tests/Fuzz/CMakeLists.txt" ]; then
  echo "build.sh: run it from the source root (no Tests/Fuzz/CMakeLists.txt in $src)" >&2
  exit 2
fi
for var in CC CXX CFLAGS CXXFLAGS LIB_FUZZING_ENGINE OUT; do
  if [ -z "${!var+set}" ]; then
    echo "build.sh: \$$var is not set (the fuzzing cluster sets CC, CXX, CFLAGS, CXXFLAGS, LIB_FUZZING_ENGINE, OUT)" >&2
    exit 2
  fi
done
work=${WORK:-$src/build/cflite-work}/zuledxe-fuzz
# A scratch tree left by other compilers or flags is started afresh: CMake
# keeps the first compiler it was given.
if [ -f "$work/CMakeCache.txt" ] &&
  [ "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$work/CMakeCache.txt")" != "$CXX" ]; then
  rm -rf "$work"
fi
generator="Unix Makefiles"
command -v ninja >/dev/null && generator=Ninja

cmake -S "$src" -B "$work" -G "$generator" \
  -DZULE_TARGET=host -DZULE_FUZZ=ON -DZULE_NO_WERROR=ON -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DZULE_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$work/bin"
cmake --build "$work" --parallel "${JOBS:-$(nproc)}"

mkdir -p "$OUT"
found=0
for program in "$work"/bin/fuzz_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  target=${program##*/fuzz_}
  found=$((found + 1))
  cp "$program" "$OUT/$target"
  if [ -f "$src/Tests/Fuzz/$target.options" ]; then
    cp "$src/Tests/Fuzz/$target.options" "$OUT/$target.options"
  else
    # A boot that outgrows a minute or 2.5 GB is a finding, not a slow input.
    printf '[libfuzzer]\ntimeout = 60\nrss_limit_mb = 2560\n' > "$OUT/$target.options"
  fi
  corpus=$src/Tests/Fuzz/corpus/$target
  rm -f "$OUT/${target}_seed_corpus.zip"
  if [ -d "$corpus" ]; then
    # Flat, one file an input, in name order so the archive is reproducible.
    python3 - "$corpus" "$OUT/${target}_seed_corpus.zip" <<'PY'
import os, sys, zipfile
corpus, archive = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive + ".tmp", "w", zipfile.ZIP_DEFLATED) as out:
    for name in sorted(os.listdir(corpus)):
        path = os.path.join(corpus, name)
        if os.path.isfile(path):
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                out.writestr(info, f.read())
os.replace(archive + ".tmp", archive)
PY
  fi
done
if [ "$found" -eq 0 ]; then
  echo "build.sh: the build made no fuzz_* program in $work/bin" >&2
  exit 1
fi
echo "build.sh: $found fuzzers in $OUT"
