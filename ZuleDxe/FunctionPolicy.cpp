// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The management-function policy of device 22.

  Every configuration access here goes through the memory-mapped window and
  every sideband access through the sideband client; nothing is cached, so
  each call sees the functions as the hardware shows them at that moment.
**/
#include "ZuleDxe/FunctionPolicy.h"

#include "Diagnostics/DebugLib.h"
#include "Silicon/PciAccess.h"
#include "Silicon/Sideband.h"
#include "ZuleDxe/Transport/ZuleRegs.h"
#include "ZuleDxe/Transport/ZuleWindow.h"

//
// Base offsets of the five functions' private-register blocks, by function
// number, on every series but 2; series 2 places each block 0x400 higher.
//
#define MANAGEMENT_FUNCTIONS 5u

static CONST UINT16 mFunctionBlockBase[MANAGEMENT_FUNCTIONS] = { 0x600, 0x400, 0x800, 0x700, 0x300 };

#define SERIES2_BLOCK_SHIFT 0x400u

/** The window of a 64-bit BAR that reads all ones above its attribute bits: no window at all. */
#define ZULE_WINDOW_ALL_ONES (~(UINT64)0xF)

static_assert (ZuleWindowBase (0xFFFFFFF4u, ABSENT_READ) == ZULE_WINDOW_ALL_ONES, "all-ones 64-bit BAR");
static_assert (ZuleWindowBase (ABSENT_READ, ABSENT_READ) != ZULE_WINDOW_ALL_ONES,
               "attribute bits 0b1111 are no 64-bit BAR");

VOID DisableManagementFunction (IN INT32 Function) {
  TREL_SERIES Series;
  UINT16      Base;

  Series = GetTrelSeries ();
  if ((Function < 0) || (Function >= (INT32)MANAGEMENT_FUNCTIONS)) {
    return;
  }

  Base = mFunctionBlockBase[Function];
  if (Series == TrelSeries2) {
    Base = (UINT16)(Base + SERIES2_BLOCK_SHIFT);
  }

  DebugMessage (DEBUG_INFO, "Disabling NOLVAR device 0:22:%d\n", Function);
  if (IsZuleFunction ((UINT32)Function)) {
    // D0i3 lives in the function's window, which is gone once it is hidden.
    DebugMessage (DEBUG_INFO, "Setting D0I3 bit for ZULE%d device\n", ZuleDisplayNumber ((UINT32)Function));
    SetZuleD0i3 ((UINT32)Function);
  }

  // The sideband client reports its own failures; the policy goes on regardless.
  TrelPcrUpdate (FUNCTION_DISABLE_PID, (UINT16)(Base + FUNCTION_DISABLE_REGISTER), 0xFFFFFFFFu, FUNCTION_DISABLE_BIT);
}

VOID SetZuleD0i3 (IN UINT32 Function) {
  UINTN  Config;
  UINT32 BarLow;
  UINT64 Window;

  Config = MmPciAddress (0, ZULE_PCI_DEVICE, Function);
  if (MmioRead16 (Config + ZULE_CFG_DEVICE_ID) == (UINT16)ABSENT_READ) {
    DebugMessage (DEBUG_ERROR, "Device disabled, can't set D0I3 bit!\n");
    return;
  }

  BarLow = MmioRead32 (Config + ZULE_CFG_BAR0_LOW);
  Window = ZuleBarWindow (Config, BarLow);

  MmioWrite8 (Config + ZULE_CFG_COMMAND, (UINT8)(MmioRead8 (Config + ZULE_CFG_COMMAND) | ZULE_COMMAND_DECODE_BITS));

  // A zero BAR was never programmed (or was cleared on purpose); an all-ones
  // one is being sized or is floating. Neither is a window to write into.
  if ((Window != 0) && (Window != ZULE_WINDOW_ALL_ONES)) {
    MmioWrite32 ((UINTN)(Window + D0I3_CONTROL), MmioRead32 ((UINTN)(Window + D0I3_CONTROL)) | ZULE_D0I3_BIT);
  }

  // Decoding ends closed, whatever it was before: the function is about to
  // be hidden and must not keep claiming its range.
  MmioWrite8 (Config + ZULE_CFG_COMMAND, (UINT8)(MmioRead8 (Config + ZULE_CFG_COMMAND) & ~ZULE_COMMAND_DECODE_BITS));
}

VOID EnableZule2AndSci (VOID) {
  UINTN        Config;
  ZULE_CONTROL HostControl;

  Config = MmPciAddress (0, ZULE_PCI_DEVICE, ZULE2_FUNCTION);
  MmioWrite32 (Config + ZULE_CFG_BAR0_LOW, ZULE2_FIXED_WINDOW);
  MmioWrite32 (Config + ZULE_CFG_BAR0_HIGH, 0);
  MmioWrite8 (Config + ZULE_CFG_COMMAND, (UINT8)(MmioRead8 (Config + ZULE_CFG_COMMAND) | ZULE_COMMAND_DECODE_BITS));

  // Two separate read-modify-writes: the bit must pass through 0 so that the
  // firmware sees an edge.
  MmioWrite32 (Config + ZULE_CFG_INTERRUPT_DELIVERY, MmioRead32 (Config + ZULE_CFG_INTERRUPT_DELIVERY) & ~BIT0);
  MmioWrite32 (Config + ZULE_CFG_INTERRUPT_DELIVERY, MmioRead32 (Config + ZULE_CFG_INTERRUPT_DELIVERY) | BIT0);

  PortWrite32 (ORVO_EVENT_STATUS_PORT, PortRead32 (ORVO_EVENT_STATUS_PORT) | ORVO_EVENT_BIT);
  PortWrite32 (ORVO_EVENT_ENABLE_PORT, PortRead32 (ORVO_EVENT_ENABLE_PORT) | ORVO_EVENT_BIT);

  // A host side that is already ready belongs to someone; leave it alone.
  HostControl = ZULE_CONTROL{ MmioRead32 (ZULE2_FIXED_WINDOW + HOST_CONTROL) };
  if (!HostControl.Ready ()) {
    HostControl = HostControl.WithSpare (FALSE).WithSignal (FALSE).WithReady (FALSE).WithReset (FALSE).WithTaken (TRUE);
    MmioWrite32 (ZULE2_FIXED_WINDOW + HOST_CONTROL, HostControl.Raw);
  }
}

VOID DisableAllManagementFunctions (VOID) {
  UINTN Zule1;
  UINTN Zule2;

  Zule1 = MmPciAddress (0, ZULE_PCI_DEVICE, ZULE1_FUNCTION);
  Zule2 = MmPciAddress (0, ZULE_PCI_DEVICE, ZULE2_FUNCTION);

  // Windows first, so that the D0i3 step of ZULE-1 and ZULE-2 finds no BAR
  // and writes nothing into a range that is about to disappear.
  MmioWrite32 (Zule1 + ZULE_CFG_BAR0_LOW, 0);
  MmioWrite32 (Zule1 + ZULE_CFG_BAR0_HIGH, 0);
  MmioWrite32 (Zule2 + ZULE_CFG_BAR0_LOW, 0);
  MmioWrite32 (Zule2 + ZULE_CFG_BAR0_HIGH, 0);
  MmioWrite8 (Zule1 + ZULE_CFG_COMMAND, 0);
  MmioWrite8 (Zule2 + ZULE_CFG_COMMAND, 0);

  DisableManagementFunction (ZULE1_FUNCTION);
  DisableManagementFunction (ZULE2_FUNCTION);
  DisableManagementFunction (ZULE3_FUNCTION);
  DisableManagementFunction (MGMT2_FUNCTION);
  DisableManagementFunction (MGMT3_FUNCTION);
}
