// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Uefi/Guid.h"

#include <cstdio>

#include "Protocol/ZuleProtocol.h"

namespace sim {
namespace {

// Gives GUIDs the text they have in logs: GuidName searches kKnown for a byte-for-byte match and
// falls back on the braced form from GuidText. This value comes from the protocol's own header,
// while the other table entries use the constants of Guid.h.
constexpr EFI_GUID kZuleProtocolGuid = ZULE_PROTOCOL_GUID;

struct KnownGuid {
  EFI_GUID guid;
  const char* name;
};

constexpr KnownGuid kKnown[] = {
    {kHobListGuid, "hob-list"},
    {kStatusCodeProtocolGuid, "status-code"},
    {kDebugOutputProtocolGuid, "debug-output"},
    {kSmmBase2ProtocolGuid, "smm-base2"},
    {kStatusCodeStringDataGuid, "string-data"},
    {kZuleProtocolGuid, "zule"},
    {kSetupVendorGuid, "setup-vendor"},
    {kShellParametersGuid, "shell-parameters"},
};

}  // namespace

std::string GuidText(const EFI_GUID& g) {
  // The text has 32 digits, 4 hyphens and 2 braces, 39 bytes with the terminating zero.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string GuidName(const EFI_GUID& guid) {
  for (const auto& known : kKnown) {
    if (SameGuid(known.guid, guid)) return known.name;
  }
  return GuidText(guid);
}

}  // namespace sim
