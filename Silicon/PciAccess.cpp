// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Configuration-space and port access over the hardware seam.

  Each accessor checks its precondition, reports a violation through
  AssertFailed and, if that returns, makes the access anyway: without the
  debug-output protocol a misaligned access is what the caller asked for, and
  refusing it here would hide the fault behind a different one.
**/
#include "Silicon/PciAccess.h"

#include "Diagnostics/DebugLib.h"
#include "Kit/Hardware.h"

UINTN MmPciAddress (IN UINTN Bus, IN UINTN Device, IN UINTN Function) {
  ASSERT_TEXT ((Bus <= 0xFF) && (Device <= 0x1F) && (Function <= 0x7),
               "(Bus <= 0xFF) && (Device <= 0x1F) && (Function <= 0x7)");
  return MmPciAddressOf (Bus, Device, Function);
}

UINT8 MmioRead8 (IN UINTN Address) {
  return HwMmioRead8 (Address);
}

UINT16 MmioRead16 (IN UINTN Address) {
  ASSERT_TEXT ((Address & 1) == 0, "(Address & 1) == 0");
  return HwMmioRead16 (Address);
}

UINT32 MmioRead32 (IN UINTN Address) {
  ASSERT_TEXT ((Address & 3) == 0, "(Address & 3) == 0");
  return HwMmioRead32 (Address);
}

UINT8 MmioWrite8 (IN UINTN Address, IN UINT8 Value) {
  HwMmioWrite8 (Address, Value);
  return Value;
}

UINT16 MmioWrite16 (IN UINTN Address, IN UINT16 Value) {
  ASSERT_TEXT ((Address & 1) == 0, "(Address & 1) == 0");
  HwMmioWrite16 (Address, Value);
  return Value;
}

UINT32 MmioWrite32 (IN UINTN Address, IN UINT32 Value) {
  ASSERT_TEXT ((Address & 3) == 0, "(Address & 3) == 0");
  HwMmioWrite32 (Address, Value);
  return Value;
}

UINT32 PortRead32 (IN UINTN Port) {
  ASSERT_TEXT ((Port & 3) == 0, "(Port & 3) == 0");
  return HwPortRead32 ((UINT16)Port);
}

UINT32 PortWrite32 (IN UINTN Port, IN UINT32 Value) {
  ASSERT_TEXT ((Port & 3) == 0, "(Port & 3) == 0");
  HwPortWrite32 ((UINT16)Port, Value);
  return Value;
}

UINT32 Cf8ConfigRead32 (IN UINTN Address) {
  ASSERT_TEXT (Cf8AddressValid (Address), "((Address) & (~0xffff0ff | (3))) == 0");

  //
  // The address/data pair must not be split by an interrupt handler that uses
  // it too, and whoever was mid-pair when we got here must find 0xCF8 as it
  // left it. Flags first, so the caller's interrupt state is what we restore.
  //
  UINTN Flags = HwReadFlags ();
  HwDisableInterrupts ();
  UINT32 SavedAddress = PortRead32 (PCI_CONFIG_ADDRESS_PORT);
  PortWrite32 (PCI_CONFIG_ADDRESS_PORT, Cf8AddressOf (Address));
  UINT32 Result = PortRead32 (PCI_CONFIG_DATA_PORT);
  PortWrite32 (PCI_CONFIG_ADDRESS_PORT, SavedAddress);
  if ((Flags & CPU_FLAGS_IF) != 0) {
    HwEnableInterrupts ();
  } else {
    HwDisableInterrupts ();
  }
  return Result;
}
