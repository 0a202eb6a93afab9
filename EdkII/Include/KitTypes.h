// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  For EDK II builds of drivers that use ZuleDxe's published headers: their
  base types come from the platform's own Uefi.h instead of the driver's kit,
  so the two never define the same type twice.
**/
#ifndef KIT_TYPES_H_
#define KIT_TYPES_H_

#include <Uefi.h>

#endif
