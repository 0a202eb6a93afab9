// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The primary transport: one-packet messages on ZULE-1 at its fixed
  configuration addresses, with the reset handshake, fixed retries and the
  flow-control reply. It prints nothing and keeps no state.
**/
#ifndef ZULE_TRANSPORT_PRIMARY_H_
#define ZULE_TRANSPORT_PRIMARY_H_

#include "Protocol/ZuleProtocol.h"

/**
  Forms ZULE-1's window address from its BAR and makes sure the function
  decodes memory, which it does not touch when there is no window.

  @param[in]  BarLow  The value the caller read from the BAR low dword.

  @return The window address; 0 when BarLow is all ones or the address is 0
          (an unprogrammed BAR that reads only its type bits).
**/
UINT64 PrimaryMmioBase (IN UINT32 BarLow);

/**
  The reset handshake: request a reset, wait for the firmware to come back
  ready, then raise H_RDY and wait for it to read back.

  @retval EFI_SUCCESS           Both sides are ready.
  @retval EFI_OUT_OF_RESOURCES  No window; no register was touched.
  @retval EFI_TIMEOUT           ORVO_RDY or H_RDY did not read 1 within 2 s.
**/
EFI_STATUS PrimaryResetInterface (VOID);

/**
  Brings ZULE-1's host side up, running the reset handshake first when the
  firmware asks for it or afterwards when either side is still unusable.

  @retval EFI_SUCCESS           Both sides ready, no overflow.
  @retval EFI_OUT_OF_RESOURCES  No window.
  @retval EFI_TIMEOUT           ORVO_RDY did not read 1 within 1 s, or the
                                repairing reset handshake timed out.
**/
EFI_STATUS EFIAPI PrimaryInitialize (VOID);

/**
  Waits for ORVO_RDY on ZULE-1.

  @retval EFI_SUCCESS           ORVO_RDY reads 1.
  @retval EFI_OUT_OF_RESOURCES  No window.
  @retval EFI_TIMEOUT           Not within 1 s.
**/
EFI_STATUS EFIAPI PrimaryWaitOrvoReady (VOID);

/**
  Sends the request packet in Message and receives the reply into the same
  buffer, in up to three attempts.

  @param[in]     This     The table called through; passed on.
  @param[in,out] Message  The request packet on entry, the reply packet on return.
  @param[in,out] Length   The reply's body capacity on entry, its length on return.

  @retval EFI_SUCCESS            The reply is in Message.
  @retval EFI_INVALID_PARAMETER  This, Message or Length is NULL.
  @retval EFI_BUFFER_TOO_SMALL   The reply exceeds the capacity; Length is the
                                 required length.
  The last attempt's failed send (PrimarySendMsg) or receive (PrimaryReadMsg):
  @retval EFI_OUT_OF_RESOURCES   No window.
  @retval EFI_NOT_READY          The firmware stayed or became unready.
  @retval EFI_TIMEOUT            A ready wait or a repairing reset handshake timed out.
  @retval EFI_NO_RESPONSE        No reply, or no reply body word.
  @retval EFI_BAD_BUFFER_SIZE    The reply body did not fully arrive.
**/
EFI_STATUS EFIAPI PrimarySendwAck (IN ZULE_PROTOCOL *This, IN OUT UINT32 *Message, IN OUT UINT32 *Length);

/**
  Sends the packet in Message on ZULE-1, in up to four passes of up to four
  tries each, draining stale firmware words and repairing the interface
  between them.

  @param[in] This     Not used.
  @param[in] Message  Header word, then (Length + 3) / 4 body words.

  @retval EFI_SUCCESS            The packet was written and the firmware is ready.
  @retval EFI_INVALID_PARAMETER  Message is NULL.
  @retval EFI_OUT_OF_RESOURCES   No window.
  @retval EFI_NOT_READY          A reset failed, or all four passes failed.
  @retval EFI_TIMEOUT            ORVO_RDY did not read 1 before a pass's tries.
**/
EFI_STATUS EFIAPI PrimarySendMsg (IN ZULE_PROTOCOL *This, IN UINT32 *Message);

/**
  Receives one packet from ZULE-1 and, when it comes from the client named in
  This->FlowControlAddress, answers it with a flow-control message.

  @param[in]     This     The table called through; its slot 2 and
                          FlowControlAddress are used.
  @param[out]    Message  Receives the header in word 0 and the body after it.
  @param[in,out] Length   Body capacity in bytes on entry; the body length,
                          the required length or 0 on return.

  @retval EFI_SUCCESS            One packet received.
  @retval EFI_INVALID_PARAMETER  This, Message or Length is NULL.
  @retval EFI_OUT_OF_RESOURCES   No window, or a repairing reset found none.
  @retval EFI_NO_RESPONSE        Nothing arrived within 2 s, or no body word
                                 within 5 s; Length 0.
  @retval EFI_BUFFER_TOO_SMALL   The body exceeds the capacity; Length is the
                                 required length and the body stays queued.
  @retval EFI_BAD_BUFFER_SIZE    The body did not fully arrive within 5 s; Length 0.
  @retval EFI_NOT_READY          The firmware stayed unready after a reset, its
                                 buffer overflowed before or during the packet
                                 and was repaired (Length unchanged), or
                                 ORVO_RDY was lost after the body (Length 0).
  @retval EFI_TIMEOUT            A repairing reset handshake timed out.
**/
EFI_STATUS EFIAPI PrimaryReadMsg (IN ZULE_PROTOCOL *This, OUT UINT32 *Message, IN OUT UINT32 *Length);

#endif
