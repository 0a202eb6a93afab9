// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The two start-up queries to the management firmware.

  The queries record their answers in the driver's copy of the Setup record
  (ZuleDxe/SetupRecord.h) and send through slot 3 of the module's instance
  ZuleProtocol (ZuleDxe/ProtocolTable.h). The start-up code decides whether
  the record is written back to the variable store afterwards. Neither query returns a status: a failed query leaves its
  fields at the fallback values it documents.
**/
#ifndef ZULE_DXE_FIRMWARE_QUERY_H_
#define ZULE_DXE_FIRMWARE_QUERY_H_

#include "KitTypes.h"
#include "ZuleDxe/ProtocolTable.h"

/**
  Asks for the ORVO-BIOS interface version and records major, minor and the
  interface-information word in the Setup record; reports a mismatch with the
  expected version 1.2. A failed query records 1.2 and information word 0.
**/
VOID QueryInterfaceVersion (VOID);

/**
  Asks for the firmware version and records its first four words in the Setup
  record; reports a version whose first two words are both zero. A failed
  query leaves the words at 0, which that report then names.
**/
VOID QueryFirmwareVersion (VOID);

#endif
