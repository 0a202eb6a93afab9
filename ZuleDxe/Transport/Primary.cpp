// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The primary transport on ZULE-1: one packet per message, the caller's buffer
  holding the packet as it travels (header word first).

  Every problem with the interface is answered by the reset handshake and a
  fixed number of retries with fixed pauses; nothing is printed. The window is
  found afresh from the BAR in every operation, so the transport holds no state
  and repairs whatever state the previous caller left behind.

  Inside the packet loops single fields of a control register are taken with
  8-bit loads of the byte that holds them; the firmware moves its pointers at
  any time, so two such loads of one register may see different moments, and
  every decision uses only the values just read.

  The operations are documented with their declarations in Primary.h.
**/
#include "ZuleDxe/Transport/Primary.h"

#include "Silicon/PciAccess.h"
#include "Silicon/Timing.h"
#include "ZuleDxe/Transport/ZuleRegs.h"
#include "ZuleDxe/Transport/ZuleTimeouts.h"
#include "ZuleDxe/Transport/ZuleWindow.h"

//
// ZULE-1's configuration registers at their fixed window addresses.
//
#define PRIMARY_CFG_BASE 0xE00B0000u
#define PRIMARY_BAR_LOW  (PRIMARY_CFG_BASE + ZULE_CFG_BAR0_LOW)
#define PRIMARY_COMMAND  (PRIMARY_CFG_BASE + ZULE_CFG_COMMAND)

static_assert (PRIMARY_CFG_BASE == MmPciAddressOf (0, ZULE_PCI_DEVICE, ZULE1_FUNCTION), "ZULE-1 configuration window");

/** Header, body and the largest body of one packet: 1 + 511 / 4 rounded up. */
#define PRIMARY_MAX_PACKET_WORDS (1u + ZuleBodyWords (ZULE_HEADER_MAX_LENGTH))

/** Flow-control message: header 0x80080000 and an 8-byte body. */
#define FLOW_CONTROL_HEADER 0x80080000u
#define FLOW_CONTROL_TAG    0x08u

static_assert (FLOW_CONTROL_HEADER == ZULE_HEADER_MAKE (0, 0, 8, TRUE), "flow-control header");
static_assert (PRIMARY_MAX_PACKET_WORDS == 129, "");

//
// Single fields from 8-bit loads of the bytes that hold them.
//

/** Bit 3 of a control register, from byte 0. */
static BOOLEAN ReadyFromByte (IN UINT64 Window, IN UINT32 Register) {
  return (BOOLEAN)((ZuleReadControlByte (Window, Register, CONTROL_BYTE_READY) & ZULE_CONTROL_READY) != 0);
}

/** Filled words from the read and the write pointer. */
static UINT8 FilledWordsFromBytes (IN UINT64 Window, IN UINT32 Register) {
  UINT8 ReadPointer  = ZuleReadControlByte (Window, Register, CONTROL_BYTE_READ_POINTER);
  UINT8 WritePointer = ZuleReadControlByte (Window, Register, CONTROL_BYTE_WRITE_POINTER);
  return ZuleFilledWords (ReadPointer, WritePointer);
}

/** Whether the buffer is empty, from the read and the write pointer. */
static BOOLEAN EmptyFromBytes (IN UINT64 Window, IN UINT32 Register) {
  UINT8 ReadPointer  = ZuleReadControlByte (Window, Register, CONTROL_BYTE_READ_POINTER);
  UINT8 WritePointer = ZuleReadControlByte (Window, Register, CONTROL_BYTE_WRITE_POINTER);
  return ZuleBufferEmpty (ReadPointer, WritePointer);
}

/** Free words of the host buffer, modulo 256. */
static UINT8 FreeWordsFromBytes (IN UINT64 Window) {
  UINT8 ReadPointer  = ZuleReadControlByte (Window, HOST_CONTROL, CONTROL_BYTE_READ_POINTER);
  UINT8 WritePointer = ZuleReadControlByte (Window, HOST_CONTROL, CONTROL_BYTE_WRITE_POINTER);
  UINT8 Depth        = ZuleReadControlByte (Window, HOST_CONTROL, CONTROL_BYTE_DEPTH);
  return ZuleFreeWords8 (ReadPointer, WritePointer, Depth);
}

static BOOLEAN Overflowed32 (IN UINT64 Window, IN UINT32 Register) {
  return ZuleReadControl (Window, Register).Overflowed ();
}

/**
  Polls a control register until its ready bit reads 1. The value read in the
  poll that finds the deadline passed is not used.
**/
static EFI_STATUS WaitReady32 (IN UINT64 Window, IN UINT32 Register, IN UINT32 Microseconds) {
  UINT32 Start;
  UINT32 End;
  UINTN  Hpet = StartTimeout (&Start, &End, Microseconds);
  for (;;) {
    ZULE_CONTROL Control = ZuleReadControl (Window, Register);
    if (TimeoutExpired (Start, End, Hpet) == EFI_TIMEOUT) {
      return EFI_TIMEOUT;
    }
    if (Control.Ready ()) {
      return EFI_SUCCESS;
    }
  }
}

/**
  The window lookup that opens every public operation; each of them answers
  a missing window with EFI_OUT_OF_RESOURCES.

  @return The register window, or 0 when the BAR is unprogrammed or reads all ones.
**/
static UINT64 PrimaryWindow (VOID) {
  UINT32 BarLow = MmioRead32 (PRIMARY_BAR_LOW);
  if (BarLow == 0) {
    return 0;
  }
  return PrimaryMmioBase (BarLow);
}

UINT64 PrimaryMmioBase (IN UINT32 BarLow) {
  if (BarLow == ABSENT_READ) {
    return 0;
  }
  UINT64 Address = ZuleBarWindow (PRIMARY_CFG_BASE, BarLow);
  // A 64-bit BAR that was never programmed still reads its type bits (low
  // dword 4): without this test the transport would drive address 0.
  if (Address == 0) {
    return 0;
  }
  UINT16 Command = MmioRead16 (PRIMARY_COMMAND);
  if ((Command & ZULE_COMMAND_DECODE_BITS) == 0) {
    // Read again rather than reusing the value just tested: the write is a
    // read-modify-write of its own, and its read is part of the bus traffic
    // the function has always seen.
    Command = MmioRead16 (PRIMARY_COMMAND);
    MmioWrite16 (PRIMARY_COMMAND, (UINT16)(Command | ZULE_COMMAND_DECODE_BITS));
  }
  return Address;
}

EFI_STATUS PrimaryResetInterface (VOID) {
  UINT64 Window = PrimaryWindow ();
  if (Window == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZuleWriteRegister (Window, HOST_CONTROL,
                     ZuleReadControl (Window, HOST_CONTROL).WithReset (TRUE).WithSignal (TRUE).Raw);
  // The read back lets the reset request land before the firmware is polled.
  (VOID) ZuleReadRegister (Window, HOST_CONTROL);

  EFI_STATUS Status = WaitReady32 (Window, ORVO_CONTROL, RESET_STEP_TIMEOUT_US);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  ZULE_CONTROL Host = ZuleReadControl (Window, HOST_CONTROL);
  ZuleWriteRegister (Window, HOST_CONTROL, Host.WithReadyRaised ().Raw);
  return WaitReady32 (Window, HOST_CONTROL, RESET_STEP_TIMEOUT_US);
}

EFI_STATUS EFIAPI PrimaryWaitOrvoReady (VOID) {
  UINT64 Window = PrimaryWindow ();
  if (Window == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  return WaitReady32 (Window, ORVO_CONTROL, READY_TIMEOUT_US);
}

EFI_STATUS EFIAPI PrimaryInitialize (VOID) {
  UINT64 Window = PrimaryWindow ();
  if (Window == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (ZuleReadControl (Window, ORVO_CONTROL).Reset ()) {
    (VOID) PrimaryResetInterface ();
  }

  EFI_STATUS Status = WaitReady32 (Window, ORVO_CONTROL, READY_TIMEOUT_US);
  if (!EFI_ERROR (Status)) {
    ZULE_CONTROL Host = ZuleReadControl (Window, HOST_CONTROL);
    ZuleWriteRegister (Window, HOST_CONTROL, Host.WithReadyRaised ().WithTaken (TRUE).WithSpare (FALSE).Raw);
  }

  ZULE_CONTROL Orvo = ZuleReadControl (Window, ORVO_CONTROL);
  ZULE_CONTROL Host = ZuleReadControl (Window, HOST_CONTROL);
  if (!Orvo.Ready () || !Host.Ready () || Orvo.Overflowed () || Host.Overflowed ()) {
    return PrimaryResetInterface ();
  }
  return Status;
}

/** Whether BodyWords words are in the firmware buffer within 5 s; busy, without a pause. */
static BOOLEAN WaitForBodyWords (IN UINT64 Window, IN UINT32 BodyWords) {
  UINT32 Start;
  UINT32 End;
  UINTN  Hpet = StartTimeout (&Start, &End, PACKET_TIMEOUT_US);
  for (;;) {
    if (TimeoutExpired (Start, End, Hpet) == EFI_TIMEOUT) {
      return FALSE;
    }
    if (FilledWordsFromBytes (Window, ORVO_CONTROL) >= BodyWords) {
      return TRUE;
    }
  }
}

/**
  Reads one packet from the firmware buffer: the header first, then the body
  once all its words are there.

  @param[in]     Window   ZULE-1's register window.
  @param[out]    Message  Receives the header in word 0 and the body after it.
  @param[in,out] Length   Body capacity in bytes on entry; the body length,
                          the required length or 0 on return.

  @retval EFI_SUCCESS           One packet received.
  @retval EFI_NO_RESPONSE       No body word within 5 s; Length 0.
  @retval EFI_BUFFER_TOO_SMALL  The body exceeds the capacity; Length is the
                                required length and the body stays queued.
  @retval EFI_BAD_BUFFER_SIZE   The body did not fully arrive within 5 s; Length 0.
  @retval EFI_NOT_READY         Overflow (Length unchanged) or ORVO_RDY lost
                                after the body (Length 0).
  @retval EFI_TIMEOUT           The repairing reset handshake timed out.
  @retval EFI_OUT_OF_RESOURCES  The repairing reset handshake found no window.
**/
static EFI_STATUS PrimaryPacketRead (IN UINT64 Window, OUT UINT32 *Message, IN OUT UINT32 *Length) {
  Message[0] = ZuleReadRegister (Window, ORVO_READ_WINDOW);

  UINT32 Start;
  UINT32 End;
  UINTN  Hpet = StartTimeout (&Start, &End, PACKET_TIMEOUT_US);
  for (;;) {
    if (TimeoutExpired (Start, End, Hpet) == EFI_TIMEOUT) {
      *Length = 0;
      return EFI_NO_RESPONSE;
    }
    if (!ReadyFromByte (Window, ORVO_CONTROL)) {
      EFI_STATUS Status = PrimaryResetInterface ();
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }
    if (Overflowed32 (Window, ORVO_CONTROL)) {
      (VOID) PrimaryResetInterface ();
      return EFI_NOT_READY;
    }
    if (!EmptyFromBytes (Window, ORVO_CONTROL)) {
      break;
    }
  }

  UINT32 BodyLength = ZULE_MESSAGE_HEADER{ Message[0] }.Length ();
  if (BodyLength > *Length) {
    *Length = BodyLength;
    return EFI_BUFFER_TOO_SMALL;
  }

  UINT32 BodyWords = ZuleBodyWords (BodyLength);
  if (!WaitForBodyWords (Window, BodyWords)) {
    *Length = 0;
    return EFI_BAD_BUFFER_SIZE;
  }
  for (UINT32 Index = 0; Index < BodyWords; Index++) {
    Message[1 + Index] = ZuleReadRegister (Window, ORVO_READ_WINDOW);
  }
  *Length = BodyLength;

  if (!ReadyFromByte (Window, ORVO_CONTROL)) {
    *Length = 0;
    return EFI_NOT_READY;
  }
  ZuleWriteRegister (Window, HOST_CONTROL,
                     ZuleReadControl (Window, HOST_CONTROL).WithTaken (TRUE).WithSignal (TRUE).Raw);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PrimaryReadMsg (IN ZULE_PROTOCOL *This, OUT UINT32 *Message, IN OUT UINT32 *Length) {
  if (This == NULL || Message == NULL || Length == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Window = PrimaryWindow ();
  if (Window == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status;

  UINT32 Start;
  UINT32 End;
  UINTN  Hpet = StartTimeout (&Start, &End, RECEIVE_TIMEOUT_US);
  for (;;) {
    if (TimeoutExpired (Start, End, Hpet) == EFI_TIMEOUT) {
      *Length = 0;
      return EFI_NO_RESPONSE;
    }
    if (EFI_ERROR (This->PrimaryWaitOrvoReady ())) {
      if (EFI_ERROR (PrimaryResetInterface ())) {
        return EFI_NOT_READY;
      }
    }
    if (Overflowed32 (Window, ORVO_CONTROL)) {
      // Nothing was received, so even a repair that worked is no success:
      // a caller (PrimarySendwAck above all) would take its own request for
      // the reply.
      Status = PrimaryResetInterface ();
      return EFI_ERROR (Status) ? Status : EFI_NOT_READY;
    }
    if (!EmptyFromBytes (Window, ORVO_CONTROL)) {
      break;
    }
  }

  Status = PrimaryPacketRead (Window, Message, Length);

  // The packet read always takes the header, so the answer goes out whatever
  // became of the body.
  ZULE_MESSAGE_HEADER Received = { Message[0] };
  if (Received.OrvoAddress () == This->FlowControlAddress) {
    UINT32 FlowControl[3] = { FLOW_CONTROL_HEADER, 0, 0 };
    FlowControl[1] =
        (UINT32)FLOW_CONTROL_TAG | ((UINT32)This->FlowControlAddress << 8) | ((UINT32)Received.HostAddress () << 16);
    (VOID) PrimarySendMsg (This, FlowControl);
  }
  return Status;
}

/** Both ready bits, each from its own 8-bit load; both loads are always made. */
static BOOLEAN BothReady (IN UINT64 Window) {
  BOOLEAN OrvoReady = ReadyFromByte (Window, ORVO_CONTROL);
  BOOLEAN HostReady = ReadyFromByte (Window, HOST_CONTROL);
  return (BOOLEAN)(OrvoReady && HostReady);
}

/**
  Throws away words left in the firmware buffer: left over from an earlier
  reply, they would be taken for the answer to the packet about to go out. A
  firmware that keeps refilling its buffer must not hold the send here: one
  buffer's worth at most, then the send goes on as if drained.
**/
static VOID DrainFirmwareBuffer (IN UINT64 Window) {
  for (UINT32 Drained = 0; Drained < 256; Drained++) {
    if (ZuleReadControl (Window, ORVO_CONTROL).Empty ()) {
      break;
    }
    (VOID) ZuleReadRegister (Window, ORVO_READ_WINDOW);
  }
}

/**
  Writes the packet into the host buffer: header, whole body words, and the
  last word with the bytes past the body length cleared.
**/
static VOID WritePacket (IN UINT64 Window, IN CONST UINT32 *Message, IN UINT32 BodyLength) {
  UINT32 BodyWords = ZuleBodyWords (BodyLength);
  ZuleWriteRegister (Window, HOST_WRITE_WINDOW, Message[0]);
  if (BodyLength > 0) {
    for (UINT32 Index = 1; Index < BodyWords; Index++) {
      ZuleWriteRegister (Window, HOST_WRITE_WINDOW, Message[Index]);
    }
    // Bytes past Length in the last word go out as zero, not as whatever
    // the caller's buffer held there.
    UINT32 LastBytes = BodyLength - 4 * (BodyWords - 1);
    UINT32 Mask      = (LastBytes == 4) ? 0xFFFFFFFFu : ((1u << (8 * LastBytes)) - 1);
    ZuleWriteRegister (Window, HOST_WRITE_WINDOW, Message[BodyWords] & Mask);
  }
}

/**
  One pass of PrimarySendMsg: up to four tries to get the packet into the
  host buffer, repairing the interface when a side is unready or the buffer
  has overflowed, and pausing when the packet does not fit.

  @retval TRUE   The packet was written and the firmware was still ready.
  @retval FALSE  The tries ran out, or a repairing reset failed.
**/
static BOOLEAN TrySending (IN UINT64 Window, IN CONST UINT32 *Message, IN UINT32 BodyLength) {
  UINT32 BodyWords = ZuleBodyWords (BodyLength);
  UINT32 Tries     = SEND_TRIES;
  for (;;) {
    if (!BothReady (Window)) {
      if (EFI_ERROR (PrimaryResetInterface ())) {
        return FALSE;
      }
    }
    if (Tries == 0) {
      return FALSE;
    }
    if (Overflowed32 (Window, HOST_CONTROL)) {
      if (EFI_ERROR (PrimaryResetInterface ())) {
        return FALSE;
      }
    }
    if (BodyWords + 1 > FreeWordsFromBytes (Window)) {
      Tries--;
      (VOID) HpetStall (SEND_RETRY_PAUSE_US);
      continue;
    }
    WritePacket (Window, Message, BodyLength);
    if (ReadyFromByte (Window, ORVO_CONTROL)) {
      ZuleSignalFirmware (Window);
      return TRUE;
    }
    Tries--;
  }
}

EFI_STATUS EFIAPI PrimarySendMsg (IN ZULE_PROTOCOL *This, IN UINT32 *Message) {
  // The slot's signature carries This like its neighbours; a send needs nothing from it.
  (VOID) This;
  if (Message == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 BodyLength = ZULE_MESSAGE_HEADER{ Message[0] }.Length ();
  UINT64 Window     = PrimaryWindow ();
  if (Window == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status;

  for (UINT32 Pass = 1; Pass <= SEND_PASSES; Pass++) {
    if (!BothReady (Window)) {
      if (EFI_ERROR (PrimaryResetInterface ())) {
        return EFI_NOT_READY;
      }
    }
    Window = PrimaryWindow ();
    if (Window == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    DrainFirmwareBuffer (Window);

    Status = PrimaryWaitOrvoReady ();
    if (EFI_ERROR (Status)) {
      return Status;
    }
    if (TrySending (Window, Message, BodyLength)) {
      return EFI_SUCCESS;
    }
    (VOID) HpetStall (SEND_PASS_PAUSE_US);
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI PrimarySendwAck (IN ZULE_PROTOCOL *This, IN OUT UINT32 *Message, IN OUT UINT32 *Length) {
  if (This == NULL || Message == NULL || Length == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  (VOID) PrimaryInitialize ();

  // A failed receive may already have put the reply header (and body words)
  // into Message; every further attempt must send the request, not that.
  UINT32 RequestWords = 1 + ZULE_MESSAGE_HEADER{ Message[0] }.BodyWords ();
  UINT32 Request[PRIMARY_MAX_PACKET_WORDS];
  for (UINT32 Index = 0; Index < RequestWords; Index++) {
    Request[Index] = Message[Index];
  }

  UINT32     Saved  = *Length;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 Attempt = 1; Attempt <= SEND_W_ACK_ATTEMPTS; Attempt++) {
    if (Attempt > 1) {
      for (UINT32 Index = 0; Index < RequestWords; Index++) {
        Message[Index] = Request[Index];
      }
    }
    Status = PrimarySendMsg (This, Message);
    if (EFI_ERROR (Status)) {
      (VOID) HpetStall (SEND_RETRY_PAUSE_US);
      continue;
    }
    Status = PrimaryReadMsg (This, Message, Length);
    if (!EFI_ERROR (Status) || Status == EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    (VOID) HpetStall (SEND_RETRY_PAUSE_US);
    *Length = Saved;
  }
  return Status;
}
