// SPDX-License-Identifier: BSD-2-Clause-Patent
// A DXE driver for the test firmware image only: it copies every status code
// that carries text to QEMU's debug console, where the host-side runner reads the
// driver's trace lines. Debian's OVMF prints nothing there by itself.
//
// Its dependency is the handler-registration protocol alone, so the DXE core
// dispatches it as soon as the status-code router is up, well before the
// variable services that ZuleDxe waits for. The handler runs at
// TPL_HIGH_LEVEL, synchronously inside each report, while the reporter's
// record and text are still valid.
#include "TestSupport.h"

using namespace uefi_test;

namespace {

EFI_STATUS EFIAPI OnStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                               EFI_GUID* caller, EFI_STATUS_CODE_DATA* data) {
  const CHAR8* text = StatusCodeText(data);
  if (text == nullptr) return EFI_SUCCESS;
  UINTN length = Length(text);
  DebugPortPrint("probe: text %a%a", text, length > 0 && text[length - 1] == '\n' ? "" : "\n");
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ZuleStatusCodeProbeEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
  KeepTables(image, system_table);
  EFI_GUID guid = kRscHandlerGuid;
  void* interface = nullptr;
  EFI_STATUS status = g_bs->LocateProtocol(&guid, nullptr, &interface);
  if (!EFI_ERROR(status))
    status = static_cast<RscHandlerProtocol*>(interface)->register_callback(OnStatusCode, TPL_HIGH_LEVEL);
  // One line per DXE pass, so the runner can count the boots of one run.
  DebugPortPrint("probe: DXE pass, handler %r\n", status);
  return EFI_SUCCESS;
}
