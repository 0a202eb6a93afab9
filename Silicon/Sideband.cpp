// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Chipset series, sideband private registers and the P2SB function's HPET
  configuration byte.

  Errors are reported by a message at error level followed by an assertion;
  without the debug-output protocol the assertion returns and the operation
  finishes as stated in its header (refused accesses make no access at all).
**/
#include "Silicon/Sideband.h"

#include "Diagnostics/DebugLib.h"
#include "Kit/ImageData.h"
#include "Silicon/PciAccess.h"

#define ASSERT_NOT_REACHED() ASSERT_TEXT (FALSE, "((BOOLEAN)(0==1))")

//
// The PCR interface reports every access as a dword.
//
#define TREL_PCR_ACCESS_SIZE 4u

//
// TrelSeriesUnrecognised doubles as "not looked up yet", so an unrecognised
// chipset is read (and reported) again on every call.
//
static IMAGE_DATA TREL_SERIES mTrelSeries = TrelSeriesUnrecognised;

TREL_SERIES GetTrelSeries (VOID) {
  if (mTrelSeries != TrelSeriesUnrecognised) {
    return mTrelSeries;
  }
  UINT16      LpcDeviceId = MmioRead16 (MmPciAddress (0, LPC_DEVICE, LPC_FUNCTION) + LPC_DEVICE_ID_REG);
  TREL_SERIES Series      = TrelSeriesOf (LpcDeviceId);
  if (Series == TrelSeriesUnrecognised) {
    DebugMessage (DEBUG_ERROR, "Unsupported TREL SKU, LpcDeviceId: 0x%04x!\n", (UINTN)LpcDeviceId);
    ASSERT_NOT_REACHED ();
  }
  mTrelSeries = Series;
  return Series;
}

EFI_STATUS TrelPcrRead (IN UINT8 Pid, IN UINT16 Offset, OUT UINT32 *Data) {
  if ((Offset & 3) != 0) {
    DebugMessage (DEBUG_ERROR, "TrelPcrRead error. Invalid Offset: %x Size: %x", (UINTN)Offset,
                  (UINTN)TREL_PCR_ACCESS_SIZE);
    ASSERT_NOT_REACHED ();
    return EFI_INVALID_PARAMETER;
  }
  *Data = MmioRead32 (TrelPcrAddressOf (Pid, Offset));
  return EFI_SUCCESS;
}

EFI_STATUS TrelPcrWrite (IN UINT8 Pid, IN UINT16 Offset, IN UINT32 Data) {
  if ((Offset & 3) != 0) {
    DebugMessage (DEBUG_ERROR, "TrelPcrWrite error. Invalid Offset: %x Size: %x", (UINTN)Offset,
                  (UINTN)TREL_PCR_ACCESS_SIZE);
    ASSERT_NOT_REACHED ();
    return EFI_INVALID_PARAMETER;
  }
  if (!TrelPcrWriteAllowed (Pid, Offset)) {
    // There is no sideband message interface in this driver: the register
    // stays unwritten rather than being written through the wrong path.
    DebugMessage (DEBUG_ERROR, "TrelPcrWrite error. Pid: %x Offset: %x should access through SBI interface", (UINTN)Pid,
                  (UINTN)Offset);
    ASSERT_NOT_REACHED ();
    return EFI_INVALID_PARAMETER;
  }
  MmioWrite32 (TrelPcrAddressOf (Pid, Offset), Data);
  //
  // Posted write: reading any private register forces it to complete before
  // we return, so a caller that hides a function next finds it hidden.
  //
  MmioRead32 (TrelPcrAddressOf (TREL_PCR_COMPLETION_PID, TREL_PCR_COMPLETION_REG));
  return EFI_SUCCESS;
}

EFI_STATUS TrelPcrUpdate (IN UINT8 Pid, IN UINT16 Offset, IN UINT32 AndData, IN UINT32 OrData) {
  UINT32     Value  = 0;
  EFI_STATUS Status = TrelPcrRead (Pid, Offset, &Value);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return TrelPcrWrite (Pid, Offset, (Value & AndData) | OrData);
}

BOOLEAN TrelPcrWriteAllowed (IN UINT8 Pid, IN UINT16 Offset) {
  return TrelPcrWriteAllowedOn (GetTrelSeries (), Pid, Offset);
}

/**
  One access to HpetConfig, with the P2SB function revealed around it when it
  is hidden; a function that was visible is left visible and its hide byte is
  not touched.

  @param EnableDecode  TRUE to set the decode-enable bit, FALSE to only read.

  @return HpetConfig as read before any update.
**/
static UINT8 P2sbHpetConfigAccess (IN BOOLEAN EnableDecode) {
  UINTN   P2sbBase = MmPciAddress (0, P2SB_DEVICE, P2SB_FUNCTION);
  BOOLEAN Hidden   = (BOOLEAN)(MmioRead16 (P2sbBase + P2SB_VENDOR_ID_REG) == 0xFFFF);
  if (Hidden) {
    MmioWrite8 (P2sbBase + P2SB_HIDE, P2SB_HIDE_REVEAL);
  }
  ASSERT_TEXT (MmioRead16 (P2sbBase + 0x00) != 0xFFFF, "MmioRead16 (P2sbBase + 0x00) != 0xFFFF");

  UINT8 Config = MmioRead8 (P2sbBase + P2SB_HPET_CONFIG);
  if (EnableDecode) {
    MmioWrite8 (P2sbBase + P2SB_HPET_CONFIG, (UINT8)(Config | HPET_CONFIG_DECODE_ENABLE));
  }

  if (Hidden) {
    MmioWrite8 (P2sbBase + P2SB_HIDE, P2SB_HIDE_HIDDEN);
  }
  return Config;
}

EFI_STATUS ReadHpetConfig (OUT UINT8 *Value) {
  *Value = P2sbHpetConfigAccess (FALSE);
  return EFI_SUCCESS;
}

EFI_STATUS EnableHpetDecode (VOID) {
  P2sbHpetConfigAccess (TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS TrelHpetBaseGet (OUT UINT32 *HpetBase) {
  if (HpetBase == NULL) {
    DebugMessage (DEBUG_ERROR, "TrelHpetBaseGet Error. Invalid pointer.\n");
    ASSERT_NOT_REACHED ();
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Config = 0;
  ReadHpetConfig (&Config);
  *HpetBase = HpetBlockAddressOf (Config);
  return EFI_SUCCESS;
}
