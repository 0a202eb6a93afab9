/** @file
  The two start-up queries to the management firmware.

  The queries record their answers in the driver's copy of the Setup record
  (ZuleDxe/SetupRecord.h) and send through slot 3 of the module's instance
  ZuleProtocol (ZuleDxe/ZuleProtocol.h). The start-up code decides whether
  the record is written back to the variable store afterwards. Neither query returns a status: a failed query leaves its
  fields at the fallback values it documents.
**/
#ifndef ZULE_DXE_FIRMWARE_QUERY_H_
#define ZULE_DXE_FIRMWARE_QUERY_H_

#include "KitTypes.h"
#include "ZuleDxe/ZuleProtocol.h"

/** Asks the firmware for its interface version and records it in the Setup record. */
VOID
QueryInterfaceVersion (
  VOID
  );

/** Asks the firmware for its firmware version and records it in the Setup record. */
VOID
QueryFirmwareVersion (
  VOID
  );

#endif
