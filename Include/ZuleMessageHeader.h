// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  ZULE_MESSAGE_HEADER: the 32-bit word that opens every packet on a ZULE
  circular buffer, in either direction. Valid C and C++.

  Bits 7:0 OrvoAddress (firmware-side client), 15:8 HostAddress (host-side
  client), 24:16 Length (this packet's body in bytes, 0 to 511), 30:25
  reserved (0 in every header the host builds), 31 MessageComplete (set on the
  last or only packet of a message). A packet is the header followed by
  (Length + 3) / 4 little-endian body words.
**/
#ifndef ZULE_MESSAGE_HEADER_H_
#define ZULE_MESSAGE_HEADER_H_

#include "KitTypes.h"

#define ZULE_HEADER_ORVO_ADDRESS_SHIFT 0
#define ZULE_HEADER_ORVO_ADDRESS_MASK  0x000000FFu
#define ZULE_HEADER_HOST_ADDRESS_SHIFT 8
#define ZULE_HEADER_HOST_ADDRESS_MASK  0x0000FF00u
#define ZULE_HEADER_LENGTH_SHIFT       16
#define ZULE_HEADER_LENGTH_MASK        0x01FF0000u
#define ZULE_HEADER_RESERVED_MASK      0x7E000000u
#define ZULE_HEADER_COMPLETE           0x80000000u

/** Largest body length the 9-bit Length field can carry. */
#define ZULE_HEADER_MAX_LENGTH 511u

#define ZULE_HEADER_ORVO_ADDRESS(Header)                                                                               \
  ((UINT8)(((UINT32)(Header)&ZULE_HEADER_ORVO_ADDRESS_MASK) >> ZULE_HEADER_ORVO_ADDRESS_SHIFT))
#define ZULE_HEADER_HOST_ADDRESS(Header)                                                                               \
  ((UINT8)(((UINT32)(Header)&ZULE_HEADER_HOST_ADDRESS_MASK) >> ZULE_HEADER_HOST_ADDRESS_SHIFT))
#define ZULE_HEADER_LENGTH(Header)      ((UINT32)(((UINT32)(Header)&ZULE_HEADER_LENGTH_MASK) >> ZULE_HEADER_LENGTH_SHIFT))
#define ZULE_HEADER_IS_COMPLETE(Header) (((UINT32)(Header)&ZULE_HEADER_COMPLETE) != 0)

/** Body words that follow a header: (Length + 3) / 4. */
#define ZULE_HEADER_BODY_WORDS(Header) ((ZULE_HEADER_LENGTH (Header) + 3u) / 4u)

/**
  Builds a header; Length is cut to its 9 bits and the reserved bits are 0.
**/
#define ZULE_HEADER_MAKE(OrvoAddress, HostAddress, Length, Complete)                                                   \
  ((UINT32)(((UINT32)(UINT8)(OrvoAddress) << ZULE_HEADER_ORVO_ADDRESS_SHIFT) |                                         \
            ((UINT32)(UINT8)(HostAddress) << ZULE_HEADER_HOST_ADDRESS_SHIFT) |                                         \
            (((UINT32)(Length) << ZULE_HEADER_LENGTH_SHIFT) & ZULE_HEADER_LENGTH_MASK) |                               \
            ((Complete) ? ZULE_HEADER_COMPLETE : 0u)))

#endif
