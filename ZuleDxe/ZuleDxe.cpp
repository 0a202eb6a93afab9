// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  ZuleDxeEntryPoint: the driver's whole start-up in one straight pass.

  It gates on the platform's Setup record, waits for the firmware to report
  ready, applies the management-function policy for the state it reports,
  keeps the end-of-post record, runs the two firmware queries, publishes
  ZULE_PROTOCOL on the image handle and writes the driver's Setup fields
  back. It returns EFI_SUCCESS on every path so that the image, and with it
  the protocol table other drivers may hold, stays resident.
**/
#include "ZuleDxe/ImageEntry.h"

#include "Diagnostics/DebugLib.h"
#include "Diagnostics/Trace.h"
#include "Kit/ImageData.h"
#include "Kit/ServiceTables.h"
#include "Silicon/PciAccess.h"
#include "Silicon/Timing.h"
#include "ZuleDxe/EndOfPost.h"
#include "ZuleDxe/FirmwareQuery.h"
#include "ZuleDxe/FunctionPolicy.h"
#include "ZuleDxe/SetupRecord.h"
#include "ZuleDxe/ProtocolTable.h"
#include "ZuleDxe/Transport/ZuleRegs.h"
#include "ZuleDxe/Transport/ZuleTimeouts.h"

/** Fixed window of ZULE-1 in the normal state. */
#define ZULE1_FIXED_WINDOW 0xFEDB0000u

/** Line reported by the assertion on the protocol installation. */
#define INSTALL_ASSERT_LINE 465u

//
// Error status codes of the start-up sequence: error code, major severity.
//
#define ZULE_STATUS_CODE_ERROR_MAJOR (EFI_ERROR_CODE | EFI_ERROR_MAJOR)
#define ZULE_STATUS_ILLEGAL_SW_STATE 0x03000007u ///< software class, error 7

static CONST EFI_GUID mZuleEventGroupGuid = {
  0x67D55411, 0x7FAF, 0x4AC3, { 0x8D, 0x9B, 0x45, 0x61, 0xC5, 0x38, 0x49, 0x14 }
};

/** Created once and never used again: other components signal the group. */
static IMAGE_DATA EFI_EVENT mZuleEvent = NULL;

static VOID EFIAPI ZuleEventNotify (IN EFI_EVENT Event, IN VOID *Context) {
  (VOID) Event;
  (VOID) Context;
}

/**
  Programs ZULE-1's fixed window through the memory-mapped configuration
  window: BAR, then decoding, then interrupt delivery off.
**/
static VOID ProgramZule1Window (VOID) {
  UINTN Config;

  Config = MmPciAddress (0, ZULE_PCI_DEVICE, ZULE1_FUNCTION);
  MmioWrite32 (Config + ZULE_CFG_BAR0_LOW, ZULE1_FIXED_WINDOW);
  MmioWrite32 (Config + ZULE_CFG_BAR0_HIGH, 0);
  MmioWrite8 (Config + ZULE_CFG_COMMAND, ZULE_COMMAND_DECODE_BITS);
  MmioWrite8 (Config + ZULE_CFG_INTERRUPT_DELIVERY, 0);
}

/** What the firmware status says about the firmware, as start-up acts on it. */
typedef enum {
  FirmwareStopped,            ///< error field non-zero, whatever the state field says
  FirmwareDisabledOrRecovery, ///< states 2 and 4: accepted, no windows programmed
  FirmwareNormal,             ///< state 5
  FirmwareInvalid             ///< any other state
} FIRMWARE_CLASS;

/**
  Classifies a firmware status. The error field overrides the state field: a
  stopped firmware may still report state 5.
**/
static constexpr FIRMWARE_CLASS ClassifyFirmware (IN UINT32 OrvoStatus) {
  if (ZULE_HFSTS1{ OrvoStatus }.ErrorCode () != 0) {
    return FirmwareStopped;
  }
  switch (ZULE_HFSTS1{ OrvoStatus }.State ()) {
  case ZULE_FIRMWARE_STATE_DISABLED:
  case ZULE_FIRMWARE_STATE_RECOVERY:
    return FirmwareDisabledOrRecovery;
  case ZULE_FIRMWARE_STATE_NORMAL:
    return FirmwareNormal;
  default:
    return FirmwareInvalid;
  }
}

static_assert (ClassifyFirmware (0x00002205) == FirmwareStopped, "error field wins over state 5");
static_assert (ClassifyFirmware (0x00000205) == FirmwareNormal && ClassifyFirmware (0x00000005) == FirmwareNormal, "");
static_assert (ClassifyFirmware (0x00000002) == FirmwareDisabledOrRecovery &&
                   ClassifyFirmware (0x00000204) == FirmwareDisabledOrRecovery,
               "");
static_assert (ClassifyFirmware (0x00000000) == FirmwareInvalid && ClassifyFirmware (0x00000203) == FirmwareInvalid,
               "");

/**
  Polls ZULE-1's firmware status until its bit 9 is set or 15 s have passed.
  Busy, without a pause, one trace per poll; a failed read keeps the last
  status, and expiry simply returns whatever was read last.

  @param[in] OrvoStatus  The status read before the wait.

  @return The last status read.
**/
static UINT32 WaitForFirmwareReady (IN UINT32 OrvoStatus) {
  UINT32 Start;
  UINT32 End;
  UINTN  HpetBase = StartTimeout (&Start, &End, ORVO_READY_TIMEOUT_US);
  while (!ZULE_HFSTS1{ OrvoStatus }.FirmwareReady ()) {
    ZuleProtocol.GetOrvoStatus (&OrvoStatus);
    TraceMessage (-1, "MORIX: OrvoStatus = %x\n", OrvoStatus);
    if (TimeoutExpired (Start, End, HpetBase) == EFI_TIMEOUT) {
      break;
    }
  }
  return OrvoStatus;
}

/**
  Applies the management-function policy for the firmware's state.

  @param[in] OrvoStatus  The status the wait ended with.

  @retval TRUE   An accepted state: ZULE-1 and ZULE-2 stay, start-up goes on.
  @retval FALSE  Stopped or invalid: every function is hidden, start-up ends.
**/
static BOOLEAN ApplyFirmwareState (IN UINT32 OrvoStatus) {
  switch (ClassifyFirmware (OrvoStatus)) {
  case FirmwareStopped:
    TraceMessage (-1, "Firmware has stopped normal operation\n");
    ReportStatus (ZULE_STATUS_CODE_ERROR_MAJOR, ZULE_STATUS_ILLEGAL_SW_STATE, NULL);
    DisableAllManagementFunctions ();
    return FALSE;

  case FirmwareDisabledOrRecovery:
    TraceMessage (-1, "MORIX: ORVO Status is Disabled or Recovery\n");
    break;

  case FirmwareNormal:
    TraceMessage (-1, "MORIX: ORVO Status is Normal\n");
    ProgramZule1Window ();
    EnableZule2AndSci ();
    break;

  case FirmwareInvalid:
    TraceMessage (-1, "MORIX: ORVO Status is Invalid ! (Status: 0x%x)\n", OrvoStatus);
    DisableAllManagementFunctions ();
    return FALSE;
  }

  // ZULE-1 and ZULE-2 stay visible; ZULE-3 and the two other functions go.
  DisableManagementFunction (ZULE3_FUNCTION);
  DisableManagementFunction (MGMT2_FUNCTION);
  DisableManagementFunction (MGMT3_FUNCTION);
  return TRUE;
}

/**
  Installs ZULE_PROTOCOL on the driver's image handle and creates the
  driver's event in its group.

  @param[in] ImageHandle  The entry's image handle; the protocol goes onto it.
**/
static VOID PublishProtocol (IN EFI_HANDLE ImageHandle) {
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces (&ImageHandle, (EFI_GUID *)&gZuleProtocolGuid, &ZuleProtocol, NULL);
  // A fixed line rather than __LINE__: the report names the line the
  // platform's tools and logs know for this assertion, whatever the layout
  // of this file.
  AssertEfiError (Status, KIT_FILE_NAME, INSTALL_ASSERT_LINE);

  gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ZuleEventNotify, NULL, &mZuleEventGroupGuid, &mZuleEvent);
}

/**
  Everything between the Setup gate and the write-back: the firmware status,
  the policy for its state, the end-of-post record, the queries and the
  publication. Returns early on the paths that publish nothing.

  @param[in] ImageHandle  The entry's image handle; the protocol goes onto it.
**/
static VOID StartWithFirmware (IN EFI_HANDLE ImageHandle) {
  UINT32 OrvoStatus;

  OrvoStatus = 0;
  if (EFI_ERROR (ZuleProtocol.GetOrvoStatus (&OrvoStatus))) {
    TraceMessage (-1, "Zule device is disabled\n");
    return;
  }
  TraceMessage (-1, "MORIX: OrvoStatus = %x\n", OrvoStatus);

  OrvoStatus = WaitForFirmwareReady (OrvoStatus);
  SetupSetOrvoStatus (OrvoStatus);
  if (!ApplyFirmwareState (OrvoStatus)) {
    return;
  }

  // May reset the platform; then nothing below runs and Setup keeps its
  // stored content.
  CheckEndOfPostStatus ();

  SetupSetZule2Status (Cf8ConfigRead32 (PciPackedAddress (0, ZULE_PCI_DEVICE, ZULE2_FUNCTION, ZULE_CFG_HFSTS1)));

  QueryInterfaceVersion ();
  QueryFirmwareVersion ();
  PublishProtocol (ImageHandle);
}

EFI_STATUS
EFIAPI
ZuleDxeEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;

  // The service tables are the library constructors' (Kit/ServiceTables.h),
  // which the image entry runs first.
  (VOID) SystemTable;

  Status = SetupRecordRead ();
  if (EFI_ERROR (Status) || !SetupOrvoEnabled ()) {
    // %X shows the low 32 bits: "E" for a missing record, "5" for one too large.
    TraceMessage (-1, "ORVO is disabled in setup or setup is not valid %X\n", Status);
    DisableAllManagementFunctions ();
    return EFI_SUCCESS;
  }

  SetupClearDriverFields ();
  StartWithFirmware (ImageHandle);
  // Its status is not examined: nothing is left to do about a record that
  // did not go back, and a trace line here would be one the platform's logs
  // have never shown.
  SetupRecordWrite ();
  return EFI_SUCCESS;
}
