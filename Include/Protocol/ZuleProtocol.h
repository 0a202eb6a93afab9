// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  ZULE_PROTOCOL: the message-transport operations that ZuleDxe publishes on its
  image handle for other drivers. Valid C and C++.

  Include path: this package's Include/ and EdkII/Include/, after the
  platform's MdePkg include directories. EdkII/Include/KitTypes.h takes the
  base types (UINT32, EFI_STATUS, EFIAPI, IN, OUT) from the platform's
  Uefi.h; without it (or another KitTypes.h that supplies them) this header
  does not compile. An EDK II module gets both directories by listing
  ZuleDxePkg/ZuleDxePkg.dec in its [Packages]. The repository's Kit/Include
  never goes on a platform's include path: its KitTypes.h is the driver's
  own, defines the base types itself and clashes with MdePkg's.

  The table holds eleven slots, slot k being the k-th member counted from 0,
  then FlowControlAddress. Every slot uses the EFIAPI calling convention.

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

/**
  Slot 0: brings ZULE-1's host side up. When the firmware asks for a reset,
  runs the reset handshake first; waits up to 1 s for ORVO_RDY and, once it
  reads 1, raises H_RDY; runs the reset handshake again when either side is
  still not ready or either buffer has overflowed.

  @retval EFI_SUCCESS           Both sides are ready and neither buffer has
                                overflowed.
  @retval EFI_OUT_OF_RESOURCES  ZULE-1's BAR is unprogrammed or reads all
                                ones: there is no window to work on.
  @retval EFI_TIMEOUT           ORVO_RDY did not read 1 within 1 s, or the
                                repairing reset handshake timed out (2 s for
                                each side).
**/
typedef EFI_STATUS (EFIAPI *ZULE_PRIMARY_INITIALIZE) (VOID);

/**
  Slot 1: reads ZULE-1's firmware status register HfSts1 through port-based
  configuration access (0xCF8/0xCFC), which works before any window is
  programmed.

  @param[out] Status  Receives HfSts1; untouched on failure.

  @retval EFI_SUCCESS            Status holds the register.
  @retval EFI_INVALID_PARAMETER  Status is NULL; nothing is read.
  @retval EFI_DEVICE_ERROR       ZULE-1 does not answer in configuration space.
**/
typedef EFI_STATUS (EFIAPI *ZULE_GET_ORVO_STATUS) (OUT UINT32 *Status);

/**
  Slot 2: waits for ZULE-1's firmware-ready bit ORVO_RDY.

  @retval EFI_SUCCESS           ORVO_RDY reads 1.
  @retval EFI_OUT_OF_RESOURCES  No window (BAR unprogrammed or all ones).
  @retval EFI_TIMEOUT           ORVO_RDY did not read 1 within 1 s.
**/
typedef EFI_STATUS (EFIAPI *ZULE_PRIMARY_WAIT_ORVO_READY) (VOID);

/**
  Slot 3: sends the request packet in Message on ZULE-1 and receives the
  reply packet into the same buffer. Brings the host side up first (as slot
  0, whatever its result), then makes up to three attempts, each a send as
  slot 6 and a receive as slot 7, with a 0.5 s pause after a failed one.
  Message must hold 4 + Length rounded up to 4 bytes (and the request packet).

  @param[in]     This     The table called through; the receive uses its
                          slot 2 and FlowControlAddress.
  @param[in,out] Message  On entry the request: a ZULE_MESSAGE_HEADER word,
                          then the body words its length calls for. On return
                          the reply: its header in word 0, its body after it.
  @param[in,out] Length   On entry the reply body's capacity in bytes. On
                          return its length, or the length required when the
                          status is EFI_BUFFER_TOO_SMALL; unchanged on any
                          other failure.

  @retval EFI_SUCCESS            The reply is in Message.
  @retval EFI_INVALID_PARAMETER  This, Message or Length is NULL; nothing is sent.
  @retval EFI_BUFFER_TOO_SMALL   The reply body exceeds the capacity; no
                                 further attempt is made.
  The last attempt's failed send or receive:
  @retval EFI_OUT_OF_RESOURCES   No window.
  @retval EFI_NOT_READY          The firmware stayed or became unready, or its
                                 buffer overflowed and was repaired.
  @retval EFI_TIMEOUT            A ready wait or a repairing reset handshake
                                 timed out.
  @retval EFI_NO_RESPONSE        No reply within 2 s, or no reply body word
                                 within 5 s.
  @retval EFI_BAD_BUFFER_SIZE    The reply body did not fully arrive within 5 s.
**/
typedef EFI_STATUS (EFIAPI *ZULE_PRIMARY_SEND_W_ACK) (IN ZULE_PROTOCOL *This, IN OUT UINT32 *Message,
                                                      IN OUT UINT32 *Length);

/**
  Slot 4: sends a message body on a ZULE function (as slot 9) and receives the
  whole reply body into the same buffer (as slot 8, blocking). Up to three
  attempts, as long as no reply word has reached the buffer. Message must hold
  *ReceiveLength rounded up to 4 bytes (and SendLength rounded up the same
  way).

  @param[in]     ZuleFunction   PCI function of device 22: 0, 1 or 4.
  @param[in,out] Message        On entry the request body, on return the
                                reply body.
  @param[in]     SendLength     Request length in bytes.
  @param[in,out] ReceiveLength  On entry the reply capacity in bytes, on
                                return the reply length; untouched when the
                                send fails, 0 or unchanged when the receive
                                fails.
  @param[in]     HostAddress    Host-side client (header bits 15:8).
  @param[in]     OrvoAddress    Firmware-side client (header bits 7:0).

  @retval EFI_SUCCESS            The reply is in Message.
  @retval EFI_INVALID_PARAMETER  ZuleFunction is not 0, 1 or 4, or Message or
                                 ReceiveLength is NULL.
  The failed send's status, or the last receive's:
  @retval EFI_DEVICE_ERROR       No window, a failed initialisation, ORVO_RDY
                                 dropped, or a broken reply.
  @retval EFI_UNSUPPORTED        ZULE-1 reports operating mode 4 (the send).
  @retval EFI_TIMEOUT            The firmware, room in the host buffer or the
                                 reply did not come in time.
  @retval EFI_BUFFER_TOO_SMALL   The last receive found the reply longer than
                                 the capacity. Such a reply leaves its rest in
                                 the firmware buffer and the next attempt reads
                                 that rest first, so a capacity a little short
                                 of the reply usually ends with
                                 EFI_DEVICE_ERROR instead: give the full room.
**/
typedef EFI_STATUS (EFIAPI *ZULE_SEND_W_ACK) (IN UINT32 ZuleFunction, IN OUT UINT32 *Message, IN UINT32 SendLength,
                                              IN OUT UINT32 *ReceiveLength, IN UINT8 HostAddress, IN UINT8 OrvoAddress);

/**
  Slot 5: reserved.

  @retval EFI_UNSUPPORTED  Always.
**/
typedef EFI_STATUS (EFIAPI *ZULE_NOT_SUPPORTED) (VOID);

/**
  Slot 6: sends the packet in Message on ZULE-1, in up to four passes of up
  to four tries each. Each pass throws away words left in the firmware buffer
  and waits up to 1 s for ORVO_RDY; a try that finds no room in the host
  buffer pauses 0.5 s; a side not ready or an overflowed host buffer is
  repaired by the reset handshake.

  @param[in] This     The table called through; not used.
  @param[in] Message  The header word, then the body words its length calls
                      for; the bytes past that length in the last word are
                      sent as 0.

  @retval EFI_SUCCESS            The packet was written and the firmware was
                                 still ready.
  @retval EFI_INVALID_PARAMETER  Message is NULL.
  @retval EFI_OUT_OF_RESOURCES   No window.
  @retval EFI_NOT_READY          A repairing reset failed, or all four passes
                                 failed.
  @retval EFI_TIMEOUT            ORVO_RDY did not read 1 within 1 s at the
                                 start of a pass.
**/
typedef EFI_STATUS (EFIAPI *ZULE_PRIMARY_SEND_MSG) (IN ZULE_PROTOCOL *This, IN UINT32 *Message);

/**
  Slot 7: receives one packet from ZULE-1. Waits up to 2 s for the firmware
  buffer to hold a word (checking the firmware through This's slot 2 on every
  look, and repairing it by the reset handshake when it is not ready), then up
  to 5 s for a body word and for the whole body. A packet from the client
  named in This->FlowControlAddress is answered with a flow-control message
  (as slot 6), whatever became of its body. Message must hold 4 + *Length
  rounded up to 4 bytes.

  @param[in]     This     The table called through; its slot 2 and
                          FlowControlAddress are used.
  @param[out]    Message  Receives the header in word 0 and the body after it.
  @param[in,out] Length   On entry the body capacity in bytes. On return the
                          body length, the length required
                          (EFI_BUFFER_TOO_SMALL), 0, or unchanged, as each
                          status says.

  @retval EFI_SUCCESS            One packet received.
  @retval EFI_INVALID_PARAMETER  This, Message or Length is NULL.
  @retval EFI_OUT_OF_RESOURCES   No window, or a repairing reset found none.
  @retval EFI_NO_RESPONSE        Nothing arrived within 2 s, or no body word
                                 within 5 s; Length 0.
  @retval EFI_BUFFER_TOO_SMALL   The body exceeds the capacity; Length is the
                                 length required. The header has been taken,
                                 the body stays queued.
  @retval EFI_BAD_BUFFER_SIZE    The body did not fully arrive within 5 s;
                                 Length 0.
  @retval EFI_NOT_READY          The firmware stayed unready after a reset, or
                                 its buffer overflowed before or during the
                                 packet and was repaired (Length unchanged in
                                 both), or ORVO_RDY was lost after the body
                                 (Length 0).
  @retval EFI_TIMEOUT            A repairing reset handshake timed out.
**/
typedef EFI_STATUS (EFIAPI *ZULE_PRIMARY_READ_MSG) (IN ZULE_PROTOCOL *This, OUT UINT32 *Message, IN OUT UINT32 *Length);

/**
  Slot 8: receives one whole message body from a ZULE function, packet after
  packet at whole-word offsets, until a packet carries the message-complete
  bit; the whole message must arrive within 5 s. Message must hold *Length
  rounded up to 4 bytes.

  @param[in]     ZuleFunction  PCI function of device 22: 0, 1 or 4.
  @param[in]     Blocking      1: bring the host side up when either side is
                               not ready, and wait up to 15 s for the
                               firmware. Any other value fails at once when a
                               side is not ready; 0 also fails at once when
                               no packet is queued. Every packet's body is
                               awaited up to 5 s, and so is every packet
                               when Blocking is not 0.
  @param[out]    Message       Receives the body.
  @param[in,out] Length        On entry the capacity in bytes, on return the
                               message length; 0 or unchanged on failure.

  @retval EFI_SUCCESS            The message was received (possibly empty).
  @retval EFI_INVALID_PARAMETER  ZuleFunction is not 0, 1 or 4, or Message or
                                 Length is NULL.
  @retval EFI_DEVICE_ERROR       No window; a side not ready while Blocking is
                                 not 1; a failed initialisation; the firmware
                                 buffer overflowed, or a packet claims more
                                 than it holds; an empty packet inside the message,
                                 or one after a body that is not whole words;
                                 ORVO_RDY dropped after a body.
  @retval EFI_TIMEOUT            The firmware was not ready (within 15 s, or at
                                 once when Blocking is not 1), no packet or
                                 not its whole body came within 5 s, or the
                                 message's 5 s passed.
  @retval EFI_NO_RESPONSE        Blocking is 0 and the next packet has not
                                 arrived.
  @retval EFI_BUFFER_TOO_SMALL   The message exceeds the capacity (always for a
                                 capacity of 0); Length 0.
**/
typedef EFI_STATUS (EFIAPI *ZULE_READ_MSG) (IN UINT32 ZuleFunction, IN UINT32 Blocking, OUT UINT32 *Message,
                                            IN OUT UINT32 *Length);

/**
  Slot 9: sends one whole message body on a ZULE function, in as many packets
  as the host buffer's depth needs (at most 508 body bytes each), the last
  with the message-complete bit. Refuses when ZULE-1 reports operating mode 4,
  brings the host side up when either side is not ready, waits up to 15 s for
  the firmware before the message and before each packet, and up to 5 s for
  room for each packet. A Length of 0 sends no packet.

  @param[in] ZuleFunction  PCI function of device 22: 0, 1 or 4.
  @param[in] Message       The body, read in whole words; may be NULL only
                           when Length is 0.
  @param[in] Length        Body length in bytes.
  @param[in] HostAddress   Host-side client (header bits 15:8).
  @param[in] OrvoAddress   Firmware-side client (header bits 7:0).

  @retval EFI_SUCCESS            Every packet was written (none for Length 0).
  @retval EFI_INVALID_PARAMETER  ZuleFunction is not 0, 1 or 4, or Message is
                                 NULL with a non-zero Length.
  @retval EFI_DEVICE_ERROR       No window, a failed initialisation, a host
                                 buffer shallower than 2 words, or ORVO_RDY
                                 dropped after a packet.
  @retval EFI_UNSUPPORTED        ZULE-1 reports operating mode 4.
  @retval EFI_TIMEOUT            The firmware was not ready within 15 s, or
                                 there was no room in the host buffer within
                                 5 s.
**/
typedef EFI_STATUS (EFIAPI *ZULE_SEND_MSG) (IN UINT32 ZuleFunction, IN UINT32 *Message, IN UINT32 Length,
                                            IN UINT8 HostAddress, IN UINT8 OrvoAddress);

/**
  Slot 10: the firmware operating mode, always ZULE-1's, from HfSts1 bits
  19:16: 0 and 15 give 0, 2 and 3 themselves, 4 and 5 give 4, every other
  value 6.

  @param[out] Mode  Receives 0, 2, 3, 4 or 6; untouched on failure.

  @retval EFI_SUCCESS            Mode holds the operating mode.
  @retval EFI_INVALID_PARAMETER  Mode is NULL.
  @retval EFI_DEVICE_ERROR       ZULE-1 is absent, or its BAR is unprogrammed
                                 or reads all ones.
**/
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
