// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Client of the debug-output protocol: a cached lookup that respects the task
  priority level, the level mask, and the halting assertion.
**/
#include "Diagnostics/DebugLib.h"

#include "Kit/Hardware.h"
#include "Kit/ServiceTables.h"

CONST EFI_GUID gDebugOutputProtocolGuid = {
  0x36232936, 0x0E76, 0x31C8, { 0xA1, 0x3A, 0x3A, 0xF2, 0xFC, 0x1C, 0x39, 0x32 }
};

static IMAGE_DATA DEBUG_OUTPUT_PROTOCOL *mDebugOutput = NULL;

DEBUG_OUTPUT_PROTOCOL *GetDebugOutput (VOID) {
  if (mDebugOutput != NULL) {
    return mDebugOutput;
  }
  if (gBS == NULL) {
    return NULL;
  }
  // Raising to HIGH_LEVEL returns the caller's level; LocateProtocol is not
  // allowed above NOTIFY, so the probe decides whether we may look.
  EFI_TPL CurrentTpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  gBS->RestoreTPL (CurrentTpl);
  if (CurrentTpl > TPL_NOTIFY) {
    return NULL;
  }
  VOID      *Interface = NULL;
  EFI_STATUS Status    = gBS->LocateProtocol ((EFI_GUID *)&gDebugOutputProtocolGuid, NULL, &Interface);
  mDebugOutput         = EFI_ERROR (Status) ? NULL : (DEBUG_OUTPUT_PROTOCOL *)Interface;
  return mDebugOutput;
}

VOID EFIAPI DebugMessage (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...) {
  DEBUG_OUTPUT_PROTOCOL *Output = GetDebugOutput ();
  if (Output == NULL || (ErrorLevel & DEBUG_PRINT_MASK) == 0) {
    return;
  }
  VA_LIST Marker;
  VA_START (Marker, Format);
  Output->Print (ErrorLevel, Format, Marker);
  VA_END (Marker);
}

VOID AssertFailed (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description) {
  DEBUG_OUTPUT_PROTOCOL *Output = GetDebugOutput ();
  if (Output == NULL) {
    return;
  }
  Output->Assert (FileName, LineNumber, Description);
  CpuDeadLoop (); // GCOVR_EXCL_LINE: a present Assert never returns (the simulated one unwinds the boot)
}

VOID AssertEfiError (IN EFI_STATUS Status, IN CONST CHAR8 *FileName, IN UINTN LineNumber) {
  if (EFI_ERROR (Status)) {
    DebugMessage (DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", Status);
    AssertFailed (FileName, LineNumber, "!EFI_ERROR (Status)");
  }
}
