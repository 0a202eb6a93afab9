// SPDX-License-Identifier: BSD-2-Clause-Patent
// The console output protocol an application gets in its system table's
// ConOut: each line it prints becomes a log entry of channel `console` of
// the boot, paid as the serial console the platform mirrors it to, and is
// kept as the application's console text. Carriage returns are dropped;
// UCS-2 becomes UTF-8.
//
// Only Reset and OutputString are there; an application that calls another
// slot finds it null. The text is read from the caller's memory only where
// `readable` says it may be, and kept up to kMaxBytes, so neither a string
// without its terminator nor a flood of output costs more than that.
#ifndef SIM_UEFI_CONSOLE_OUTPUT_H_
#define SIM_UEFI_CONSOLE_OUTPUT_H_

#include <cstddef>
#include <functional>
#include <string>

#include "KitApplication.h"

namespace sim {

class UefiServices;

class ConsoleOutput {
 public:
  static constexpr size_t kMaxBytes = 64 * 1024;

  // `readable(address, bytes)`: whether the caller's memory may be read there.
  ConsoleOutput(UefiServices& uefi, std::function<bool(const void*, size_t)> readable);
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  KIT_SIMPLE_TEXT_OUTPUT* Interface() { return &interface_; }
  // Everything printed so far (UTF-8, lines ending in "\n"), with a line
  // still open at the end.
  std::string Text() const { return text_ + open_; }
  // Ends a line left open, as the platform does when the application returns.
  void Flush();

 private:
  static EFI_STATUS EFIAPI Reset(KIT_SIMPLE_TEXT_OUTPUT* self, BOOLEAN extended);
  static EFI_STATUS EFIAPI OutputString(KIT_SIMPLE_TEXT_OUTPUT* self, CHAR16* text);
  void Put(char16_t c);
  void EmitLine();

  // First, so that the interface's address is the object's.
  KIT_SIMPLE_TEXT_OUTPUT interface_{};
  UefiServices& uefi_;
  std::function<bool(const void*, size_t)> readable_;
  std::string text_;
  std::string open_;
  size_t kept_ = 0;
  bool cut_ = false;
};

}  // namespace sim

#endif
