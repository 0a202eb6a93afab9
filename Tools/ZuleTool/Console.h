// SPDX-License-Identifier: BSD-2-Clause-Patent
// The tool's output: whole lines of `name: value` on the console output
// protocol, built in a fixed buffer (nothing is allocated). A line longer
// than the buffer goes out in pieces, so no byte is lost and no text is cut.
#ifndef TOOLS_ZULETOOL_CONSOLE_H_
#define TOOLS_ZULETOOL_CONSOLE_H_

#include "KitApplication.h"

namespace zuletool {

class Console {
 public:
  explicit Console(KIT_SIMPLE_TEXT_OUTPUT* out) : out_(out) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  Console& Text(const CHAR8* text);
  Console& Text(const CHAR16* text);
  Console& Char(CHAR16 c);
  Console& Decimal(UINT64 value);
  // `digits` hex digits at least, upper case, with a 0x in front.
  Console& Hex(UINT64 value, UINTN digits);
  // Bytes as two lower-case hex digits each, separated by spaces.
  Console& Bytes(const UINT8* data, UINTN length);
  // The status by name, or its value in hex when it has none.
  Console& Status(EFI_STATUS status);
  Console& Yes(bool on) { return Text(on ? "yes" : "no"); }
  // Starts a line with `name: `.
  Console& Field(const CHAR8* name) { return Text(name).Text(": "); }
  // Ends the line.
  void End();

 private:
  void Flush();

  static constexpr UINTN kCapacity = 160;
  KIT_SIMPLE_TEXT_OUTPUT* out_;
  CHAR16 line_[kCapacity + 3];  // the line end and the terminator beyond kCapacity
  UINTN used_ = 0;
};

}  // namespace zuletool

#endif
