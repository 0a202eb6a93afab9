// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The start-up queries: the firmware's interface version and its firmware
  version, asked over ZULE-1 through slot 3 of the module's own table and
  recorded in the Setup record.

  Neither query can stop start-up. A failed interface query records the
  version this driver expects, so that it raises no mismatch; a failed
  firmware query records zeros, which the plausibility test then reports.
**/
#include "ZuleDxe/FirmwareQuery.h"

#include "Diagnostics/Trace.h"
#include "Kit/BaseMemory.h"
#include "ZuleDxe/SetupRecord.h"
#include "ZuleVersionQueries.h"

#define TRACE_LEVEL (-1)

#define VERSION_MISMATCH_TYPE  0x80000002u ///< error code, major severity
#define VERSION_MISMATCH_VALUE 0x01000005u ///< peripheral, unspecified, interface error

VOID QueryInterfaceVersion (VOID) {
  // The whole buffer is cleared, not only the request: a short reply leaves
  // the bytes it did not fill, and InterfaceInfo must not pick up whatever
  // the stack held there.
  UINT32 Buffer[4];
  ZeroMem (Buffer, sizeof (Buffer));
  UINT8 *Bytes                                 = (UINT8 *)Buffer;
  UINT32 Room                                  = ZULE_INTERFACE_VERSION_ROOM;
  Buffer[0]                                    = ZULE_INTERFACE_VERSION_HEADER;
  Bytes[ZULE_INTERFACE_VERSION_COMMAND_OFFSET] = ZULE_INTERFACE_VERSION_COMMAND;

  UINT8      Major  = 0;
  UINT8      Minor  = 0;
  UINT16     Info   = 0;
  EFI_STATUS Status = ZuleProtocol.PrimarySendwAck (&ZuleProtocol, Buffer, &Room);
  // A warning or an empty reply counts as failure too.
  if (Status == EFI_SUCCESS && Room != 0) {
    Major = Bytes[ZULE_INTERFACE_VERSION_MAJOR_OFFSET];
    Minor = Bytes[ZULE_INTERFACE_VERSION_MINOR_OFFSET];
    Info  = (UINT16)(Bytes[ZULE_INTERFACE_VERSION_INFO_OFFSET] |
                    ((UINT16)Bytes[ZULE_INTERFACE_VERSION_INFO_OFFSET + 1] << 8));
  } else {
    // Always EFI_DEVICE_ERROR, not the status the send returned: a warning or
    // an empty reply has a success status, and the line must still read as
    // the failure it is.
    TraceMessage (TRACE_LEVEL, "Get ORVO-BIOS Interface version request status = %r\n", EFI_DEVICE_ERROR);
    Major = ZULE_EXPECTED_INTERFACE_MAJOR;
    Minor = ZULE_EXPECTED_INTERFACE_MINOR;
  }
  TraceMessage (TRACE_LEVEL, "MORIX: Major Ver = %x; Minor Ver = %x in ORVO firmware\n", (UINT32)Major, (UINT32)Minor);
  TraceMessage (TRACE_LEVEL, "MORIX: Major Ver = %x; Minor Ver = %x in QUARNE\n", ZULE_EXPECTED_INTERFACE_MAJOR,
                ZULE_EXPECTED_INTERFACE_MINOR);

  SetupSetInterfaceVersion (Major, Minor, Info);
  if (Major != ZULE_EXPECTED_INTERFACE_MAJOR || Minor != ZULE_EXPECTED_INTERFACE_MINOR) {
    TraceMessage (TRACE_LEVEL, "MORIX: Version are not match\n");
    (VOID) ReportStatus (VERSION_MISMATCH_TYPE, VERSION_MISMATCH_VALUE, NULL);
  }
}

VOID QueryFirmwareVersion (VOID) {
  UINT8 Version[ZULE_FIRMWARE_VERSION_AREA];
  // Header plus the 32-byte reply room, filled in whole words.
  UINT32 Buffer[1 + ZULE_FIRMWARE_VERSION_ROOM / 4];
  ZeroMem (Version, sizeof (Version));
  ZeroMem (Buffer, sizeof (Buffer));
  UINT32 Room = ZULE_FIRMWARE_VERSION_ROOM;
  Buffer[0]   = ZULE_FIRMWARE_VERSION_HEADER;
  // Built on a cleared word: bit 15 and bits 31:16 stay 0.
  Buffer[1] = ZULE_FIRMWARE_VERSION_REQUEST;

  EFI_STATUS Status                                   = ZuleProtocol.PrimarySendwAck (&ZuleProtocol, Buffer, &Room);
  UINT16     Words[ZULE_SETUP_FIRMWARE_VERSION_WORDS] = { 0, 0, 0, 0 };
  if (Status == EFI_SUCCESS) {
    // The returned length is not examined: bytes the reply did not fill read
    // as the zeros of the cleared buffer.
    CopyMem (Version, (UINT8 *)Buffer + ZULE_FIRMWARE_VERSION_WORDS_OFFSET, sizeof (Version));
    for (UINT32 Index = 0; Index < ZULE_SETUP_FIRMWARE_VERSION_WORDS; Index++) {
      Words[Index] = (UINT16)(Version[2 * Index] | ((UINT16)Version[2 * Index + 1] << 8));
    }
    SetupSetFirmwareVersion (Words);
  }
  if (Words[0] == 0 && Words[1] == 0) {
    TraceMessage (TRACE_LEVEL, "MORIX: Error! The reported version of MORIX FW is wrong.(%d.%d.%d.%d)\n",
                  (UINT32)Words[1], (UINT32)Words[0], (UINT32)Words[3], (UINT32)Words[2]);
  }
}
