// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
  Stands in for a platform's Uefi.h in the consumer test, where no EDK II tree
  is installed: the base types, parameter markers and calling convention the
  published headers take from it through EdkII/Include/KitTypes.h, with the
  widths an x64 GCC build of a platform gives them. Written for the test;
  no platform file was copied.
*/
#ifndef ZULE_TEST_MDEPKG_STAND_IN_UEFI_H_
#define ZULE_TEST_MDEPKG_STAND_IN_UEFI_H_

// Lets the consumer see that the published headers reached this file.
#define ZULE_TEST_MDEPKG_STAND_IN 1

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef UINT64 UINTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef unsigned short CHAR16;
#define VOID void
#define CONST const
#define IN
#define OUT
#define OPTIONAL

#define EFIAPI __attribute__((ms_abi))

typedef UINTN EFI_STATUS;
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

#endif
