// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
  A platform driver's view of ZuleDxe's published headers, in C11, compiled
  with the include path a platform uses: its Uefi.h (here a stand-in) in
  front, then the package's Include/ and EdkII/Include/.

  Each slot's signature is written out below from the header's
  documentation, not taken from its typedefs, so that a change of calling
  convention, of a parameter's type or of the order of parameters or slots
  fails to compile here: a consumer built against the old header would call
  the new driver wrongly. Parameters of the same type swapped within a slot
  cannot be told apart by any compiler; the documentation names them.
*/

// First, before anything else can pull Uefi.h in: the published header must
// reach the platform's Uefi.h through the shim, not define the types itself.
#include <Protocol/ZuleProtocol.h>

#ifndef ZULE_TEST_MDEPKG_STAND_IN
#error "Protocol/ZuleProtocol.h did not take its base types from the platform's Uefi.h"
#endif

#include <Uefi.h>
#include <Guid/ZuleSetupFields.h>
#include <ZuleMessageHeader.h>

_Static_assert(sizeof(void*) == 8, "the offsets below are those of an x64 consumer");

// The slots as documented: slot k, its parameters in order, every one EFIAPI.
typedef EFI_STATUS(EFIAPI* DocPrimaryInitialize)(void);
typedef EFI_STATUS(EFIAPI* DocGetOrvoStatus)(UINT32* Status);
typedef EFI_STATUS(EFIAPI* DocPrimaryWaitOrvoReady)(void);
typedef EFI_STATUS(EFIAPI* DocPrimarySendwAck)(ZULE_PROTOCOL* This, UINT32* Message, UINT32* Length);
typedef EFI_STATUS(EFIAPI* DocSendwAck)(UINT32 ZuleFunction, UINT32* Message, UINT32 SendLength, UINT32* ReceiveLength,
                                        UINT8 HostAddress, UINT8 OrvoAddress);
typedef EFI_STATUS(EFIAPI* DocNotSupported)(void);
typedef EFI_STATUS(EFIAPI* DocPrimarySendMsg)(ZULE_PROTOCOL* This, UINT32* Message);
typedef EFI_STATUS(EFIAPI* DocPrimaryReadMsg)(ZULE_PROTOCOL* This, UINT32* Message, UINT32* Length);
typedef EFI_STATUS(EFIAPI* DocReadMsg)(UINT32 ZuleFunction, UINT32 Blocking, UINT32* Message, UINT32* Length);
typedef EFI_STATUS(EFIAPI* DocSendMsg)(UINT32 ZuleFunction, UINT32* Message, UINT32 Length, UINT8 HostAddress,
                                       UINT8 OrvoAddress);
typedef EFI_STATUS(EFIAPI* DocGetOrvoMode)(UINT32* Mode);

typedef struct {
  DocPrimaryInitialize PrimaryInitialize;
  DocGetOrvoStatus GetOrvoStatus;
  DocPrimaryWaitOrvoReady PrimaryWaitOrvoReady;
  DocPrimarySendwAck PrimarySendwAck;
  DocSendwAck SendwAck;
  DocNotSupported NotSupported;
  DocPrimarySendMsg PrimarySendMsg;
  DocPrimaryReadMsg PrimaryReadMsg;
  DocReadMsg ReadMsg;
  DocSendMsg SendMsg;
  DocGetOrvoMode GetOrvoMode;
  UINT8* FlowControlAddress;
} DocumentedSlots;

// Every slot into a pointer of its documented type: a mismatch is an
// incompatible-pointer error under -Werror.
void TakeEverySlot(ZULE_PROTOCOL* Zule, DocumentedSlots* Out) {
  Out->PrimaryInitialize = Zule->PrimaryInitialize;
  Out->GetOrvoStatus = Zule->GetOrvoStatus;
  Out->PrimaryWaitOrvoReady = Zule->PrimaryWaitOrvoReady;
  Out->PrimarySendwAck = Zule->PrimarySendwAck;
  Out->SendwAck = Zule->SendwAck;
  Out->NotSupported = Zule->NotSupported;
  Out->PrimarySendMsg = Zule->PrimarySendMsg;
  Out->PrimaryReadMsg = Zule->PrimaryReadMsg;
  Out->ReadMsg = Zule->ReadMsg;
  Out->SendMsg = Zule->SendMsg;
  Out->GetOrvoMode = Zule->GetOrvoMode;
  Out->FlowControlAddress = &Zule->FlowControlAddress;
}

// Slot k at 8 k bytes, FlowControlAddress after the eleven slots.
_Static_assert(__builtin_offsetof(ZULE_PROTOCOL, PrimaryInitialize) == 0, "slot 0 PrimaryInitialize");
_Static_assert(__builtin_offsetof(ZULE_PROTOCOL, GetOrvoStatus) == 8, "slot 1 GetOrvoStatus");
_Static_assert(__builtin_offsetof(ZULE_PROTOCOL, PrimaryWaitOrvoReady) == 16, "slot 2 PrimaryWaitOrvoReady");
_Static_assert(__builtin_offsetof(ZULE_PROTOCOL, PrimarySendwAck) == 24, "slot 3 PrimarySendwAck");
_Static_assert(__builtin_offsetof(ZULE_PROTOCOL, SendwAck) == 32, "slot 4 SendwAck");
_Static_assert(__builtin_offsetof(ZULE_PROTOCOL, NotSupported) == 40, "slot 5 NotSupported");
_Static_assert(__builtin_offsetof(ZULE_PROTOCOL, PrimarySendMsg) == 48, "slot 6 PrimarySendMsg");
_Static_assert(__builtin_offsetof(ZULE_PROTOCOL, PrimaryReadMsg) == 56, "slot 7 PrimaryReadMsg");
_Static_assert(__builtin_offsetof(ZULE_PROTOCOL, ReadMsg) == 64, "slot 8 ReadMsg");
_Static_assert(__builtin_offsetof(ZULE_PROTOCOL, SendMsg) == 72, "slot 9 SendMsg");
_Static_assert(__builtin_offsetof(ZULE_PROTOCOL, GetOrvoMode) == 80, "slot 10 GetOrvoMode");
_Static_assert(__builtin_offsetof(ZULE_PROTOCOL, FlowControlAddress) == 88, "FlowControlAddress");
_Static_assert(sizeof(ZULE_PROTOCOL) == 96, "the table's size");

// The other published names are usable from C as constants.
const EFI_GUID ConsumerZuleProtocolGuid = ZULE_PROTOCOL_GUID;
const EFI_GUID ConsumerSetupVendorGuid = ZULE_SETUP_VENDOR_GUID;
const CHAR16* const ConsumerSetupName = ZULE_SETUP_VARIABLE_NAME;
_Static_assert(ZULE_HEADER_MAKE(0x20, 0x00, 1, 1) == 0x80010020u, "interface-version request header");
_Static_assert(ZULE_HEADER_LENGTH(0x81FF0000u) == ZULE_HEADER_MAX_LENGTH, "the length field");
_Static_assert(ZULE_SETUP_ORVO_ENABLE_OFFSET == 64 && ZULE_SETUP_DRIVER_FIELDS_END == 86, "Setup fields");
