// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The firmware status registers of a ZULE function, HfSts1 (configuration
  offset 0x40) and HfSts2 (0x48), as far as ZuleDxe gives their bits a
  meaning. ZULE_PROTOCOL's GetOrvoStatus returns ZULE-1's HfSts1. Valid C
  and C++.

  HfSts1: bits 3:0 the firmware state, 5 the firmware refuses to have the
  host side brought up, 9 the firmware is ready, 15:12 an error code (not 0:
  the firmware has stopped normal operation, whatever the state says), 19:16
  the operating mode. HfSts2: bit 11, with HfSts1 bit 9, the end-of-post
  condition. No other bit has a meaning to the driver.
**/
#ifndef ZULE_FIRMWARE_STATUS_H_
#define ZULE_FIRMWARE_STATUS_H_

#include "KitTypes.h"

#define ZULE_HFSTS1_STATE_MASK           0x0000000Fu
#define ZULE_HFSTS1_HOST_INIT_REFUSED    0x00000020u
#define ZULE_HFSTS1_FIRMWARE_READY       0x00000200u
#define ZULE_HFSTS1_ERROR_CODE_SHIFT     12
#define ZULE_HFSTS1_ERROR_CODE_MASK      0x0000F000u
#define ZULE_HFSTS1_OPERATING_MODE_SHIFT 16
#define ZULE_HFSTS1_OPERATING_MODE_MASK  0x000F0000u

#define ZULE_HFSTS2_END_OF_POST 0x00000800u

#define ZULE_HFSTS1_STATE(HfSts1) ((UINT8)((UINT32)(HfSts1)&ZULE_HFSTS1_STATE_MASK))
#define ZULE_HFSTS1_ERROR_CODE(HfSts1)                                                                                 \
  ((UINT8)(((UINT32)(HfSts1)&ZULE_HFSTS1_ERROR_CODE_MASK) >> ZULE_HFSTS1_ERROR_CODE_SHIFT))
#define ZULE_HFSTS1_OPERATING_MODE(HfSts1)                                                                             \
  ((UINT8)(((UINT32)(HfSts1)&ZULE_HFSTS1_OPERATING_MODE_MASK) >> ZULE_HFSTS1_OPERATING_MODE_SHIFT))

//
// Firmware states (bits 3:0). The driver starts in the first three and
// refuses every other value as invalid.
//
#define ZULE_FIRMWARE_STATE_DISABLED 2u
#define ZULE_FIRMWARE_STATE_RECOVERY 4u
#define ZULE_FIRMWARE_STATE_NORMAL   5u

#endif
