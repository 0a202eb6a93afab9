// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  A ZULE function's register window as both transports and the function
  policy reach it: the window found from the function's first BAR, and the
  32-bit and 8-bit register accesses inside it.

  Every window lookup in the driver follows one convention: it returns the
  window address, and 0 when there is no window to use. The lookups differ
  only in what they do around the BAR, and that is bus traffic the firmware
  side has always seen: the indexed transport checks the device identifier
  first and opens decoding with an 8-bit read-modify-write on every lookup,
  the primary transport opens decoding with 16-bit accesses only when it is
  closed, and the D0i3 step opens and then closes it.
**/
#ifndef ZULE_TRANSPORT_ZULE_WINDOW_H_
#define ZULE_TRANSPORT_ZULE_WINDOW_H_

#include "Silicon/PciAccess.h"
#include "ZuleDxe/Transport/ZuleRegs.h"

/**
  The window address from the BAR: the high dword is read (at Config +
  ZULE_CFG_BAR0_HIGH) only when BarLow marks a 64-bit BAR.

  @param[in] Config  The function's memory-mapped configuration window.
  @param[in] BarLow  The value the caller read from the BAR low dword.

  @return The window base, attribute bits cleared; 0 for an unprogrammed BAR.
**/
static inline UINT64 ZuleBarWindow (IN UINTN Config, IN UINT32 BarLow) {
  UINT32 BarHigh = ZuleBarIs64Bit (BarLow) ? MmioRead32 (Config + ZULE_CFG_BAR0_HIGH) : 0;
  return ZuleWindowBase (BarLow, BarHigh);
}

//
// Register accesses at Window + Register. Window is always one a lookup
// returned, never 0.
//
static inline UINT32 ZuleReadRegister (IN UINT64 Window, IN UINT32 Register) {
  return MmioRead32 ((UINTN)(Window + Register));
}

static inline VOID ZuleWriteRegister (IN UINT64 Window, IN UINT32 Register, IN UINT32 Value) {
  MmioWrite32 ((UINTN)(Window + Register), Value);
}

static inline ZULE_CONTROL ZuleReadControl (IN UINT64 Window, IN UINT32 Register) {
  return ZULE_CONTROL{ ZuleReadRegister (Window, Register) };
}

/** One byte of a control register (CONTROL_BYTE_*), by an 8-bit load. */
static inline UINT8 ZuleReadControlByte (IN UINT64 Window, IN UINT32 Register, IN UINT32 Byte) {
  return MmioRead8 ((UINTN)(Window + Register + Byte));
}

/** Rings the doorbell: sets the signal bit of HostControl by read-modify-write. */
static inline VOID ZuleSignalFirmware (IN UINT64 Window) {
  ZuleWriteRegister (Window, HOST_CONTROL, ZuleReadControl (Window, HOST_CONTROL).WithSignal (TRUE).Raw);
}

#endif
