// SPDX-License-Identifier: BSD-2-Clause-Patent
// GUIDs as the simulated platform sees them: the values it publishes under,
// comparison, and the text form used in logs.
//
// The values are written here from the UEFI and PI tables, not taken from the
// driver, so a wrong GUID in the driver makes its lookup fail in a test.
#ifndef SIM_UEFI_GUID_H_
#define SIM_UEFI_GUID_H_

#include <cstring>
#include <string>

#include "KitTypes.h"

namespace sim {

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

struct GuidLess {
  bool operator()(const EFI_GUID& a, const EFI_GUID& b) const { return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0; }
};

// "{7739F24C-93D7-11D4-9A3A-0090273FC14D}".
std::string GuidText(const EFI_GUID& guid);

// A short readable name for the GUIDs this platform knows, else GuidText.
std::string GuidName(const EFI_GUID& guid);

// Configuration table entry of the HOB list.
inline constexpr EFI_GUID kHobListGuid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// PI status-code runtime protocol.
inline constexpr EFI_GUID kStatusCodeProtocolGuid = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
// The platform's debug-output protocol (Print, Assert).
inline constexpr EFI_GUID kDebugOutputProtocolGuid = {
    0x36232936, 0x0E76, 0x31C8, {0xA1, 0x3A, 0x3A, 0xF2, 0xFC, 0x1C, 0x39, 0x32}};
// PI SMM Base2 protocol.
inline constexpr EFI_GUID kSmmBase2ProtocolGuid = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};
// Type GUID of a status-code string data record.
inline constexpr EFI_GUID kStatusCodeStringDataGuid = {
    0x92D11080, 0x496F, 0x4D95, {0xBE, 0x7E, 0x03, 0x74, 0x88, 0x38, 0x2B, 0x0A}};
// Vendor GUID of the platform's Setup variable.
inline constexpr EFI_GUID kSetupVendorGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// What the shell installs on an application's image handle: Argv, Argc and
// three file handles.
inline constexpr EFI_GUID kShellParametersGuid = {
    0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};

}  // namespace sim

#endif
