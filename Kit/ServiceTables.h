/** @file
  The kit's service-table cache and library constructors: image handle, system
  table, boot and runtime services, the HOB list and the SMM Base2 query.
**/
#ifndef KIT_SERVICE_TABLES_H_
#define KIT_SERVICE_TABLES_H_

#include "KitTables.h"

extern EFI_HANDLE            gImageHandle;
extern EFI_SYSTEM_TABLE      *gST;
extern EFI_BOOT_SERVICES     *gBS;
extern EFI_RUNTIME_SERVICES  *gRT;

extern CONST EFI_GUID gEfiHobListGuid;
extern CONST EFI_GUID gEfiSmmBase2ProtocolGuid;

/** The HOB list found by the constructor, or NULL. */
VOID *GetHobList (VOID);

/**
  Runs the kit's library constructors in order. Each assertion goes to
  AssertFailed; when that returns (no debug-output protocol), start-up goes on.
**/
VOID KitRunConstructors (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/** The driver's own entry, run by the image entry point after the constructors. */
EFI_STATUS EFIAPI ZuleDxeEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/**
  The image entry point: constructors, then ZuleDxeEntryPoint.

  @return The status ZuleDxeEntryPoint returns.
**/
extern "C" EFI_STATUS EFIAPI ZuleImageEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif
