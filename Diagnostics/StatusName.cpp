// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Names of status values for the trace formatter's %r conversion.

  The table knows success, the four classic warnings, the three PI error
  codes, the two DBE codes and the UEFI error codes 1 to 30. Everything else
  has no name here; the formatter then prints the value itself.
**/
#include "Diagnostics/Trace.h"

// Turns a status value into its printable name without a pointer table. The top three bits of the
// value choose one of four packed string lists, and the remaining bits become a position in it.
// StatusName checks that position against the list's count macro before it calls NameAt, which
// walks the list unchecked, so list order, counts and range checks must change together. The
// result points into constant static data, so there is nothing to free, and NULL means the value
// has no name.
#define STATUS_BIT61 0x2000000000000000ULL
#define STATUS_BIT62 0x4000000000000000ULL
#define STATUS_BIT63 0x8000000000000000ULL
#define STATUS_CLASS (STATUS_BIT63 | STATUS_BIT62 | STATUS_BIT61)
// Keeps the low 61 bits: 0x800000000000000E becomes 14.
#define STATUS_CODE  (~STATUS_CLASS)

//
// Each list is its names one after the other, each with its zero, so that the
// tables need no pointers (and the image no relocations for them).
//
static CONST CHAR8 mSuccessAndWarningNames[] = "EFI_SUCCESS"
                                               "\0"
                                               "EFI_WARN_UNKNOWN_GLYPH"
                                               "\0"
                                               "EFI_WARN_DELETE_FAILURE"
                                               "\0"
                                               "EFI_WARN_WRITE_FAILURE"
                                               "\0"
                                               "EFI_WARN_BUFFER_TOO_SMALL"
                                               "\0";

// Indexed directly by code, since this class starts at 0: 0xA000000000000000 is the first name.
static CONST CHAR8 mPiErrorNames[] = "EFI_INTERRUPT_PENDING"
                                     "\0"
                                     "EFI_REQUEST_UNLOAD_IMAGE"
                                     "\0"
                                     "EFI_NOT_AVAILABLE_YET"
                                     "\0";

// Codes start at 1 here, so the lookup subtracts one: 0xC000000000000001 gives EFI_DBE_EOF.
static CONST CHAR8 mDbeErrorNames[] = "EFI_DBE_EOF"
                                      "\0"
                                      "EFI_DBE_BOF"
                                      "\0";

// Position is code minus one. The two EFI_UNDEFINED entries fill places 29 and 30, so those codes
// still get a name.
static CONST CHAR8 mErrorNames[] = "EFI_LOAD_ERROR"
                                   "\0"
                                   "EFI_INVALID_PARAMETER"
                                   "\0"
                                   "EFI_UNSUPPORTED"
                                   "\0"
                                   "EFI_BAD_BUFFER_SIZE"
                                   "\0"
                                   "EFI_BUFFER_TOO_SMALL"
                                   "\0"
                                   "EFI_NOT_READY"
                                   "\0"
                                   "EFI_DEVICE_ERROR"
                                   "\0"
                                   "EFI_WRITE_PROTECTED"
                                   "\0"
                                   "EFI_OUT_OF_RESOURCES"
                                   "\0"
                                   "EFI_VOLUME_CORRUPTED"
                                   "\0"
                                   "EFI_VOLUME_FULL"
                                   "\0"
                                   "EFI_NO_MEDIA"
                                   "\0"
                                   "EFI_MEDIA_CHANGED"
                                   "\0"
                                   "EFI_NOT_FOUND"
                                   "\0"
                                   "EFI_ACCESS_DENIED"
                                   "\0"
                                   "EFI_NO_RESPONSE"
                                   "\0"
                                   "EFI_NO_MAPPING"
                                   "\0"
                                   "EFI_TIMEOUT"
                                   "\0"
                                   "EFI_NOT_STARTED"
                                   "\0"
                                   "EFI_ALREADY_STARTED"
                                   "\0"
                                   "EFI_ABORTED"
                                   "\0"
                                   "EFI_ICMP_ERROR"
                                   "\0"
                                   "EFI_TFTP_ERROR"
                                   "\0"
                                   "EFI_PROTOCOL_ERROR"
                                   "\0"
                                   "EFI_INCOMPATIBLE_VERSION"
                                   "\0"
                                   "EFI_SECURITY_VIOLATION"
                                   "\0"
                                   "EFI_CRC_ERROR"
                                   "\0"
                                   "EFI_END_OF_MEDIA"
                                   "\0"
                                   "EFI_UNDEFINED_29"
                                   "\0"
                                   "EFI_UNDEFINED_30"
                                   "\0";

// These counts are the only bound on the walk through a list. A name added or removed above needs
// its count changed too, or NameAt runs past the list or the last name is never reached.
#define WARNING_NAMES   4 // after EFI_SUCCESS
#define PI_ERROR_NAMES  3
#define DBE_ERROR_NAMES 2
#define ERROR_NAMES     30

/**
  Returns the name at Index of a list of zero-terminated names.
**/
static CONST CHAR8 *NameAt (IN CONST CHAR8 *List, IN UINT64 Index) {
  // Each pass skips one name, so index 0 returns the list's start.
  for (; Index > 0; Index--) {
    // The increment also happens on the zero that ends the loop, leaving List on the next name's
    // first character. In the PI list, index 1 moves 22 bytes: 21 letters and the zero.
    while (*List++ != '\0') {
    }
  }
  return List;
}

CONST CHAR8 *StatusName (IN EFI_STATUS Status) {
  UINT64 Code = Status & STATUS_CODE;

  // The whole value is compared, not Code, so a non-error value with bit 61 or 62 set is far above
  // 4 and gets NULL.
  if ((Status & STATUS_BIT63) == 0) {
    return (Status <= WARNING_NAMES) ? NameAt (mSuccessAndWarningNames, Status) : NULL;
  }
  // Tested before bit 62, so an error with both bits set is looked up in the PI list.
  if ((Status & STATUS_BIT61) != 0) {
    return (Code < PI_ERROR_NAMES) ? NameAt (mPiErrorNames, Code) : NULL;
  }
  if ((Status & STATUS_BIT62) != 0) {
    // The lower bound matters: code 0 would make Code - 1 wrap to the largest 64-bit value and
    // send the walk out of the list.
    return (Code >= 1 && Code <= DBE_ERROR_NAMES) ? NameAt (mDbeErrorNames, Code - 1) : NULL;
  }
  // Plain errors have only bit 63 of the class bits set. 0x800000000000000E has code 14, so index
  // 13 gives EFI_NOT_FOUND; codes 0 and 31 give NULL.
  return (Code >= 1 && Code <= ERROR_NAMES) ? NameAt (mErrorNames, Code - 1) : NULL;
}
