#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# GTKWave's own converter must take zulesim's waveform as it is.
#   check-vcd2fst.sh ZULESIM SCENARIO
set -euo pipefail
zulesim=$1
scenario=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$zulesim" "$scenario" --quiet --vcd "$dir/run.vcd" > /dev/null
vcd2fst "$dir/run.vcd" "$dir/run.fst"
test -s "$dir/run.fst"
