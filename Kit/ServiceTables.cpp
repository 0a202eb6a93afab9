// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The kit's service-table caches and CacheServiceTables.
**/
#include "Kit/ServiceTables.h"

#include "Kit/ImageData.h"

// Holds two separate sets of start-up pointers, all NULL at load; CacheServiceTables fills only
// the mZule set and leaves the library globals alone.
IMAGE_DATA EFI_HANDLE            gImageHandle = NULL;
IMAGE_DATA EFI_SYSTEM_TABLE     *gST          = NULL;
IMAGE_DATA EFI_BOOT_SERVICES    *gBS          = NULL;
IMAGE_DATA EFI_RUNTIME_SERVICES *gRT          = NULL;

IMAGE_DATA EFI_SYSTEM_TABLE     *mZuleSystemTable     = NULL;
IMAGE_DATA EFI_BOOT_SERVICES    *mZuleBootServices    = NULL;
IMAGE_DATA EFI_RUNTIME_SERVICES *mZuleRuntimeServices = NULL;
IMAGE_DATA EFI_HANDLE            mZuleImageHandle     = NULL;

VOID CacheServiceTables (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  // The system-table pointer doubles as the "already done" mark, so a repeated call keeps all four
  // values from the first.
  if (mZuleSystemTable != NULL) {
    return;
  }
  mZuleSystemTable     = SystemTable;
  mZuleImageHandle     = ImageHandle;
  mZuleBootServices    = SystemTable->BootServices;
  mZuleRuntimeServices = SystemTable->RuntimeServices;
}
