#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Renders the waveform picture of docs/debugging.md: the reset-handshake example run
# through zulesim, shown by GTKWave on a virtual X display, captured and
# reduced to a small palette PNG.
#   Tools/waveform/render.sh [ZULESIM] [OUT.png]
# Needs gtkwave, xvfb, xdotool and imagemagick (Debian packages of those
# names), which it installs when they are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bash "$root/cmake/install-deps.sh" waveform -- xvfb xdotool imagemagick
zulesim=${1:-$root/build/bin/zulesim}
out=${2:-$here/reset-handshake.png}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$zulesim" "$root/scenarios/reset-handshake.toml" --quiet --vcd "$dir/reset-handshake.vcd" > /dev/null
# From the host's reset request to the last reply word read (ns).
export ZULE_VIEW_FROM=8460000 ZULE_VIEW_TO=8880000
cat > "$dir/shoot.sh" <<SHOOT
set -e
gtkwave --rcvar 'hide_sst on' --rcvar 'splash_disable on' -S "$here/view.tcl" "$dir/reset-handshake.vcd" \
  > "$dir/gtkwave.log" 2>&1 &
pid=\$!
for i in \$(seq 1 50); do
  win=\$(xdotool search --name 'GTKWave' 2>/dev/null | head -1 || true)
  [ -n "\$win" ] && break
  sleep 0.2
done
[ -n "\$win" ] || { cat "$dir/gtkwave.log"; exit 1; }
sleep 3
xdotool windowmove "\$win" 0 0 windowsize "\$win" 1000 420
sleep 2
import -window root -crop 1000x420+0+0 "$dir/shot.png"
kill \$pid
SHOOT
xvfb-run -a -s "-screen 0 1000x420x24" bash "$dir/shoot.sh"
convert "$dir/shot.png" -colors 32 -strip PNG8:"$out"
echo "$out: $(stat -c %s "$out") bytes"
