// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The service-table cache.
**/
#include "Kit/ServiceTables.h"

#include "Kit/ImageData.h"

// Holds the storage behind the header's extern declarations; each is NULL until filled, so earlier
// code must not dereference them.
IMAGE_DATA EFI_HANDLE            gImageHandle = NULL;
IMAGE_DATA EFI_SYSTEM_TABLE     *gST          = NULL;
IMAGE_DATA EFI_BOOT_SERVICES    *gBS          = NULL;
IMAGE_DATA EFI_RUNTIME_SERVICES *gRT          = NULL;
