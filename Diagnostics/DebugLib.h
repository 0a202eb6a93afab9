// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The debug-output channel: leveled messages and assertions, handed with the
  caller's variable arguments to the platform's debug-output protocol. The
  driver neither formats nor stores them.
**/
#ifndef DIAGNOSTICS_DEBUG_LIB_H_
#define DIAGNOSTICS_DEBUG_LIB_H_

#include "KitTypes.h"
#include "Kit/ImageData.h"

#define DEBUG_INFO  0x00000040u
#define DEBUG_ERROR 0x80000000u

//
// Only messages whose level shares a bit with this mask reach the protocol.
//
#define DEBUG_PRINT_MASK 0x80000044u

typedef VOID (EFIAPI *DEBUG_OUTPUT_PRINT) (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN VA_LIST Marker);
typedef VOID (EFIAPI *DEBUG_OUTPUT_ASSERT) (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description);

/** The first two entries of the platform's debug-output protocol. */
typedef struct {
  DEBUG_OUTPUT_PRINT  Print;
  DEBUG_OUTPUT_ASSERT Assert;
} DEBUG_OUTPUT_PROTOCOL;

extern CONST EFI_GUID gDebugOutputProtocolGuid;

/**
  Returns the debug-output protocol, looking it up on first use.

  The lookup is made only at TPL_NOTIFY or below; above it the cache stays
  empty so that a later call at a lower level can still find the protocol.

  @retval NULL  No protocol published, or the caller runs above TPL_NOTIFY.
**/
DEBUG_OUTPUT_PROTOCOL *GetDebugOutput (VOID);

/**
  Hands a message to the protocol when its level passes the mask.

  @param ErrorLevel  Level bits of the message.
  @param Format      8-bit format string; the variable arguments go on untouched.
**/
VOID EFIAPI DebugMessage (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...);

/**
  Reports a failed precondition. Does not return when the protocol is present;
  without it, returns at once and execution continues.
**/
VOID AssertFailed (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description);

//
// Assertion with an exact description text, reported at the caller's line.
//
#define ASSERT_TEXT(Condition, Text)                                                                                   \
  do {                                                                                                                 \
    if (!(Condition)) {                                                                                                \
      AssertFailed (KIT_FILE_NAME, __LINE__, (Text));                                                                  \
    }                                                                                                                  \
  } while (FALSE)

/**
  The assert-on-error idiom: when Status is an error, print it at error level
  and report "!EFI_ERROR (Status)" for the given line.
**/
VOID AssertEfiError (IN EFI_STATUS Status, IN CONST CHAR8 *FileName, IN UINTN LineNumber);

#define ASSERT_EFI_ERROR(Status) AssertEfiError ((Status), KIT_FILE_NAME, __LINE__)

#endif
