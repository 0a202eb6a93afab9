/** @file
  The two start-up queries to the management firmware and the module's copy
  of the Setup record they fill in.

  The queries write their answers straight into the Setup buffer owned by the
  start-up code, at the offsets of Guid/ZuleSetupFields.h, and send through
  slot 3 of the module's instance ZuleProtocol (ZuleDxe/ZuleProtocol.h). The
  start-up code decides whether the buffer is written back to the variable
  store afterwards. Neither query returns a status: a failed query leaves its
  fields at the fallback values it documents.
**/
#ifndef ZULE_DXE_FIRMWARE_QUERY_H_
#define ZULE_DXE_FIRMWARE_QUERY_H_

#include "KitTypes.h"
#include "Guid/ZuleSetupFields.h"
#include "ZuleDxe/ZuleProtocol.h"

/** Size in bytes of the module's Setup buffer. */
#define ZULE_SETUP_BUFFER_SIZE  ZULE_SETUP_MAX_SIZE

/**
  The module's Setup buffer: ZULE_SETUP_BUFFER_SIZE bytes, zero at load and
  filled by the start-up code's read of the Setup variable. Byte-aligned:
  multi-byte fields are stored byte by byte.

  @return Pointer to the first byte of the buffer; never NULL.
**/
UINT8 *
ZuleSetupBuffer (
  VOID
  );

/** Asks the firmware for its interface version and stores it in the Setup buffer. */
VOID
QueryInterfaceVersion (
  VOID
  );

/** Asks the firmware for its firmware version and stores it in the Setup buffer. */
VOID
QueryFirmwareVersion (
  VOID
  );

#endif
