// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The hardware seam: every primitive the driver uses to reach hardware.

  Kit/X64 implements these with real instructions and volatile pointer accesses;
  Kit/Host forwards each call to the simulated board that is running. No other
  code touches a port, an MMIO address or the interrupt flag, so the back-end
  is chosen at link time and the real image has no indirection.
**/
#ifndef KIT_HARDWARE_H_
#define KIT_HARDWARE_H_

#include "KitTypes.h"

UINT32 HwPortRead32 (IN UINT16 Port);
VOID   HwPortWrite32 (IN UINT16 Port, IN UINT32 Value);

UINT8  HwMmioRead8 (IN UINTN Address);
UINT16 HwMmioRead16 (IN UINTN Address);
UINT32 HwMmioRead32 (IN UINTN Address);
VOID   HwMmioWrite8 (IN UINTN Address, IN UINT8 Value);
VOID   HwMmioWrite16 (IN UINTN Address, IN UINT16 Value);
VOID   HwMmioWrite32 (IN UINTN Address, IN UINT32 Value);

/** The processor flags register; bit 9 is the interrupt-enable flag. */
UINTN HwReadFlags (VOID);
VOID  HwDisableInterrupts (VOID);
VOID  HwEnableInterrupts (VOID);

/**
  Halts: spins while a local holds zero, so a debugger can release it. The
  simulated board never gets here, because its Assert ends the boot first.
**/
VOID CpuDeadLoop (VOID);

#endif
