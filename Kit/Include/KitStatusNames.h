// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The names of UEFI status values, for the programs beside the driver that
  print statuses (the bring-up tool, the UEFI test applications, the
  simulator): one table, so that every one of them names a status alike.
  C++ only. The driver keeps its own, laid out for a small image.
**/
#ifndef KIT_STATUS_NAMES_H_
#define KIT_STATUS_NAMES_H_

#include "KitTypes.h"

/** Indexed by the code below the error bit; null where UEFI defines none. */
inline constexpr const CHAR8 *kKitErrorNames[] = {
  nullptr,
  "EFI_LOAD_ERROR",
  "EFI_INVALID_PARAMETER",
  "EFI_UNSUPPORTED",
  "EFI_BAD_BUFFER_SIZE",
  "EFI_BUFFER_TOO_SMALL",
  "EFI_NOT_READY",
  "EFI_DEVICE_ERROR",
  "EFI_WRITE_PROTECTED",
  "EFI_OUT_OF_RESOURCES",
  "EFI_VOLUME_CORRUPTED",
  "EFI_VOLUME_FULL",
  "EFI_NO_MEDIA",
  "EFI_MEDIA_CHANGED",
  "EFI_NOT_FOUND",
  "EFI_ACCESS_DENIED",
  "EFI_NO_RESPONSE",
  "EFI_NO_MAPPING",
  "EFI_TIMEOUT",
  "EFI_NOT_STARTED",
  "EFI_ALREADY_STARTED",
  "EFI_ABORTED",
  "EFI_ICMP_ERROR",
  "EFI_TFTP_ERROR",
  "EFI_PROTOCOL_ERROR",
  "EFI_INCOMPATIBLE_VERSION",
  "EFI_SECURITY_VIOLATION",
  "EFI_CRC_ERROR",
  "EFI_END_OF_MEDIA",
  nullptr,
  nullptr,
  "EFI_END_OF_FILE",
  "EFI_INVALID_LANGUAGE",
  "EFI_COMPROMISED_DATA",
  "EFI_IP_ADDRESS_CONFLICT",
  "EFI_HTTP_ERROR",
};

/** Indexed by the value: success and the warnings. */
inline constexpr const CHAR8 *kKitWarningNames[] = {
  "EFI_SUCCESS",
  "EFI_WARN_UNKNOWN_GLYPH",
  "EFI_WARN_DELETE_FAILURE",
  "EFI_WARN_WRITE_FAILURE",
  "EFI_WARN_BUFFER_TOO_SMALL",
  "EFI_WARN_STALE_DATA",
  "EFI_WARN_FILE_SYSTEM",
  "EFI_WARN_RESET_REQUIRED",
};

/** The name of Status, or null when it has none. */
inline const CHAR8 *KitStatusName (IN EFI_STATUS Status) {
  if (EFI_ERROR (Status)) {
    UINT64 Code = Status & ~MAX_BIT;
    return Code < sizeof (kKitErrorNames) / sizeof (kKitErrorNames[0]) ? kKitErrorNames[Code] : nullptr;
  }
  return Status < sizeof (kKitWarningNames) / sizeof (kKitWarningNames[0]) ? kKitWarningNames[Status] : nullptr;
}

#endif
