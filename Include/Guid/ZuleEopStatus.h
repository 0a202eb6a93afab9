// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  EOPStatus, ZuleDxe's own record of the end-of-post reset it forced: its
  name and value. The vendor GUID is ZULE_PROTOCOL_GUID. Valid C and C++.

  The record is one byte, 1 while the driver has acted on the firmware's
  end-of-post condition; it is deleted, never written as 0, once the
  condition has gone.
**/
#ifndef ZULE_EOP_STATUS_H_
#define ZULE_EOP_STATUS_H_

#include "KitTypes.h"

/** Variable name, a 16-bit string. */
#define ZULE_EOP_STATUS_VARIABLE_NAME u"EOPStatus"

/** The record's only value. */
#define ZULE_EOP_STATUS_ACTED 1u

#endif
