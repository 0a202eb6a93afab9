// SPDX-License-Identifier: BSD-2-Clause-Patent
// The boot application of the Secure Boot runs (signed, as EFI/BOOT/BOOTX64.EFI:
// Debian's firmware will not start its shell while Secure Boot is on). It
// reports the Secure Boot state, whether ZULE_PROTOCOL came from the
// firmware volume, and then loads each image of a fixed list from its own
// disk by the file's device path, as the shell's `load` does, and starts the
// ones the firmware accepts: a driver on its own, the tool with a command
// line in its load options and the shell-parameters protocol on its handle.
// Files that are not on the disk give EFI_NOT_FOUND; the runner knows which
// ones it put there.
//
// The driver needs Setup with the ORVO option on and a firmware status in the
// stand-in device at 0:22.0, whose configuration space is zero at power-on.
// On the first pass the app writes both and resets warm, so that the second
// pass, and a driver in the firmware volume, find them.
#include "TestSupport.h"

using namespace uefi_test;

namespace {

const EFI_GUID kGlobalVariableGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
const EFI_GUID kLoadedImageGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
const EFI_GUID kDevicePathGuid = {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
const EFI_GUID kShellParametersGuid = {0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};
constexpr UINT32 kFirmwareStatus = 0x205;  // normal, ready

struct LoadedImage {
  UINT32 revision;
  EFI_HANDLE parent;
  EFI_SYSTEM_TABLE* system_table;
  EFI_HANDLE device;
  void* file_path;
  void* reserved;
  UINT32 load_options_size;
  void* load_options;
};

struct ShellParameters {
  CHAR16** argv;
  UINTN argc;
  void* std_in;
  void* std_out;
  void* std_err;
};

struct Case {
  const CHAR16* file;
  const CHAR8* name;
  bool tool;
};
// Refusals first, so that a refused driver cannot be mistaken for the
// signed one that installed the protocol.
const Case kCases[] = {
    {u"\\ZuleDxe.efi", "driver-unsigned", false},      {u"\\ZuleDxe.tampered.efi", "driver-tampered", false},
    {u"\\ZuleTool.efi", "tool-unsigned", true},        {u"\\ZuleTool.tampered.efi", "tool-tampered", true},
    {u"\\ZuleDxe.signed.efi", "driver-signed", false}, {u"\\ZuleTool.signed.efi", "tool-signed", true},
};

UINT8 ReadFlag(const CHAR16* name) {
  UINT8 value = 0xFF;
  UINTN size = sizeof(value);
  EFI_GUID vendor = kGlobalVariableGuid;
  if (EFI_ERROR(g_rt->GetVariable(const_cast<CHAR16*>(name), &vendor, nullptr, &size, &value))) return 0xFF;
  return value;
}

bool ProtocolPresent() {
  EFI_GUID guid = kZuleProtocolGuid;
  void* interface = nullptr;
  return !EFI_ERROR(g_bs->LocateProtocol(&guid, nullptr, &interface));
}

// This app's device path with a file-path node for `file` in place of its end.
UINT8 g_path[512];
void* FilePath(const CHAR16* file) {
  EFI_GUID guid = kLoadedImageGuid;
  void* interface = nullptr;
  if (EFI_ERROR(g_bs->HandleProtocol(g_image, &guid, &interface))) return nullptr;
  guid = kDevicePathGuid;
  void* device = nullptr;
  if (EFI_ERROR(g_bs->HandleProtocol(static_cast<LoadedImage*>(interface)->device, &guid, &device))) return nullptr;
  const UINT8* node = static_cast<const UINT8*>(device);
  UINTN used = 0;
  while (node[0] != 0x7F || node[1] != 0xFF) {
    UINTN length = node[2] | node[3] << 8;
    if (length < 4 || used + length > sizeof(g_path) - 300) return nullptr;
    Copy(g_path + used, node, length);
    used += length;
    node += length;
  }
  UINTN chars = 0;
  while (file[chars] != 0) ++chars;
  UINTN length = 4 + 2 * (chars + 1);
  g_path[used] = 4;      // media
  g_path[used + 1] = 4;  // file path
  g_path[used + 2] = static_cast<UINT8>(length);
  g_path[used + 3] = static_cast<UINT8>(length >> 8);
  Copy(g_path + used + 4, file, 2 * (chars + 1));
  used += length;
  const UINT8 end[4] = {0x7F, 0xFF, 4, 0};
  Copy(g_path + used, end, 4);
  return g_path;
}

CHAR16 kToolName[] = u"ZuleTool.efi";
CHAR16 kToolCommand[] = u"status";
CHAR16 kToolLine[] = u"ZuleTool.efi status";

// Gives the tool its command line both ways the shell does.
void PassCommandLine(EFI_HANDLE handle, ShellParameters* parameters) {
  EFI_GUID guid = kLoadedImageGuid;
  void* interface = nullptr;
  if (!EFI_ERROR(g_bs->HandleProtocol(handle, &guid, &interface))) {
    auto* image = static_cast<LoadedImage*>(interface);
    image->load_options = kToolLine;
    image->load_options_size = sizeof(kToolLine);
  }
  static CHAR16* argv[] = {kToolName, kToolCommand};
  *parameters = {argv, 2, nullptr, nullptr, nullptr};
  guid = kShellParametersGuid;
  EFI_STATUS status = g_bs->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, parameters);
  if (EFI_ERROR(status)) Print("ZULE-SB shell-parameters: %r\n", status);
}

void RunCase(const Case& c) {
  void* path = FilePath(c.file);
  if (path == nullptr) {
    Print("ZULE-SB load %a: no device path\n", c.name);
    return;
  }
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = g_bs->LoadImage(FALSE, g_image, path, nullptr, 0, &handle);
  Print("ZULE-SB load %a: %r\n", c.name, status);
  if (EFI_ERROR(status)) {
    Print("ZULE-SB protocol after %a: %a\n", c.name, ProtocolPresent() ? "yes" : "no");
    return;
  }
  ShellParameters parameters;
  if (c.tool) PassCommandLine(handle, &parameters);
  Print("ZULE-SB start %a\n", c.name);
  status = g_bs->StartImage(handle, nullptr, nullptr);
  Print("ZULE-SB started %a: %r\n", c.name, status);
  if (c.tool) {
    EFI_GUID guid = kShellParametersGuid;
    g_bs->UninstallProtocolInterface(handle, &guid, &parameters);
  }
  Print("ZULE-SB protocol after %a: %a\n", c.name, ProtocolPresent() ? "yes" : "no");
}

// True when the app wrote Setup and the firmware status and reset.
bool BringInFirmwareStatus() {
  if (PciRead32(0, 22, 0, 0) == 0xFFFFFFFFu) {
    Print("ZULE-SB no device at 0:22.0\n");
    return false;
  }
  if (PciRead32(0, 22, 0, 0x40) == kFirmwareStatus) return false;
  static UINT8 setup[3458];
  Fill(setup, sizeof(setup), 0);
  setup[64] = 1;
  EFI_GUID vendor = kSetupGuid;
  EFI_STATUS status = g_rt->SetVariable(kSetupName, &vendor, kVariableAttributes, sizeof(setup), setup);
  PciWrite32(0, 22, 0, 0x40, kFirmwareStatus);
  Print("ZULE-SB seeded Setup (%r) and the firmware status, warm reset\n", status);
  g_rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  return true;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ZuleSecureBootCheckMain(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
  KeepTables(image, system_table);
  g_bs->SetWatchdogTimer(0, 0, 0, nullptr);
  Print("ZULE-SB begin\n");
  if (BringInFirmwareStatus()) return EFI_SUCCESS;
  Print("ZULE-SB secure-boot=%u setup-mode=%u\n", ReadFlag(u"SecureBoot"), ReadFlag(u"SetupMode"));
  Print("ZULE-SB protocol from the firmware volume: %a\n", ProtocolPresent() ? "yes" : "no");
  for (const Case& c : kCases) RunCase(c);
  Print("ZULE-SB end\n");
  g_rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
