// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The driver's copy of the Setup record and its one writer of multi-byte fields.
**/
#include "ZuleDxe/SetupRecord.h"

#include "Kit/BaseMemory.h"
#include "Kit/ImageData.h"
#include "Kit/ServiceTables.h"

static CONST EFI_GUID mSetupVendorGuid = ZULE_SETUP_VENDOR_GUID;

/** The whole record as read; only the driver's fields are changed. */
static IMAGE_DATA UINT8  mSetupData[ZULE_SETUP_BUFFER_SIZE] = { 0 };
static IMAGE_DATA UINT32 mSetupAttributes                   = 0;
static IMAGE_DATA UINTN  mSetupSize                         = 0;

/** Little-endian store of the low Bytes bytes of Value at Offset. */
static VOID SetupStore (IN UINT32 Offset, IN UINT32 Value, IN UINT32 Bytes) {
  for (UINT32 Index = 0; Index < Bytes; Index++) {
    mSetupData[Offset + Index] = (UINT8)(Value >> (8 * Index));
  }
}

EFI_STATUS SetupRecordRead (VOID) {
  mSetupAttributes = 0;
  mSetupSize       = ZULE_SETUP_BUFFER_SIZE;
  return gRT->GetVariable ((CHAR16 *)ZULE_SETUP_VARIABLE_NAME, (EFI_GUID *)&mSetupVendorGuid, &mSetupAttributes,
                           &mSetupSize, mSetupData);
}

BOOLEAN SetupOrvoEnabled (VOID) {
  return (BOOLEAN)(mSetupData[ZULE_SETUP_ORVO_ENABLE_OFFSET] == 1);
}

VOID SetupClearDriverFields (VOID) {
  ZeroMem (&mSetupData[ZULE_SETUP_INTERFACE_MAJOR_OFFSET],
           ZULE_SETUP_ORVO_STATUS_OFFSET - ZULE_SETUP_INTERFACE_MAJOR_OFFSET);
  SetupStore (ZULE_SETUP_ORVO_STATUS_OFFSET, ZULE_SETUP_STATUS_NOT_READ, 4);
  SetupStore (ZULE_SETUP_ZULE2_STATUS_OFFSET, ZULE_SETUP_STATUS_NOT_READ, 4);
  SetupStore (ZULE_SETUP_INTERFACE_INFO_OFFSET, 0, 2);
}

VOID SetupSetOrvoStatus (IN UINT32 OrvoStatus) {
  SetupStore (ZULE_SETUP_ORVO_STATUS_OFFSET, OrvoStatus, 4);
}

VOID SetupSetZule2Status (IN UINT32 Zule2Status) {
  SetupStore (ZULE_SETUP_ZULE2_STATUS_OFFSET, Zule2Status, 4);
}

VOID SetupSetEopCondition (IN BOOLEAN Present) {
  mSetupData[ZULE_SETUP_EOP_CONDITION_OFFSET] = Present ? 1 : 0;
}

VOID SetupSetInterfaceVersion (IN UINT8 Major, IN UINT8 Minor, IN UINT16 InterfaceInfo) {
  mSetupData[ZULE_SETUP_INTERFACE_MAJOR_OFFSET] = Major;
  mSetupData[ZULE_SETUP_INTERFACE_MINOR_OFFSET] = Minor;
  SetupStore (ZULE_SETUP_INTERFACE_INFO_OFFSET, InterfaceInfo, 2);
}

VOID SetupSetFirmwareVersion (IN CONST UINT16 Words[ZULE_SETUP_FIRMWARE_VERSION_WORDS]) {
  for (UINT32 Index = 0; Index < ZULE_SETUP_FIRMWARE_VERSION_WORDS; Index++) {
    SetupStore (ZULE_SETUP_FIRMWARE_VERSION_OFFSET + 2 * Index, Words[Index], 2);
  }
}

VOID SetupRecordWrite (VOID) {
  // The record goes back with the size and attributes it was read with, so
  // the platform's bytes outside the driver's fields are kept as they were.
  gRT->SetVariable ((CHAR16 *)ZULE_SETUP_VARIABLE_NAME, (EFI_GUID *)&mSetupVendorGuid, mSetupAttributes, mSetupSize,
                    mSetupData);
}
