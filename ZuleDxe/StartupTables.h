/** @file
  The driver's start-up pointers, set once by CacheServiceTables and never
  cleared. The trace channel's status-code lookup goes through these.
**/
#ifndef ZULE_DXE_STARTUP_TABLES_H_
#define ZULE_DXE_STARTUP_TABLES_H_

#include "KitTables.h"

extern EFI_SYSTEM_TABLE      *mZuleSystemTable;
extern EFI_BOOT_SERVICES     *mZuleBootServices;
extern EFI_RUNTIME_SERVICES  *mZuleRuntimeServices;
extern EFI_HANDLE            mZuleImageHandle;

/** Stores the four pointers unless the system-table pointer is already set. */
VOID CacheServiceTables (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif
