// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The image's entry: the library constructors the platform's libraries would
  run, in their order and with their assertion texts, then the driver's own
  entry. The constructors hold none of the driver's logic.
**/
#ifndef ZULE_DXE_IMAGE_ENTRY_H_
#define ZULE_DXE_IMAGE_ENTRY_H_

#include "KitTables.h"

extern CONST EFI_GUID gEfiHobListGuid;
extern CONST EFI_GUID gEfiSmmBase2ProtocolGuid;

/**
  The HOB list found by the constructor.

  @retval NULL  The system table holds no HOB list, or the constructors have
                not run.
**/
VOID *GetHobList (VOID);

/**
  Runs the library constructors in order: boot-services table,
  runtime-services table, HOB list, SMM Base2 query. Each assertion goes to
  AssertFailed; when that returns (no debug-output protocol), start-up goes on.

  @param ImageHandle  The image handle the firmware passed.
  @param SystemTable  The system table the firmware passed; may be NULL.
**/
VOID RunLibraryConstructors (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/**
  The driver's own entry (ZuleDxe.cpp), run by the image entry point after
  the constructors.

  @param ImageHandle  The driver's image handle.
  @param SystemTable  The UEFI system table.

  @retval EFI_SUCCESS  On every path, also when nothing was published. Does
                       not return when the end-of-post check resets the
                       platform.
**/
EFI_STATUS EFIAPI ZuleDxeEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/**
  The image entry point: RunLibraryConstructors, then ZuleDxeEntryPoint.

  @param ImageHandle  The image handle the firmware passed.
  @param SystemTable  The system table the firmware passed.

  @retval EFI_SUCCESS  As ZuleDxeEntryPoint, which returns nothing else.
**/
extern "C" EFI_STATUS EFIAPI ZuleImageEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif
