// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Uefi/StatusText.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

namespace sim {
namespace {

// Turns a UEFI status into its name by using the code as a table index. The top bit chooses
// between the error table and the table of success and warnings. Codes beyond a table, and error
// codes with an empty entry, fall through to a hexadecimal text.
constexpr uint64_t kErrorBit = 0x8000000000000000ULL;

// Indexed by the code below the error bit; empty where UEFI defines none.
constexpr const char* kErrors[] = {
    "",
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
    "",
    "",
    "EFI_END_OF_FILE",
    "EFI_INVALID_LANGUAGE",
    "EFI_COMPROMISED_DATA",
    "EFI_IP_ADDRESS_CONFLICT",
    "EFI_HTTP_ERROR",
};

// The position is the status value itself, so entries must stay in numeric order.
constexpr const char* kWarnings[] = {
    "EFI_SUCCESS",
    "EFI_WARN_UNKNOWN_GLYPH",
    "EFI_WARN_DELETE_FAILURE",
    "EFI_WARN_WRITE_FAILURE",
    "EFI_WARN_BUFFER_TOO_SMALL",
    "EFI_WARN_STALE_DATA",
    "EFI_WARN_FILE_SYSTEM",
    "EFI_WARN_RESET_REQUIRED",
};

}  // namespace

std::string StatusText(EFI_STATUS status) {
  const char* name = "";
  if ((status & kErrorBit) != 0) {
    // For 0x8000000000000012 the code is 0x12, entry 18, EFI_TIMEOUT.
    uint64_t code = status & ~kErrorBit;
    if (code < std::size(kErrors)) name = kErrors[code];
  } else if (status < std::size(kWarnings)) {
    name = kWarnings[status];
  }
  // An empty name marks both an index out of range and a hole in the error table.
  if (*name != '\0') return name;
  char text[40];
  // The full status is printed, error bit included; at most 31 characters, which fit the buffer.
  std::snprintf(text, sizeof text, "Status Code(0x%llX)", static_cast<unsigned long long>(status));
  return text;
}

}  // namespace sim
