// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The indexed transport: messages of any length on ZULE-1, -2 or -3, split
  into packets by the host buffer's depth, with hex dumps on the debug
  channel. It finds every window afresh from the BAR and keeps no state.
**/
#ifndef ZULE_TRANSPORT_INDEXED_H_
#define ZULE_TRANSPORT_INDEXED_H_

#include "Protocol/ZuleProtocol.h"

/**
  The function's register window, after making sure it decodes memory and may
  master the bus.

  @param[in] ZuleFunction  0, 1 or 4.

  @return The window address, or 0 when the function does not answer, its BAR
          is unprogrammed or it reads all ones.
**/
UINT64 CheckAndFixZuleForAccess (IN UINT32 ZuleFunction);

/**
  Waits up to 15 s for ORVO_RDY, checking the function's access on every look.

  @param[in] ZuleFunction  0, 1 or 4.

  @retval EFI_SUCCESS       ORVO_RDY is set.
  @retval EFI_TIMEOUT       It stayed clear for 15 s.
  @retval EFI_DEVICE_ERROR  The window disappeared while waiting.
**/
EFI_STATUS WaitForORVOReady (IN UINT32 ZuleFunction);

/**
  Brings the host side of a function up (sets H_RDY) when the firmware state
  allows it.

  @param[in] ZuleFunction  0, 1 or 4.

  @retval EFI_SUCCESS       H_RDY is set, or already was.
  @retval EFI_DEVICE_ERROR  No window; HfSts1 is 0 or all ones, has bit 5 set
                            or a non-zero error field; or the window vanished
                            during the ready wait.
  @retval EFI_UNSUPPORTED   The operating mode is 2 or 4.
  @retval EFI_TIMEOUT       ORVO_RDY did not come within 15 s.
**/
EFI_STATUS InitializeZule (IN UINT32 ZuleFunction);

/**
  Reads one packet from a function's firmware buffer.

  @param[in]     ZuleFunction  0, 1 or 4; its access was checked by the caller.
  @param[in]     Blocking      0: return at once when nothing is queued;
                               any other value waits up to 5 s.
  @param[out]    Header        The packet's header, once one was taken.
  @param[out]    Buffer        Receives the body words.
  @param[in,out] Length        Room in bytes on entry; body length on return,
                               0 on every failure.
  @param[out]    Stored        Whether body words reached Buffer, also when
                               the read then fails: the caller's buffer may
                               then no longer hold what it held.

  @retval EFI_SUCCESS           A packet (possibly empty) was read.
  @retval EFI_DEVICE_ERROR      The buffer is inconsistent, the packet cannot
                                fit the buffer, ORVO_RDY dropped after the body,
                                or the window has disappeared.
  @retval EFI_NO_RESPONSE       Non-blocking and nothing queued.
  @retval EFI_BUFFER_TOO_SMALL  The body exceeds the room; it stays queued.
  @retval EFI_TIMEOUT           No packet, or not its whole body, within 5 s.
**/
EFI_STATUS ZulePacketRead (IN UINT32 ZuleFunction, IN UINT32 Blocking, OUT UINT32 *Header, OUT UINT32 *Buffer,
                           IN OUT UINT32 *Length, OUT BOOLEAN *Stored);

/**
  Prints bytes as hex lines of 16 on the debug channel, each prefixed with
  the offset of its first byte modulo 256.

  @param[in] Data    The bytes; not read when Length is 0.
  @param[in] Length  Number of bytes; 0 prints one line holding the offset only.
**/
VOID DumpMessage (IN CONST UINT8 *Data, IN UINT32 Length);

/**
  Sends a request body and receives the reply body into the same buffer, with
  up to three receive attempts.

  @param[in]     ZuleFunction   0, 1 or 4.
  @param[in,out] Message        The request on entry, the reply on return.
  @param[in]     SendLength     Request length in bytes.
  @param[in,out] ReceiveLength  Reply capacity in bytes on entry, reply length
                                on return; untouched when the send fails.
  @param[in]     HostAddress    Header bits 15:8.
  @param[in]     OrvoAddress    Header bits 7:0.

  @retval EFI_SUCCESS            The reply is in Message.
  @retval EFI_INVALID_PARAMETER  Unknown function, or Message or ReceiveLength NULL.
  The failed send's status (SendMsg), or the last receive's (ReadMsg, blocking):
  @retval EFI_DEVICE_ERROR       No window, a failed initialisation, ORVO_RDY
                                 dropped, or a broken reply.
  @retval EFI_UNSUPPORTED        ZULE-1 reports operating mode 4.
  @retval EFI_TIMEOUT            The firmware, room in the host buffer or the
                                 reply did not come in time.
  @retval EFI_BUFFER_TOO_SMALL   The reply exceeds the capacity.
**/
EFI_STATUS EFIAPI SendwAck (IN UINT32 ZuleFunction, IN OUT UINT32 *Message, IN UINT32 SendLength,
                            IN OUT UINT32 *ReceiveLength, IN UINT8 HostAddress, IN UINT8 OrvoAddress);

/**
  Receives one whole message body from a function.

  @param[in]     ZuleFunction  0, 1 or 4.
  @param[in]     Blocking      1: initialise if needed and wait up to 15 s for
                               the firmware; other values look once (see
                               ZulePacketRead for the packet waits).
  @param[out]    Message       Receives the body.
  @param[in,out] Length        Capacity in bytes on entry, message length on return.

  @retval EFI_SUCCESS            Message received (possibly empty).
  @retval EFI_INVALID_PARAMETER  Unknown function, or Message or Length NULL.
  @retval EFI_DEVICE_ERROR       No window, not ready and non-blocking, the
                                 initialisation failed, an empty or misaligned
                                 packet inside the message, or a packet read error.
  @retval EFI_TIMEOUT            Firmware not ready, or the 5 s message deadline passed.
  @retval EFI_NO_RESPONSE        Non-blocking and the next packet has not arrived.
  @retval EFI_BUFFER_TOO_SMALL   The message exceeds the capacity.
**/
EFI_STATUS EFIAPI ReadMsg (IN UINT32 ZuleFunction, IN UINT32 Blocking, OUT UINT32 *Message, IN OUT UINT32 *Length);

/**
  Sends one whole message body on a function, in as many packets as the host
  buffer needs.

  @param[in] ZuleFunction  0, 1 or 4.
  @param[in] Message       The body; may be NULL only when Length is 0.
  @param[in] Length        Body length in bytes.
  @param[in] HostAddress   Header bits 15:8.
  @param[in] OrvoAddress   Header bits 7:0.

  @retval EFI_SUCCESS            All packets written.
  @retval EFI_INVALID_PARAMETER  Unknown function, or Message NULL with a length.
  @retval EFI_DEVICE_ERROR       No window, the initialisation failed, the host
                                 buffer is shallower than 2 words, or ORVO_RDY
                                 dropped after a packet.
  @retval EFI_UNSUPPORTED        ZULE-1 reports operating mode 4.
  @retval EFI_TIMEOUT            Firmware not ready within 15 s, or no room in
                                 the host buffer within 5 s.
**/
EFI_STATUS EFIAPI SendMsg (IN UINT32 ZuleFunction, IN UINT32 *Message, IN UINT32 Length, IN UINT8 HostAddress,
                           IN UINT8 OrvoAddress);

/**
  The firmware operating mode, always ZULE-1's.

  @param[out] Mode  0, 2, 3, 4 or 6, mapped from HfSts1 bits 19:16.

  @retval EFI_SUCCESS            Mode written.
  @retval EFI_INVALID_PARAMETER  Mode is NULL.
  @retval EFI_DEVICE_ERROR       ZULE-1 is not accessible; Mode not written.
**/
EFI_STATUS EFIAPI GetOrvoMode (OUT UINT32 *Mode);

#endif
