// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The kit's service-table caches: the library globals gImageHandle, gST, gBS
  and gRT, which the library constructors fill, and the driver's own start-up
  pointers, which its entry fills through CacheServiceTables.

  Plain data and one store routine: nothing here asserts, prints or calls a
  service, so every layer above the kit may read these.
**/
#ifndef KIT_SERVICE_TABLES_H_
#define KIT_SERVICE_TABLES_H_

#include "KitTables.h"

extern EFI_HANDLE            gImageHandle;
extern EFI_SYSTEM_TABLE     *gST;
extern EFI_BOOT_SERVICES    *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

//
// The driver's start-up pointers, set once by CacheServiceTables and never
// cleared. The trace channel's status-code lookup goes through these.
//
extern EFI_SYSTEM_TABLE     *mZuleSystemTable;
extern EFI_BOOT_SERVICES    *mZuleBootServices;
extern EFI_RUNTIME_SERVICES *mZuleRuntimeServices;
extern EFI_HANDLE            mZuleImageHandle;

/**
  Stores the four start-up pointers unless the system-table pointer is
  already set.

  @param ImageHandle  The driver's image handle.
  @param SystemTable  The UEFI system table; must not be NULL.
**/
VOID CacheServiceTables (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif
