// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The fields of the platform's Setup record that ZuleDxe reads and fills in,
  as byte offsets into the record, plus the record's vendor GUID and name.
  Valid C and C++.

  The platform owns the record; ZuleDxe reads OrvoEnable and writes the bytes
  from ZULE_SETUP_EOP_CONDITION_OFFSET up to ZULE_SETUP_DRIVER_FIELDS_END,
  leaving every other byte as it read it. Multi-byte fields are little-endian
  and need not be aligned in a consumer's copy of the record.
**/
#ifndef ZULE_SETUP_FIELDS_H_
#define ZULE_SETUP_FIELDS_H_

#include "KitTypes.h"

// clang-format off
#define ZULE_SETUP_VENDOR_GUID \
  { 0xEC87D643, 0xEBA4, 0x4BB5, { 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9 } }
// clang-format on

/** Variable name, a 16-bit string (u"" literals are 16-bit in C11 and C++). */
#define ZULE_SETUP_VARIABLE_NAME u"Setup"

/** Largest record ZuleDxe reads; a larger one counts as unreadable. */
#define ZULE_SETUP_MAX_SIZE 3458u

/** UINT8: exactly 1 lets ZuleDxe start; any other value keeps it off. */
#define ZULE_SETUP_ORVO_ENABLE_OFFSET      64u
/** UINT8: the end-of-post condition was still present after the forced reset (1) or has gone (0). */
#define ZULE_SETUP_EOP_CONDITION_OFFSET    65u
/** UINT8: interface major version reported by the firmware (1 when the query failed). */
#define ZULE_SETUP_INTERFACE_MAJOR_OFFSET  66u
/** UINT8: interface minor version reported by the firmware (2 when the query failed). */
#define ZULE_SETUP_INTERFACE_MINOR_OFFSET  67u
/** UINT16[4]: firmware version words 0 to 3, word k at this offset + 2 k. */
#define ZULE_SETUP_FIRMWARE_VERSION_OFFSET 68u
#define ZULE_SETUP_FIRMWARE_VERSION_WORDS  4u
/** UINT32: ZULE-1's firmware status as it stood when the start-up wait ended. */
#define ZULE_SETUP_ORVO_STATUS_OFFSET      76u
/** UINT32: ZULE-2's firmware status. */
#define ZULE_SETUP_ZULE2_STATUS_OFFSET     80u
/** UINT16: the interface-information word of the interface-version reply. */
#define ZULE_SETUP_INTERFACE_INFO_OFFSET   84u
/** One past the last byte ZuleDxe writes. */
#define ZULE_SETUP_DRIVER_FIELDS_END       86u

/** Value the status fields hold when their step did not run. */
#define ZULE_SETUP_STATUS_NOT_READ 0xFFFFFFFFu

#endif
