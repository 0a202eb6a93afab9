// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The driver's one cache of the service tables: the library globals
  gImageHandle, gST, gBS and gRT, which the library constructors fill
  (ZuleDxe/ImageEntry.cpp) before the driver's entry runs.

  Plain data: nothing here asserts, prints or calls a service, so every layer
  above the kit may read these.
**/
#ifndef KIT_SERVICE_TABLES_H_
#define KIT_SERVICE_TABLES_H_

#include "KitTables.h"

extern EFI_HANDLE            gImageHandle;
extern EFI_SYSTEM_TABLE     *gST;
extern EFI_BOOT_SERVICES    *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

#endif
