#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Every writable global of the driver must live in the section zule_image_data
# (the IMAGE_DATA marker): the simulator restores that section before each
# boot, so a global anywhere else would carry one boot's state into the next.
# Fails on any symbol of the library in a writable data section; read-only
# data that only needs relocating (.data.rel.ro*) is fine.
#
# Usage: check-image-data.sh OBJDUMP LIBRARY
set -u
objdump=$1
library=$2
table=$("$objdump" -t "$library") || { echo "cannot read the symbols of $library"; exit 1; }
echo "$table" | awk '
  /: +file format / { object = $1; sub(":$", "", object); next }
  # VALUE FLAGS(7) SECTION<TAB>SIZE NAME; the sixth flag is d for section symbols.
  /^[0-9a-fA-F]+ / && index($0, "\t") > 0 {
    value_end = index($0, " ")
    flags = substr($0, value_end + 1, 7)
    if (substr(flags, 6, 1) == "d") next
    split(substr($0, value_end + 9), parts, "\t")
    section = parts[1]
    name = parts[2]; sub(/^[0-9a-fA-F]+ +/, "", name)
    if (section == "zule_image_data") { kept++; next }
    if (section ~ /^\.data\.rel\.ro/) next
    if (section ~ /^\.(data|bss|tdata|tbss)(\.|$)/ || section == "*COM*") {
      printf "%s: %s is in %s, not zule_image_data (mark it IMAGE_DATA)\n", object, name, section
      bad++
    }
  }
  END {
    if (kept == 0) { print "no symbol found in zule_image_data: the check cannot see the driver globals"; exit 1 }
    if (bad > 0) exit 1
    printf "%d driver globals, all in zule_image_data\n", kept
  }'
