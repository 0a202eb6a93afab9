// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Memory helpers, and memset/memcpy for the UEFI image, where the compiler
  emits calls to them for zeroing and structure copies. This file is compiled
  freestanding so that the loops are never turned back into those calls.
**/
#include "Kit/BaseMemory.h"

VOID *CopyMem (OUT VOID *Destination, IN CONST VOID *Source, IN UINTN Length) {
  UINT8       *Dst = (UINT8 *)Destination;
  CONST UINT8 *Src = (CONST UINT8 *)Source;
  if (Dst == Src || Length == 0) {
    return Destination;
  }
  if (Dst < Src || Dst >= Src + Length) {
    for (UINTN Index = 0; Index < Length; Index++) {
      Dst[Index] = Src[Index];
    }
  } else {
    // Overlap with the destination above the source: copy from the end.
    for (UINTN Index = Length; Index > 0; Index--) {
      Dst[Index - 1] = Src[Index - 1];
    }
  }
  return Destination;
}

VOID *SetMem (OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value) {
  UINT8 *Dst = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Dst[Index] = Value;
  }
  return Buffer;
}

VOID *ZeroMem (OUT VOID *Buffer, IN UINTN Length) {
  return SetMem (Buffer, Length, 0);
}

BOOLEAN CompareGuid (IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2) {
  CONST UINT8 *A = (CONST UINT8 *)Guid1;
  CONST UINT8 *B = (CONST UINT8 *)Guid2;
  for (UINTN Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

#if defined(ZULE_UEFI_TARGET)
extern "C" void *memset (void *Buffer, int Value, UINTN Length) {
  return SetMem (Buffer, Length, (UINT8)Value);
}

extern "C" void *memcpy (void *Destination, const void *Source, UINTN Length) {
  return CopyMem (Destination, Source, Length);
}
#endif
