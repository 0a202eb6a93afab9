// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Memory helpers of the kit. They work byte by byte on purpose: the buffers
  they serve are small, and a loop keeps the image free of library code.
**/
#ifndef KIT_BASE_MEMORY_H_
#define KIT_BASE_MEMORY_H_

#include "KitTypes.h"

VOID   *CopyMem (OUT VOID *Destination, IN CONST VOID *Source, IN UINTN Length);
VOID   *SetMem (OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value);
VOID   *ZeroMem (OUT VOID *Buffer, IN UINTN Length);
BOOLEAN CompareGuid (IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2);

#endif
