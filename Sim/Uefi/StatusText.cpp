// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Uefi/StatusText.h"

#include <cstdint>
#include <cstdio>

#include "KitStatusNames.h"

namespace sim {

// Renders numbers as text: a status KitStatusName knows by its name, otherwise as hex inside a
// fixed phrase, and plain values as bare hex without leading zeros.
std::string StatusText(EFI_STATUS status) {
  if (const char* name = KitStatusName(status)) return name;
  char text[40];
  std::snprintf(text, sizeof text, "Status Code(0x%llX)", static_cast<unsigned long long>(status));
  return text;
}

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace sim
