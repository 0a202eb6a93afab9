// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
 * The published headers compiled as C, the way another driver written in C
 * sees them. The compile-time checks pin the x64 layout; the functions hand
 * C's view of the layout and of the constants to the C++ test, which holds
 * them against the C++ view of the same headers.
 */
#include <stddef.h>

#include "Guid/ZuleSetupFields.h"
#include "Protocol/ZuleProtocol.h"
#include "ZuleMessageHeader.h"

#define SLOT(Index) ((Index) * sizeof(void*))

_Static_assert(offsetof(ZULE_PROTOCOL, PrimaryInitialize) == SLOT(0), "slot 0");
_Static_assert(offsetof(ZULE_PROTOCOL, GetOrvoStatus) == SLOT(1), "slot 1");
_Static_assert(offsetof(ZULE_PROTOCOL, PrimaryWaitOrvoReady) == SLOT(2), "slot 2");
_Static_assert(offsetof(ZULE_PROTOCOL, PrimarySendwAck) == SLOT(3), "slot 3");
_Static_assert(offsetof(ZULE_PROTOCOL, SendwAck) == SLOT(4), "slot 4");
_Static_assert(offsetof(ZULE_PROTOCOL, NotSupported) == SLOT(5), "slot 5");
_Static_assert(offsetof(ZULE_PROTOCOL, PrimarySendMsg) == SLOT(6), "slot 6");
_Static_assert(offsetof(ZULE_PROTOCOL, PrimaryReadMsg) == SLOT(7), "slot 7");
_Static_assert(offsetof(ZULE_PROTOCOL, ReadMsg) == SLOT(8), "slot 8");
_Static_assert(offsetof(ZULE_PROTOCOL, SendMsg) == SLOT(9), "slot 9");
_Static_assert(offsetof(ZULE_PROTOCOL, GetOrvoMode) == SLOT(10), "slot 10");
_Static_assert(offsetof(ZULE_PROTOCOL, FlowControlAddress) == 88, "byte member right after slot 10");
_Static_assert(sizeof(((ZULE_PROTOCOL*)0)->FlowControlAddress) == 1, "byte member is 8 bits");
_Static_assert(sizeof(ZULE_PROTOCOL) == 96, "table padded to pointer alignment");
_Static_assert(sizeof(EFI_GUID) == 16, "GUID");
_Static_assert(sizeof(CHAR16) == 2, "16-bit characters");
_Static_assert(sizeof(ZULE_SETUP_VARIABLE_NAME) == 12, "u\"Setup\" is six 16-bit characters");

/* Offsets of the twelve members in table order; returns sizeof (ZULE_PROTOCOL). */
size_t ZuleProtocolLayoutFromC(size_t* Offsets) {
  Offsets[0] = offsetof(ZULE_PROTOCOL, PrimaryInitialize);
  Offsets[1] = offsetof(ZULE_PROTOCOL, GetOrvoStatus);
  Offsets[2] = offsetof(ZULE_PROTOCOL, PrimaryWaitOrvoReady);
  Offsets[3] = offsetof(ZULE_PROTOCOL, PrimarySendwAck);
  Offsets[4] = offsetof(ZULE_PROTOCOL, SendwAck);
  Offsets[5] = offsetof(ZULE_PROTOCOL, NotSupported);
  Offsets[6] = offsetof(ZULE_PROTOCOL, PrimarySendMsg);
  Offsets[7] = offsetof(ZULE_PROTOCOL, PrimaryReadMsg);
  Offsets[8] = offsetof(ZULE_PROTOCOL, ReadMsg);
  Offsets[9] = offsetof(ZULE_PROTOCOL, SendMsg);
  Offsets[10] = offsetof(ZULE_PROTOCOL, GetOrvoMode);
  Offsets[11] = offsetof(ZULE_PROTOCOL, FlowControlAddress);
  return sizeof(ZULE_PROTOCOL);
}

void ZuleGuidsFromC(EFI_GUID* Protocol, EFI_GUID* Setup) {
  EFI_GUID ProtocolGuid = ZULE_PROTOCOL_GUID;
  EFI_GUID SetupGuid = ZULE_SETUP_VENDOR_GUID;

  *Protocol = ProtocolGuid;
  *Setup = SetupGuid;
}

/* The Setup field offsets and the header builder as a C caller computes them. */
void ZuleConstantsFromC(UINT32* Values) {
  Values[0] = ZULE_SETUP_ORVO_ENABLE_OFFSET;
  Values[1] = ZULE_SETUP_EOP_CONDITION_OFFSET;
  Values[2] = ZULE_SETUP_INTERFACE_MAJOR_OFFSET;
  Values[3] = ZULE_SETUP_INTERFACE_MINOR_OFFSET;
  Values[4] = ZULE_SETUP_FIRMWARE_VERSION_OFFSET;
  Values[5] = ZULE_SETUP_ORVO_STATUS_OFFSET;
  Values[6] = ZULE_SETUP_ZULE2_STATUS_OFFSET;
  Values[7] = ZULE_SETUP_INTERFACE_INFO_OFFSET;
  Values[8] = ZULE_SETUP_MAX_SIZE;
  Values[9] = ZULE_HEADER_MAKE(0x20, 0, 1, 1);
}
