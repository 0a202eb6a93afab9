// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The trace channel: messages formatted by the driver's own formatter and
  delivered to the platform's status-code listeners as debug status codes,
  plus the client that reports the driver core's error status codes.
**/
#ifndef DIAGNOSTICS_TRACE_H_
#define DIAGNOSTICS_TRACE_H_

#include "KitTables.h"

#define TRACE_TEXT_SIZE 2008u

/**
  Formats a message and reports it as a debug status code carrying the text.
  A message that fills the text buffer ends with the overflow marker. Without
  a status-code service the message is dropped silently.

  @param Level   0 suppresses the message; any other value emits it.
  @param Format  Format string of the trace formatter. NULL emits nothing.
**/
VOID EFIAPI TraceMessage (IN INT32 Level, IN CONST CHAR8 *Format, ...);

/**
  Formats into a buffer of BufferSize bytes.

  @param Buffer      Output; receives at most BufferSize - 1 characters and a zero.
  @param BufferSize  Size of Buffer in bytes, the terminator's included. 0 writes nothing.
  @param Format      8-bit format string.
  @param Marker      The arguments, one 64-bit slot each.

  @return Characters written, not counting the terminating zero; all ones
          when Buffer or Format is NULL, and then nothing was written.
**/
UINTN TraceVSPrint (OUT CHAR8 *Buffer, IN UINTN BufferSize, IN CONST CHAR8 *Format, IN VA_LIST Marker);

/**
  TraceVSPrint with variable arguments. EFIAPI so that its list is the
  Microsoft x64 one that TraceVSPrint reads.

  @return As TraceVSPrint.
**/
UINTN EFIAPI TraceSPrint (OUT CHAR8 *Buffer, IN UINTN BufferSize, IN CONST CHAR8 *Format, ...);

/**
  The name %r prints for a status value, looked up in the name table.

  Warnings with bit 61 set have no name: their codes 0 and 1 print in the
  fallback form, like every other value without a row.

  @param Status  The status value.

  @return The value's name, or NULL when it has none.
**/
CONST CHAR8 *StatusName (IN EFI_STATUS Status);

/**
  Reports one status code with instance 0 and no caller GUID, looking the
  status-code service up on first use through the boot services that the
  driver entry cached. A failed lookup is retried on the next report.

  @param Type   Status-code type.
  @param Value  Status-code value.
  @param Data   Extended data, or NULL.

  @retval EFI_SUCCESS            The listeners took the code.
  @retval EFI_NOT_READY          The driver entry has not cached the boot services yet.
  @retval EFI_NOT_FOUND          No status-code service is published (looked up again next time).
  @retval EFI_INVALID_PARAMETER  The lookup was refused.
  @retval EFI_DEVICE_ERROR       The service could not report the code.
**/
EFI_STATUS ReportStatus (IN UINT32 Type, IN UINT32 Value, IN EFI_STATUS_CODE_DATA *Data OPTIONAL);

#endif
