// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Console.h"

#include "KitStatusNames.h"

namespace zuletool {

namespace {

constexpr CHAR8 kUpperDigits[] = "0123456789ABCDEF";
constexpr CHAR8 kLowerDigits[] = "0123456789abcdef";

}  // namespace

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
  const CHAR8* name = KitStatusName(status);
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
