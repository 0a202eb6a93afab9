# SPDX-License-Identifier: BSD-2-Clause-Patent
# GTKWave script: the ZULE-1 signals of the reset handshake and the first
# message exchange, zoomed to them. Used by render.sh; also a starting
# point for one's own view (gtkwave -S view.tcl run.vcd).
set signals [list \
  zule1.host_reset zule1.orvo_reset zule1.orvo_ready zule1.host_ready \
  zule1.host_signal zule1.host_interrupt zule1.host_fill zule1.host_write zule1.orvo_fill zule1.orvo_read \
  driver.call_text driver.trace_text]
gtkwave::addSignalsFromList $signals
foreach s {zule1.host_fill zule1.host_write zule1.orvo_fill zule1.orvo_read} {
  gtkwave::highlightSignalsFromList [list $s]
  gtkwave::/Edit/Data_Format/Decimal
  gtkwave::/Edit/UnHighlight_All
}
if {[info exists ::env(ZULE_VIEW_FROM)]} {
  gtkwave::setZoomRangeTimes $::env(ZULE_VIEW_FROM) $::env(ZULE_VIEW_TO)
}
