// SPDX-License-Identifier: BSD-2-Clause-Patent
/* The published message header must stay valid C for other drivers. */
#include <stdint.h>

#include "ZuleMessageHeader.h"

_Static_assert(ZULE_HEADER_MAKE(0x20, 0, 1, 1) == 0x80010020u, "interface-version request header");
_Static_assert(ZULE_HEADER_BODY_WORDS(0x01FF0000u) == 128, "511 bytes need 128 body words");

uint32_t ZuleRegsCHeaderMake(uint8_t orvo, uint8_t host, uint32_t length, int complete) {
  return ZULE_HEADER_MAKE(orvo, host, length, complete);
}
