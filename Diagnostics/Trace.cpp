// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The trace channel: TraceMessage formats a message on its own stack into the
  text that follows a status-code string record, and hands the record to the
  platform's status-code listeners as a debug code. ReportStatus is the
  status-code client it shares with the driver core's error codes.

  The channel does not depend on the debug-output protocol and keeps nothing
  between messages but the cached status-code service.
**/
#include "Diagnostics/Trace.h"

#include "Kit/BaseMemory.h"
#include "Kit/ImageData.h"
#include "Kit/ServiceTables.h"

#define TRACE_DEBUG_CODE_VALUE 0x03000000u

static CONST EFI_GUID mStatusCodeRuntimeProtocolGuid = {
  0xD2B2B828, 0x0826, 0x48A7, { 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0 }
};

//
// The string record as listeners know it: the PI layout reserves room for the
// 16-byte token form of the string, so eight zero bytes follow the pointer.
//
typedef struct {
  EFI_STATUS_CODE_STRING_DATA String;
  UINT8                       Reserved[8];
} TRACE_STRING_RECORD;

//
// One stack block: the record, then the text it points to.
//
typedef struct {
  TRACE_STRING_RECORD Record;
  CHAR8               Text[TRACE_TEXT_SIZE];
} TRACE_BLOCK;

static_assert (sizeof (TRACE_STRING_RECORD) == 40, "string record with its reserved tail");
static_assert (__builtin_offsetof(TRACE_BLOCK, Text) == 40, "text follows the record");
static_assert (sizeof (TRACE_BLOCK) == 2048, "record and text form one 2 KiB block");

static CONST TRACE_STRING_RECORD mTraceRecordTemplate = {
  { { 20, 20, { 0x92D11080, 0x496F, 0x4D95, { 0xBE, 0x7E, 0x03, 0x74, 0x88, 0x38, 0x2B, 0x0A } } },
    EfiStringAscii,
    NULL },
  { 0 }
};

static CONST CHAR8 mTraceOverflowMarker[] = "... DEBUG BUFFER OVERFLOW!!!\n";

static_assert (sizeof (mTraceOverflowMarker) == 30, "marker and its zero");

//
// The marker ends exactly at the last byte of the text buffer.
//
#define TRACE_OVERFLOW_OFFSET (TRACE_TEXT_SIZE - sizeof (mTraceOverflowMarker))

static_assert (TRACE_OVERFLOW_OFFSET == 1978, "marker position");

static IMAGE_DATA EFI_STATUS_CODE_PROTOCOL *mStatusCode = NULL;

EFI_STATUS ReportStatus (IN UINT32 Type, IN UINT32 Value, IN EFI_STATUS_CODE_DATA *Data OPTIONAL) {
  if (mStatusCode == NULL) {
    if (gBS == NULL) {
      return EFI_NOT_READY;
    }
    VOID      *Interface = NULL;
    EFI_STATUS Status    = gBS->LocateProtocol ((EFI_GUID *)&mStatusCodeRuntimeProtocolGuid, NULL, &Interface);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    mStatusCode = (EFI_STATUS_CODE_PROTOCOL *)Interface;
  }
  return mStatusCode->ReportStatusCode (Type, Value, 0, NULL, Data);
}

VOID EFIAPI TraceMessage (IN INT32 Level, IN CONST CHAR8 *Format, ...) {
  TRACE_BLOCK Block;
  VA_LIST     Marker;
  UINTN       Length;

  // A NULL format would leave the text unwritten, and the all-ones result
  // would pass for an overflow; there is nothing to report.
  if (Level == 0 || Format == NULL) {
    return;
  }
  CopyMem (&Block.Record, &mTraceRecordTemplate, sizeof (Block.Record));
  Block.Record.String.Ascii = Block.Text;

  VA_START (Marker, Format);
  Length = TraceVSPrint (Block.Text, sizeof (Block.Text), Format, Marker);
  VA_END (Marker);

  if (Length >= TRACE_TEXT_SIZE - 1) {
    CopyMem (&Block.Text[TRACE_OVERFLOW_OFFSET], mTraceOverflowMarker, sizeof (mTraceOverflowMarker));
  }
  ReportStatus (EFI_DEBUG_CODE, TRACE_DEBUG_CODE_VALUE, &Block.Record.String.DataHeader);
}
