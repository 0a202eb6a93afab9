// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The end-of-post bookkeeping: one forced cold reset per appearance of the
  firmware's end-of-post condition, remembered across boots in the driver's
  own EOPStatus variable.
**/
#ifndef ZULE_DXE_END_OF_POST_H_
#define ZULE_DXE_END_OF_POST_H_

#include "KitTypes.h"

/** Name of the driver's record; its vendor GUID is ZULE_PROTOCOL_GUID. */
#define EOP_STATUS_VARIABLE_NAME u"EOPStatus"

/** Non-volatile, boot-service and runtime access. */
#define EOP_STATUS_ATTRIBUTES 0x00000007u

/** Device 31 function 0 register 0xAC through port 0xCF8, and the bit set in it. */
#define EOP_CHIPSET_CF8_ADDRESS 0x8000F8ACu
#define EOP_CHIPSET_BIT         BIT20

/**
  Checks the end-of-post condition against the EOPStatus record.

  With no record and the condition present it sets the chipset bit, records
  the fact and resets the platform cold, so it returns only when the reset
  does not happen (the record could not be written, or the reset service
  returned). With a record it stores in the Setup record whether the condition
  is still present, and deletes the record once the condition has gone. A
  record that cannot be read for any reason other than its absence counts as
  present, so that the driver never forces a reset it might not remember.
**/
VOID CheckEndOfPostStatus (VOID);

#endif
