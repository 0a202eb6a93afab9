// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The ZULE_PROTOCOL instance, GetOrvoStatus and NotSupported.

  The table is plain data: every slot is a constant address, fixed up by the
  image's base relocations, so nothing has to run before the start-up code
  calls through it. It lives in image data because holders of the installed
  interface may write FlowControlAddress.
**/
#include "ZuleDxe/ProtocolTable.h"

#include "Kit/ImageData.h"
#include "Silicon/PciAccess.h"
#include "ZuleDxe/Transport/Indexed.h"
#include "ZuleDxe/Transport/Primary.h"
#include "ZuleDxe/Transport/ZuleRegs.h"

CONST EFI_GUID gZuleProtocolGuid = ZULE_PROTOCOL_GUID;

IMAGE_DATA ZULE_PROTOCOL ZuleProtocol = {
  .PrimaryInitialize    = PrimaryInitialize,
  .GetOrvoStatus        = GetOrvoStatus,
  .PrimaryWaitOrvoReady = PrimaryWaitOrvoReady,
  .PrimarySendwAck      = PrimarySendwAck,
  .SendwAck             = SendwAck,
  .NotSupported         = NotSupported,
  .PrimarySendMsg       = PrimarySendMsg,
  .PrimaryReadMsg       = PrimaryReadMsg,
  .ReadMsg              = ReadMsg,
  .SendMsg              = SendMsg,
  .GetOrvoMode          = GetOrvoMode,
  .FlowControlAddress   = 0,
};

EFI_STATUS
EFIAPI
GetOrvoStatus (OUT UINT32 *Status) {
  // Other drivers call this slot; a missing out-parameter is their fault, and
  // is refused before any register is read.
  if (Status == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Port-based reads, not the memory-mapped window: callers use this before
  // (and regardless of whether) anything has been programmed on ZULE-1.
  if (Cf8ConfigRead32 (PciPackedAddress (0, ZULE_PCI_DEVICE, ZULE1_FUNCTION, 0)) == ABSENT_READ) {
    return EFI_DEVICE_ERROR;
  }
  *Status = Cf8ConfigRead32 (PciPackedAddress (0, ZULE_PCI_DEVICE, ZULE1_FUNCTION, ZULE_CFG_HFSTS1));
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
NotSupported (VOID) {
  return EFI_UNSUPPORTED;
}
