#!/usr/bin/env bash
# Structural rules the build cannot express with include paths alone:
#  - the simulator and zulesim include no driver header (they see only the
#    published headers and the kit's base types), so a wrong constant in the
#    driver cannot be mirrored by the model;
#  - no code outside Kit/X64 touches hardware directly (volatile or inline asm).
set -u
cd "$(dirname "$0")/.."
status=0
driver_include='#include[[:space:]]*[<"](ZuleDxe/|Silicon/|Diagnostics/|Kit/(Hardware|ServiceTables|BaseMemory|ImageData)\.h)'
if hits=$(grep -rnE "$driver_include" Sim Tools/zulesim Tests/Sim 2>/dev/null); then
  echo "simulator code includes driver headers:"; echo "$hits"; status=1
fi
if hits=$(grep -rnE '\bvolatile[[:space:]]+(UINT|INT|unsigned|int|char|void|VOID|const|CONST|auto)|__asm__|\basm[[:space:]]*\(' --include='*.cpp' --include='*.h' ZuleDxe Silicon Diagnostics Kit Include 2>/dev/null \
          | grep -v '^Kit/X64/'); then
  echo "hardware touched outside Kit/X64:"; echo "$hits"; status=1
fi
[ $status -eq 0 ] && echo "structural rules hold"
exit $status
