// SPDX-License-Identifier: BSD-2-Clause-Patent
// The boot application of the firmware-image tests. It runs after the DXE
// core has dispatched every driver and reports, on QEMU's debug console, how
// ZuleDxe got there: its loaded image, the volume it came from, the image
// that started it, and whether ZULE_PROTOCOL sits on its image handle.
//
// A run may first need firmware status words in the stand-in device at
// 0:22.0, whose configuration space is zero at power-on: the runner then
// seeds ZuleDispatchStatus (HfSts1, HfSts2) in the variables file, the app
// writes the words and resets warm, and the next DXE pass sees them.
// Everything else the runner reads from the variables file after QEMU exits.
#include "TestSupport.h"

using namespace uefi_test;

namespace {

const EFI_GUID kLoadedImageGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
const EFI_GUID kDevicePathGuid = {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
const EFI_GUID kZuleDxeFileGuid = {0x87922E26, 0x00D3, 0x47B3, {0x87, 0x81, 0xBF, 0x92, 0x2C, 0xA3, 0x46, 0x1D}};
const EFI_GUID kTestVendorGuid = {0x7B79434F, 0x505D, 0x4E51, {0xB9, 0x30, 0xD3, 0xF9, 0x1C, 0x5A, 0x5C, 0x5F}};
CHAR16 kStatusName[] = u"ZuleDispatchStatus";

struct DevicePathNode {
  UINT8 type;
  UINT8 sub_type;
  UINT8 length[2];
};
constexpr UINT8 kMediaPath = 4;
constexpr UINT8 kFirmwareFile = 6;
constexpr UINT8 kFirmwareVolume = 7;

struct LoadedImage {
  UINT32 revision;
  EFI_HANDLE parent;
  EFI_SYSTEM_TABLE* system_table;
  EFI_HANDLE device;
  DevicePathNode* file_path;
  void* reserved;
  UINT32 load_options_size;
  void* load_options;
  void* image_base;
  UINT64 image_size;
};

using LocateHandleBuffer = EFI_STATUS(EFIAPI*)(UINTN search, EFI_GUID* protocol, void* key, UINTN* count,
                                               EFI_HANDLE** handles);
constexpr UINTN kByProtocol = 2;

// The GUID of a firmware-file or firmware-volume node, or null.
const EFI_GUID* MediaGuid(const DevicePathNode* node, UINT8 sub_type) {
  if (node == nullptr || node->type != kMediaPath || node->sub_type != sub_type) return nullptr;
  return reinterpret_cast<const EFI_GUID*>(node + 1);
}

void GuidText(CHAR8* text, UINTN size, const EFI_GUID* g) {
  if (g == nullptr) {
    Format(text, size, "none");
    return;
  }
  Format(text, size, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g->Data1, g->Data2, g->Data3, g->Data4[0],
         g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
}

LoadedImage* ImageOf(EFI_HANDLE handle) {
  EFI_GUID guid = kLoadedImageGuid;
  void* interface = nullptr;
  return EFI_ERROR(g_bs->HandleProtocol(handle, &guid, &interface)) ? nullptr : static_cast<LoadedImage*>(interface);
}

// The DXE core is the image that holds the boot services' own code.
bool IsDxeCore(EFI_HANDLE handle) {
  LoadedImage* image = ImageOf(handle);
  if (image == nullptr) return false;
  UINTN service = reinterpret_cast<UINTN>(g_bs->LoadImage);
  UINTN base = reinterpret_cast<UINTN>(image->image_base);
  return service >= base && service - base < image->image_size;
}

void ReportDriver() {
  EFI_GUID guid = kLoadedImageGuid;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      reinterpret_cast<LocateHandleBuffer>(g_bs->LocateHandleBuffer)(kByProtocol, &guid, nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    DebugPortPrint("app: no loaded images (%r)\n", status);
    return;
  }
  UINTN found = 0;
  for (UINTN i = 0; i < count; ++i) {
    LoadedImage* image = ImageOf(handles[i]);
    const EFI_GUID* file = image == nullptr ? nullptr : MediaGuid(image->file_path, kFirmwareFile);
    if (file == nullptr || !SameGuid(*file, kZuleDxeFileGuid)) continue;
    ++found;
    guid = kDevicePathGuid;
    void* volume_path = nullptr;
    g_bs->HandleProtocol(image->device, &guid, &volume_path);
    guid = kZuleProtocolGuid;
    void* protocol = nullptr;
    bool installed = !EFI_ERROR(g_bs->HandleProtocol(handles[i], &guid, &protocol));
    CHAR8 file_text[40];
    CHAR8 volume_text[40];
    GuidText(file_text, sizeof(file_text), file);
    GuidText(volume_text, sizeof(volume_text), MediaGuid(static_cast<DevicePathNode*>(volume_path), kFirmwareVolume));
    DebugPortPrint("app: driver file=%a volume=%a parent=%a protocol=%a\n", file_text, volume_text,
                   IsDxeCore(image->parent) ? "dxe-core" : "other", installed ? "yes" : "no");
  }
  DebugPortPrint("app: %u loaded images from ZuleDxe's file\n", static_cast<unsigned>(found));
  g_bs->FreePool(handles);
}

// True when the app reset the machine to bring the wanted status words in.
bool BringInFirmwareStatus() {
  UINT32 want[2] = {};
  UINTN size = sizeof(want);
  EFI_GUID vendor = kTestVendorGuid;
  if (EFI_ERROR(g_rt->GetVariable(kStatusName, &vendor, nullptr, &size, want)) || size != sizeof(want)) return false;
  if (PciRead32(0, 22, 0, 0) == 0xFFFFFFFFu) {
    DebugPortPrint("app: no device at 0:22.0 for the status words\n");
    return false;
  }
  if (PciRead32(0, 22, 0, 0x40) == want[0] && PciRead32(0, 22, 0, 0x48) == want[1]) return false;
  PciWrite32(0, 22, 0, 0x40, want[0]);
  PciWrite32(0, 22, 0, 0x48, want[1]);
  DebugPortPrint("app: status %x %x written, warm reset\n", want[0], want[1]);
  g_rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  return true;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ZuleDispatchCheckMain(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
  KeepTables(image, system_table);
  g_bs->SetWatchdogTimer(0, 0, 0, nullptr);
  DebugPortPrint("app: begin\n");
  ReportDriver();
  if (!BringInFirmwareStatus()) {
    DebugPortPrint("app: end\n");
    g_rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  }
  return EFI_SUCCESS;
}
