/** @file
  The driver's start-up pointers and CacheServiceTables.
**/
#include "ZuleDxe/StartupTables.h"

#include "Kit/ImageData.h"

// Keeps the firmware's table pointers and the image handle from the first call, with the
// system-table pointer marking them as stored.
IMAGE_DATA EFI_SYSTEM_TABLE      *mZuleSystemTable = NULL;
IMAGE_DATA EFI_BOOT_SERVICES     *mZuleBootServices = NULL;
IMAGE_DATA EFI_RUNTIME_SERVICES  *mZuleRuntimeServices = NULL;
IMAGE_DATA EFI_HANDLE            mZuleImageHandle = NULL;

VOID CacheServiceTables (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  if (mZuleSystemTable != NULL) {
    return;
  }
  mZuleSystemTable = SystemTable;
  mZuleImageHandle = ImageHandle;
  // The caller must pass a non-NULL SystemTable, as both service pointers are read through it.
  mZuleBootServices = SystemTable->BootServices;
  mZuleRuntimeServices = SystemTable->RuntimeServices;
}
