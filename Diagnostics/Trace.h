/** @file
  The trace channel: messages formatted by the driver's own formatter and
  delivered to the platform's status-code listeners as debug status codes,
  plus the client that reports the driver core's error status codes.
**/
#ifndef DIAGNOSTICS_TRACE_H_
#define DIAGNOSTICS_TRACE_H_

#include "KitTables.h"

#define TRACE_TEXT_SIZE  2008u

/** Formats a message and reports it as a debug status code. Level 0 suppresses it. */
VOID EFIAPI TraceMessage (IN INT32 Level, IN CONST CHAR8 *Format, ...);

/**
  The trace formatter.

  @return Characters written, not counting the terminating zero; all ones when
          Buffer or Format is NULL.
**/
UINTN TraceVSPrint (OUT CHAR8 *Buffer, IN UINTN BufferSize, IN CONST CHAR8 *Format, IN VA_LIST Marker);
UINTN EFIAPI TraceSPrint (OUT CHAR8 *Buffer, IN UINTN BufferSize, IN CONST CHAR8 *Format, ...);

/** Name of a status value for %r, or NULL. */
CONST CHAR8 *StatusName (IN EFI_STATUS Status);

/**
  Reports one status code with instance 0 and no caller GUID.

  @return The report's status, or the lookup's error status.
**/
EFI_STATUS ReportStatus (IN UINT32 Type, IN UINT32 Value, IN EFI_STATUS_CODE_DATA *Data OPTIONAL);

#endif
