// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  ZULE_PROTOCOL: the message-transport operations that ZuleDxe publishes on its
  image handle for other drivers. Valid C and C++.

  The primary slots (0, 2, 3, 6, 7) work on ZULE-1 and move whole packets: the
  caller's buffer starts with the ZULE_MESSAGE_HEADER word. The indexed slots
  (4, 8, 9) take the PCI function of device 22 (0 ZULE-1, 1 ZULE-2, 4 ZULE-3),
  move message bodies only and take the client addresses as parameters.
  Lengths are in bytes; an in/out length carries a capacity in and a received
  length out. Operations run on the caller's thread and hold no lock: callers
  must not overlap operations on the same function.

  Buffers are moved in whole 32-bit words, whatever the byte length:
  - A receive (slots 3, 4, 7, 8) may store up to the capacity rounded up to a
    multiple of 4 bytes, so the caller's buffer must hold that many bytes, plus
    4 for the header word on the primary transport (slots 3 and 7): a capacity
    of 10 needs a 12-byte buffer on slots 4 and 8, a 16-byte one on slots 3
    and 7. The bytes of the last word past the received length hold whatever
    the firmware sent there.
  - A send (slots 3, 4, 6, 9) reads the length rounded up to whole words. The
    primary transport sends the bytes past the length in the last word as 0;
    the indexed transport sends them as the buffer holds them.
  - Slots 3 and 4 receive into the buffer they send from: it must hold the
    larger of the two sizes.
  - A failed receive may have changed the buffer, up to the same size.
**/
#ifndef ZULE_PROTOCOL_H_
#define ZULE_PROTOCOL_H_

#include "KitTypes.h"

// clang-format off
#define ZULE_PROTOCOL_GUID \
  { 0x237B7CD6, 0xB690, 0x4046, { 0x80, 0x14, 0xE9, 0xE5, 0x81, 0x21, 0x93, 0x13 } }
// clang-format on

typedef struct ZULE_PROTOCOL_ ZULE_PROTOCOL;

/** Slot 0: brings ZULE-1's host side up. */
typedef EFI_STATUS (EFIAPI *ZULE_PRIMARY_INITIALIZE) (VOID);

/** Slot 1: ZULE-1's HfSts1 through port-based configuration reads. */
typedef EFI_STATUS (EFIAPI *ZULE_GET_ORVO_STATUS) (OUT UINT32 *Status);

/** Slot 2: waits for ZULE-1's firmware-ready bit. */
typedef EFI_STATUS (EFIAPI *ZULE_PRIMARY_WAIT_ORVO_READY) (VOID);

/**
  Slot 3: sends the packet in Message and receives the reply into it. Message
  must hold 4 + Length rounded up to 4 bytes (and the request packet).
**/
typedef EFI_STATUS (EFIAPI *ZULE_PRIMARY_SEND_W_ACK) (IN ZULE_PROTOCOL *This, IN OUT UINT32 *Message,
                                                      IN OUT UINT32 *Length);

/**
  Slot 4: sends a message body on a ZULE function and receives the reply into
  the same buffer. Message must hold *ReceiveLength rounded up to 4 bytes (and
  SendLength rounded up the same way).
**/
typedef EFI_STATUS (EFIAPI *ZULE_SEND_W_ACK) (IN UINT32 ZuleFunction, IN OUT UINT32 *Message, IN UINT32 SendLength,
                                              IN OUT UINT32 *ReceiveLength, IN UINT8 HostAddress, IN UINT8 OrvoAddress);

/** Slot 5: reserved; EFI_UNSUPPORTED. */
typedef EFI_STATUS (EFIAPI *ZULE_NOT_SUPPORTED) (VOID);

/** Slot 6: sends the packet in Message on ZULE-1. */
typedef EFI_STATUS (EFIAPI *ZULE_PRIMARY_SEND_MSG) (IN ZULE_PROTOCOL *This, IN UINT32 *Message);

/** Slot 7: receives one packet from ZULE-1; Message must hold 4 + *Length rounded up to 4 bytes. */
typedef EFI_STATUS (EFIAPI *ZULE_PRIMARY_READ_MSG) (IN ZULE_PROTOCOL *This, OUT UINT32 *Message, IN OUT UINT32 *Length);

/** Slot 8: receives one whole message body; Message must hold *Length rounded up to 4 bytes. */
typedef EFI_STATUS (EFIAPI *ZULE_READ_MSG) (IN UINT32 ZuleFunction, IN UINT32 Blocking, OUT UINT32 *Message,
                                            IN OUT UINT32 *Length);

/** Slot 9: sends one whole message body on a ZULE function. */
typedef EFI_STATUS (EFIAPI *ZULE_SEND_MSG) (IN UINT32 ZuleFunction, IN UINT32 *Message, IN UINT32 Length,
                                            IN UINT8 HostAddress, IN UINT8 OrvoAddress);

/** Slot 10: the firmware operating mode from ZULE-1. */
typedef EFI_STATUS (EFIAPI *ZULE_GET_ORVO_MODE) (OUT UINT32 *Mode);

struct ZULE_PROTOCOL_ {
  ZULE_PRIMARY_INITIALIZE      PrimaryInitialize;
  ZULE_GET_ORVO_STATUS         GetOrvoStatus;
  ZULE_PRIMARY_WAIT_ORVO_READY PrimaryWaitOrvoReady;
  ZULE_PRIMARY_SEND_W_ACK      PrimarySendwAck;
  ZULE_SEND_W_ACK              SendwAck;
  ZULE_NOT_SUPPORTED           NotSupported;
  ZULE_PRIMARY_SEND_MSG        PrimarySendMsg;
  ZULE_PRIMARY_READ_MSG        PrimaryReadMsg;
  ZULE_READ_MSG                ReadMsg;
  ZULE_SEND_MSG                SendMsg;
  ZULE_GET_ORVO_MODE           GetOrvoMode;
  /** OrvoAddress whose packets the primary read answers with a flow-control message. */
  UINT8 FlowControlAddress;
};

#endif
