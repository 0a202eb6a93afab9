// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The two questions ZuleDxe asks the management firmware at start-up, over
  ZULE-1 through ZULE_PROTOCOL's PrimarySendwAck, so that any other consumer
  can ask them the same way. Valid C and C++.

  Offsets are bytes into the PrimarySendwAck buffer, whose word 0 is the
  packet header (ZuleMessageHeader.h); the reply replaces the request in the
  same buffer. Multi-byte values are little-endian.
**/
#ifndef ZULE_VERSION_QUERIES_H_
#define ZULE_VERSION_QUERIES_H_

#include "KitTypes.h"

//
// Interface version: header (client 0x20, 1 byte, complete), then the
// command byte. The reply carries major, minor and an information word.
//
#define ZULE_INTERFACE_VERSION_HEADER         0x80010020u
#define ZULE_INTERFACE_VERSION_COMMAND        0x01u
#define ZULE_INTERFACE_VERSION_COMMAND_OFFSET 4u  ///< UINT8
#define ZULE_INTERFACE_VERSION_ROOM           11u ///< reply room in bytes
#define ZULE_INTERFACE_VERSION_MAJOR_OFFSET   5u  ///< UINT8
#define ZULE_INTERFACE_VERSION_MINOR_OFFSET   6u  ///< UINT8
#define ZULE_INTERFACE_VERSION_INFO_OFFSET    7u  ///< UINT16, unaligned

/** The interface version this driver is built for. */
#define ZULE_EXPECTED_INTERFACE_MAJOR 1u
#define ZULE_EXPECTED_INTERFACE_MINOR 2u

//
// Firmware version: header (client 0x07, 4 bytes, complete), then the
// request word (bits 7:0 group 0xFF, bits 14:8 command 2, the rest 0). The
// reply carries four version words from byte 8.
//
#define ZULE_FIRMWARE_VERSION_HEADER       0x80040007u
#define ZULE_FIRMWARE_VERSION_GROUP        0xFFu ///< request word bits 7:0
#define ZULE_FIRMWARE_VERSION_COMMAND      2u    ///< request word bits 14:8
#define ZULE_FIRMWARE_VERSION_REQUEST      (ZULE_FIRMWARE_VERSION_GROUP | (ZULE_FIRMWARE_VERSION_COMMAND << 8))
#define ZULE_FIRMWARE_VERSION_ROOM         32u ///< reply room in bytes
#define ZULE_FIRMWARE_VERSION_WORDS_OFFSET 8u  ///< UINT16[4]
#define ZULE_FIRMWARE_VERSION_AREA         24u ///< reply bytes 8 to 31

//
// The firmware's version reads as word 1, word 0, word 3, word 2: the order
// in which the driver reports an implausible one (words 0 and 1 both 0).
//

#endif
