// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Console.h"

namespace zuletool {

namespace {

// Indexed by the error code: the UEFI errors from 1.
constexpr const CHAR8* kErrorNames[] = {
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
};
// Indexed by the status: success and the warnings.
constexpr const CHAR8* kWarningNames[] = {
    "EFI_SUCCESS",
    "EFI_WARN_UNKNOWN_GLYPH",
    "EFI_WARN_DELETE_FAILURE",
    "EFI_WARN_WRITE_FAILURE",
    "EFI_WARN_BUFFER_TOO_SMALL",
    "EFI_WARN_STALE_DATA",
};

constexpr CHAR8 kUpperDigits[] = "0123456789ABCDEF";
constexpr CHAR8 kLowerDigits[] = "0123456789abcdef";

}  // namespace

const CHAR8* StatusName(EFI_STATUS status) {
  if (EFI_ERROR(status)) {
    UINT64 code = status & ~MAX_BIT;
    return code < sizeof(kErrorNames) / sizeof(kErrorNames[0]) ? kErrorNames[code] : nullptr;
  }
  return status < sizeof(kWarningNames) / sizeof(kWarningNames[0]) ? kWarningNames[status] : nullptr;
}

Console& Console::Char(CHAR16 c) {
  if (used_ == kCapacity) Flush();
  line_[used_++] = c;
  return *this;
}

Console& Console::Text(const CHAR8* text) {
  while (text != nullptr && *text != 0) Char(static_cast<UINT8>(*text++));
  return *this;
}

Console& Console::Text(const CHAR16* text) {
  while (text != nullptr && *text != 0) Char(*text++);
  return *this;
}

Console& Console::Decimal(UINT64 value) {
  CHAR8 digits[20];
  UINTN count = 0;
  do {
    digits[count++] = kUpperDigits[value % 10];
    value /= 10;
  } while (value != 0);
  while (count > 0) Char(static_cast<CHAR16>(digits[--count]));
  return *this;
}

Console& Console::Hex(UINT64 value, UINTN digits) {
  UINTN count = 1;
  while (count < 16 && (value >> (4 * count)) != 0) ++count;
  if (count < digits) count = digits;
  Text("0x");
  while (count > 0) {
    --count;
    Char(static_cast<CHAR16>(count < 16 ? kUpperDigits[(value >> (4 * count)) & 0xF] : '0'));
  }
  return *this;
}

Console& Console::Bytes(const UINT8* data, UINTN length) {
  for (UINTN i = 0; i < length; ++i) {
    if (i != 0) Char(u' ');
    Char(static_cast<CHAR16>(kLowerDigits[data[i] >> 4]));
    Char(static_cast<CHAR16>(kLowerDigits[data[i] & 0xF]));
  }
  return *this;
}

Console& Console::Status(EFI_STATUS status) {
  const CHAR8* name = StatusName(status);
  return name != nullptr ? Text(name) : Hex(status, 16);
}

void Console::Flush() {
  line_[used_] = 0;
  if (out_ != nullptr && used_ != 0) out_->OutputString(out_, line_);
  used_ = 0;
}

void Console::End() {
  line_[used_++] = u'\r';
  line_[used_++] = u'\n';
  Flush();
}

}  // namespace zuletool
