// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The image entry point and the library constructors it runs first. Their
  order and their assertion texts are what the platform's libraries show; the
  tables they fill belong to the kit (Kit/ServiceTables.h).
**/
#include "ZuleDxe/ImageEntry.h"

#include "Diagnostics/DebugLib.h"
#include "Kit/BaseMemory.h"
#include "Kit/ImageData.h"
#include "Kit/ServiceTables.h"

// Fills the kit's global table pointers from the two arguments the firmware passes, then hands the
// same arguments to the driver's own entry. Control runs from ZuleImageEntryPoint through
// RunLibraryConstructors, which calls the four constructors in turn. The boot-services constructor
// has to come before the SMM query, because that query locates its protocol through gBS; the HOB
// search needs only the system table. RunLibraryConstructors returns nothing, so a constructor's
// failure status reaches the assertions and not the driver's entry.
static IMAGE_DATA VOID                   *mHobList  = NULL;
static IMAGE_DATA EFI_SMM_BASE2_PROTOCOL *mSmmBase2 = NULL;
static IMAGE_DATA BOOLEAN                 mInSmm    = FALSE;

CONST EFI_GUID gEfiHobListGuid = { 0x7739F24C, 0x93D7, 0x11D4, { 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } };

CONST EFI_GUID gEfiSmmBase2ProtocolGuid = {
  0xF4CCBFB7, 0xF6E0, 0x47FD, { 0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91 }
};

VOID *GetHobList (VOID) {
  return mHobList;
}

static EFI_STATUS BootServicesTableConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  ASSERT_TEXT (gImageHandle != NULL, "gImageHandle != ((void *) 0)");
  gST = SystemTable;
  ASSERT_TEXT (gST != NULL, "gST != ((void *) 0)");
  // Without a system table the asserts above returned; keep going without
  // reading through it, as the platform library's release build would crash.
  gBS = (gST != NULL) ? gST->BootServices : NULL;
  ASSERT_TEXT (gBS != NULL, "gBS != ((void *) 0)");
  return EFI_SUCCESS;
}

static EFI_STATUS RuntimeServicesTableConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  gRT = (SystemTable != NULL) ? SystemTable->RuntimeServices : NULL;
  ASSERT_TEXT (gRT != NULL, "gRT != ((void *) 0)");
  return EFI_SUCCESS;
}

// Scans the configuration table from entry 0 and keeps the first entry whose GUID matches, so a
// later duplicate is not looked at. With a NULL SystemTable, no table or no match, Status stays
// EFI_NOT_FOUND and mHobList is left untouched; RunLibraryConstructors then asserts on the same
// status again.
static EFI_STATUS HobLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (SystemTable != NULL && SystemTable->ConfigurationTable != NULL) {
    for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
      if (CompareGuid (&gEfiHobListGuid, &SystemTable->ConfigurationTable[Index].VendorGuid)) {
        mHobList = SystemTable->ConfigurationTable[Index].VendorTable;
        Status   = EFI_SUCCESS;
        break;
      }
    }
  }
  ASSERT_EFI_ERROR (Status);
  ASSERT_TEXT (mHobList != NULL, "mHobList != ((void *) 0)");
  return Status;
}

static EFI_STATUS SmmBase2Constructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  // gBS is NULL when the system table or its boot services were missing; the lookup is then
  // skipped. A pointer found earlier is reused, and only the InSmm query is repeated.
  if (mSmmBase2 == NULL && gBS != NULL) {
    VOID *Interface = NULL;
    // A platform without this protocol is no error: the constructor still reports success and
    // mInSmm keeps its value.
    if (EFI_ERROR (gBS->LocateProtocol ((EFI_GUID *)&gEfiSmmBase2ProtocolGuid, NULL, &Interface))) {
      return EFI_SUCCESS;
    }
    mSmmBase2 = (EFI_SMM_BASE2_PROTOCOL *)Interface;
  }
  if (mSmmBase2 != NULL) {
    mSmmBase2->InSmm (mSmmBase2, &mInSmm);
  }
  return EFI_SUCCESS;
}

VOID RunLibraryConstructors (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;
  Status = BootServicesTableConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = RuntimeServicesTableConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = HobLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = SmmBase2Constructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

extern "C" EFI_STATUS EFIAPI ZuleImageEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  RunLibraryConstructors (ImageHandle, SystemTable);
  return ZuleDxeEntryPoint (ImageHandle, SystemTable);
}
