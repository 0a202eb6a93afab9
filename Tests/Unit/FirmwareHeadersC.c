// SPDX-License-Identifier: BSD-2-Clause-Patent
/* The published firmware-status and version-query headers stay valid C, and
   their values agree with the message header and the documented layouts. */
#include "Guid/ZuleEopStatus.h"
#include "ZuleFirmwareStatus.h"
#include "ZuleMessageHeader.h"
#include "ZuleVersionQueries.h"

_Static_assert(ZULE_INTERFACE_VERSION_HEADER == ZULE_HEADER_MAKE(0x20, 0, 1, 1),
               "interface query: client 0x20, 1 byte");
_Static_assert(ZULE_FIRMWARE_VERSION_HEADER == ZULE_HEADER_MAKE(0x07, 0, 4, 1), "firmware query: client 0x07, 4 bytes");
_Static_assert(ZULE_FIRMWARE_VERSION_REQUEST == 0x000002FFu, "group 0xFF, command 2");
_Static_assert(ZULE_FIRMWARE_VERSION_WORDS_OFFSET + ZULE_FIRMWARE_VERSION_AREA <= 4 + ZULE_FIRMWARE_VERSION_ROOM,
               "the version area lies in the buffer");
_Static_assert(ZULE_INTERFACE_VERSION_INFO_OFFSET + 2 <= 4 + ZULE_INTERFACE_VERSION_ROOM, "info word in the room");
_Static_assert(ZULE_HFSTS1_STATE(0x00002205u) == ZULE_FIRMWARE_STATE_NORMAL, "state bits 3:0");
_Static_assert(ZULE_HFSTS1_ERROR_CODE(0x00002205u) == 2 && ZULE_HFSTS1_OPERATING_MODE(0x000F0000u) == 15, "fields");
_Static_assert((0x00000205u & ZULE_HFSTS1_FIRMWARE_READY) != 0 && ZULE_HFSTS1_HOST_INIT_REFUSED == 1u << 5, "bits");
_Static_assert(ZULE_HFSTS2_END_OF_POST == 1u << 11, "HfSts2 bit 11");
_Static_assert(sizeof(ZULE_EOP_STATUS_VARIABLE_NAME) == 20 && ZULE_EOP_STATUS_ACTED == 1, "EOPStatus, 16-bit name");
