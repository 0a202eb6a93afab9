#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Proves that check-rules.sh catches what it is there for: on a scratch copy of
# the tree it passes, and each planted breach below makes it fail naming the
# file. Usage: check-rules-test.sh SCRATCH_DIR (emptied and reused).
set -u
src="$(cd "$(dirname "$0")/.." && pwd)"
scratch="${1:?scratch directory}"
rm -rf "$scratch" && mkdir -p "$scratch/Tools" "$scratch/Tests" || exit 1
cp -r "$src/Include" "$src/Kit" "$src/Diagnostics" "$src/Silicon" "$src/ZuleDxe" "$src/Sim" "$scratch/"
cp -r "$src/Tools/zulesim" "$scratch/Tools/" && cp -r "$src/Tests/Sim" "$scratch/Tests/"
cp -r "$src/cmake" "$src/CMakeLists.txt" "$scratch/"

failures=0
if ! out=$(bash "$src/cmake/check-rules.sh" "$scratch"); then
  echo "FAIL the unchanged tree breaks the rules:"; echo "$out"; failures=1
fi

# file | line planted at its end | what the breach is
cases=(
  'Kit/BaseMemory.cpp|#include "Diagnostics/DebugLib.h"|kit reaching up into diagnostics'
  'Diagnostics/Trace.cpp|#include "ZuleDxe/ImageEntry.h"|diagnostics reaching up into the core'
  'Silicon/Timing.cpp|#include "ZuleDxe/Transport/ZuleRegs.h"|silicon reaching up into the transport'
  'ZuleDxe/Transport/Primary.cpp|#include "ZuleDxe/ProtocolTable.h"|the transport reaching up into the core'
  'Include/Protocol/ZuleProtocol.h|#include "Silicon/PciAccess.h"|a published header reaching into the driver'
  'ZuleDxe/ZuleDxe.cpp|#include "Machine.h"|the driver including the simulator'
  'Silicon/PciAccess.cpp|#include <stdio.h>|the driver including a standard header'
  'Sim/Machine.cpp|#include "ZuleDxe/ImageEntry.h"|the simulator including a driver header'
  'Silicon/Timing.cpp|static volatile UINT32 mProbe;|hardware touched outside Kit/X64'
  'cmake/Uefi.cmake|set(ZULE_UEFI_OUT ${CMAKE_SOURCE_DIR}/build/uefi)|a build output in the source tree'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file planted what <<<"$entry"
  cp "$scratch/$file" "$scratch/$file.orig"
  printf '%s\n' "$planted" >>"$scratch/$file"
  if out=$(bash "$src/cmake/check-rules.sh" "$scratch"); then
    echo "FAIL not caught: $what ($file)"; failures=1
  elif ! grep -q "^$file:" <<<"$out"; then
    echo "FAIL $what: the report does not name $file:"; echo "$out"; failures=1
  else
    echo "ok   caught: $what"
  fi
  mv "$scratch/$file.orig" "$scratch/$file"
done
exit $failures
