#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Structural rules the build cannot express with include paths alone:
#  - the driver's layers include only downwards: kit < diagnostics < silicon <
#    transport < core (the published headers and the kit's base types sit at
#    the bottom with the kit), so a module never reaches up into one that
#    uses it;
#  - the simulator lives beside the driver, never inside it: no driver file
#    includes anything but driver and published headers, and the simulator and
#    zulesim include no driver header (they see only the published headers and
#    the kit's base types), so a wrong constant in the driver cannot be
#    mirrored by the model;
#  - no code outside Kit/X64 touches hardware directly (volatile or inline asm);
#  - the build files write nothing into the source tree (outputs go below the
#    build tree; only the presets choose build/ for it), so a read-only
#    checkout builds.
#
# Usage: check-rules.sh [SOURCE_ROOT]   (default: the tree this script is in)
# Exit status 0 when every rule holds, 1 otherwise, with one line per breach.
set -u
cd "${1:-$(dirname "$0")/..}" || exit 1
status=0

# Layer of a source file by its folder; empty for files outside the driver.
layer_of_file() {
  case "$1" in
    Include/*|Kit/*)      echo 0 ;;
    Diagnostics/*)        echo 1 ;;
    Silicon/*)            echo 2 ;;
    ZuleDxe/Transport/*)  echo 3 ;;
    ZuleDxe/*)            echo 4 ;;
  esac
}

# Layer of a quoted include as the driver's include paths resolve it; empty
# for a header the driver does not have (a simulator or tool header).
layer_of_include() {
  case "$1" in
    Protocol/*|Guid/*|ZuleMessageHeader.h|ZuleFirmwareStatus.h|ZuleVersionQueries.h|KitTypes.h|KitTables.h|Kit/*) echo 0 ;;
    KitHostBackend.h)     echo host ;;
    Diagnostics/*)        echo 1 ;;
    Silicon/*)            echo 2 ;;
    ZuleDxe/Transport/*)  echo 3 ;;
    ZuleDxe/*)            echo 4 ;;
  esac
}

layer_names=(kit diagnostics silicon transport core)
breaches=""
while IFS=: read -r file line text; do
  own=$(layer_of_file "$file")
  header=$(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' <<<"$text")
  if [ -z "$header" ]; then
    # Standard headers only in the host back-end, which runs in the simulator.
    case "$file" in Kit/Host/*) continue ;; esac
    breaches+="$file:$line: ${text#"${text%%[![:space:]]*}"} (the driver has no standard headers)"$'\n'
    continue
  fi
  target=$(layer_of_include "$header")
  if [ -z "$target" ]; then
    breaches+="$file:$line: includes \"$header\", which is not a driver or published header"$'\n'
  elif [ "$target" = host ]; then
    case "$file" in Kit/Host/*) ;; *)
      breaches+="$file:$line: includes the simulator's back-end interface \"$header\""$'\n' ;;
    esac
  elif [ "$target" -gt "$own" ]; then
    breaches+="$file:$line: ${layer_names[$own]} includes ${layer_names[$target]} header \"$header\""$'\n'
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include' --include='*.cpp' --include='*.h' --include='*.c' \
           Include Kit Diagnostics Silicon ZuleDxe 2>/dev/null)
if [ -n "$breaches" ]; then
  echo "driver includes against the layer direction:"; printf '%s' "$breaches"; status=1
fi

driver_include='#include[[:space:]]*[<"](ZuleDxe/|Silicon/|Diagnostics/|Kit/(Hardware|ServiceTables|BaseMemory|ImageData)\.h)'
if hits=$(grep -rnE "$driver_include" Sim Tools/zulesim Tests/Sim 2>/dev/null); then
  echo "simulator code includes driver headers:"; echo "$hits"; status=1
fi
if hits=$(grep -rnE '\bvolatile[[:space:]]+(UINT|INT|unsigned|int|char|void|VOID|const|CONST|auto)|__asm__|\basm[[:space:]]*\(' --include='*.cpp' --include='*.h' ZuleDxe Silicon Diagnostics Kit Include 2>/dev/null \
          | grep -v '^Kit/X64/'); then
  echo "hardware touched outside Kit/X64:"; echo "$hits"; status=1
fi
hits=$(grep -rnE '(CMAKE_SOURCE_DIR|CMAKE_CURRENT_SOURCE_DIR|CMAKE_CURRENT_LIST_DIR)\}/build' \
         --include='CMakeLists.txt' --include='*.cmake' --exclude-dir=build . 2>/dev/null | sed 's|^\./||')
if [ -n "$hits" ]; then
  echo "build outputs placed in the source tree:"; echo "$hits"; status=1
fi
[ $status -eq 0 ] && echo "structural rules hold"
exit $status
