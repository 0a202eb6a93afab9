// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The driver's copy of the platform's Setup record: read once at start-up,
  filled in through one setter per field of Guid/ZuleSetupFields.h, and
  written back with the size and attributes it was read with.

  The platform owns the record; the setters touch only the driver's fields,
  so every other byte goes back as it was read. Multi-byte fields are stored
  little-endian, byte by byte, as the record does not align them.
**/
#ifndef ZULE_DXE_SETUP_RECORD_H_
#define ZULE_DXE_SETUP_RECORD_H_

#include "KitTypes.h"
#include "Guid/ZuleSetupFields.h"

/** Size in bytes of the driver's copy: the largest record it reads. */
#define ZULE_SETUP_BUFFER_SIZE ZULE_SETUP_MAX_SIZE

/**
  Reads the Setup variable into the driver's copy and keeps its size and
  attributes for SetupRecordWrite.

  @retval EFI_SUCCESS             The record was read.
  @retval EFI_NOT_FOUND           There is no Setup record.
  @retval EFI_BUFFER_TOO_SMALL    The record is larger than ZULE_SETUP_BUFFER_SIZE.
  @retval EFI_INVALID_PARAMETER   The variable service refused the request.
  @retval EFI_DEVICE_ERROR        The variable store failed.
  @retval EFI_SECURITY_VIOLATION  The record failed the store's authentication.
**/
EFI_STATUS SetupRecordRead (VOID);

/**
  Whether the record lets the driver start: its OrvoEnable byte is exactly 1.

  @retval TRUE   OrvoEnable is 1.
  @retval FALSE  Any other value.
**/
BOOLEAN SetupOrvoEnabled (VOID);

/**
  Puts the driver's fields at their start-up values: versions and interface
  information 0, both status words ZULE_SETUP_STATUS_NOT_READ. The end-of-post
  byte keeps what was read until the end-of-post check sets it.
**/
VOID SetupClearDriverFields (VOID);

/** ZULE-1's firmware status as the start-up wait left it. */
VOID SetupSetOrvoStatus (IN UINT32 OrvoStatus);

/** ZULE-2's firmware status. */
VOID SetupSetZule2Status (IN UINT32 Zule2Status);

/** Whether the end-of-post condition was still present after its forced reset. */
VOID SetupSetEopCondition (IN BOOLEAN Present);

/** The interface version the firmware reported, and its interface-information word. */
VOID SetupSetInterfaceVersion (IN UINT8 Major, IN UINT8 Minor, IN UINT16 InterfaceInfo);

/** Firmware version words 0 to 3, in the order the reply carries them. */
VOID SetupSetFirmwareVersion (IN CONST UINT16 Words[ZULE_SETUP_FIRMWARE_VERSION_WORDS]);

/**
  Writes the copy back to the Setup variable with the size and attributes
  SetupRecordRead found. The write's status is not examined: a failed write
  leaves the stored record as it was, which the next boot reads again.
**/
VOID SetupRecordWrite (VOID);

#endif
