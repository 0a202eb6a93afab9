// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Uefi/ConsoleOutput.h"

#include "Uefi/UefiServices.h"

namespace sim {

// Turns the UCS-2 text a caller prints into UTF-8 log lines. OutputString reads one unit at a
// time, Put converts it and gathers it in open_, and EmitLine hands the finished line to the
// boot's log and to the kept text. kept_ and cut_ carry the output limit from one call to the
// next. Flush has to follow the last print, or a line without its newline never reaches the log.
ConsoleOutput::ConsoleOutput(UefiServices& uefi, std::function<bool(const void*, size_t)> readable)
    : uefi_(uefi), readable_(std::move(readable)) {
  interface_.Reset = reinterpret_cast<void*>(&Reset);
  interface_.OutputString = &OutputString;
}

EFI_STATUS EFIAPI ConsoleOutput::Reset(KIT_SIMPLE_TEXT_OUTPUT*, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI ConsoleOutput::OutputString(KIT_SIMPLE_TEXT_OUTPUT* self, CHAR16* text) {
  auto* console = reinterpret_cast<ConsoleOutput*>(self);
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  for (const CHAR16* c = text; console->readable_(c, sizeof(CHAR16)); ++c) {
    if (*c == 0) return EFI_SUCCESS;
    console->Put(*c);
  }
  // The string ran into memory the caller may not read: a guest fault on a
  // real board, a violation here.
  console->uefi_.AddViolation("ConOut->OutputString: the string runs out of the caller's memory");
  return EFI_DEVICE_ERROR;
}

void ConsoleOutput::Put(char16_t c) {
  if (c == u'\r') return;
  if (c == u'\n') {
    EmitLine();
    return;
  }
  std::string bytes;
  if (c < 0x80) {
    bytes = static_cast<char>(c);
  } else if (c < 0x800) {
    bytes = {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    bytes = "?";  // UCS-2 has no surrogates
  } else {
    // The euro sign 0x20AC becomes 0xE2 0x82 0xAC here.
    bytes = {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
             static_cast<char>(0x80 | (c & 0x3F))};
  }
  if (cut_) return;
  // The extra 1 leaves room for the newline that EmitLine counts.
  if (kept_ + bytes.size() + 1 > kMaxBytes) {
    // The open line goes out before cut_ is set, because EmitLine does nothing afterwards.
    EmitLine();
    uefi_.AddLogLine("console", "(output cut after " + std::to_string(kMaxBytes) + " bytes)");
    cut_ = true;
    return;
  }
  kept_ += bytes.size();
  open_ += bytes;
}

void ConsoleOutput::EmitLine() {
  if (cut_) return;
  ++kept_;
  uefi_.ConsoleLine(open_);
  text_ += open_ + "\n";
  open_.clear();
}

void ConsoleOutput::Flush() {
  if (!open_.empty()) EmitLine();
}

}  // namespace sim
