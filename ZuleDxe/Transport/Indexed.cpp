// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The indexed transport: whole messages on ZULE-1, -2 or -3, chosen by PCI
  function number on every call.

  The window is found afresh from the function's BAR at every step (switching
  memory decoding on as it goes), because another driver may hide or move the
  function between two calls or even between two packets. A message is cut
  into packets that fit the host buffer; every wait polls an HPET deadline
  with a millisecond pause; every message sent or received is dumped on the
  debug channel. Nothing is kept between calls.

  The operations are documented with their declarations in Indexed.h.
**/
#include "ZuleDxe/Transport/Indexed.h"

#include "Diagnostics/DebugLib.h"
#include "Silicon/PciAccess.h"
#include "Silicon/Timing.h"
#include "ZuleDxe/Transport/ZuleRegs.h"
#include "ZuleDxe/Transport/ZuleTimeouts.h"
#include "ZuleDxe/Transport/ZuleWindow.h"

/**
  Largest packet body: the 9-bit length field holds 511 bytes, and a body of
  whole words that fills a 128-word buffer with its header is 508 bytes.
  Deeper buffers are used no further than that.
**/
#define MAX_PACKET_BODY 508u

static_assert (MAX_PACKET_BODY <= ZULE_HEADER_MAX_LENGTH && MAX_PACKET_BODY % 4 == 0, "");

/** Characters of one dump line: 16 fields of 3, "- " and the final NUL. */
#define DUMP_LINE_CHARS 51u

static_assert (DUMP_LINE_CHARS * sizeof (CHAR16) == 102, "dump line is 102 bytes");

static UINTN ZuleConfig (IN UINT32 ZuleFunction) {
  return MmPciAddress (0, ZULE_PCI_DEVICE, ZuleFunction);
}

UINT64 CheckAndFixZuleForAccess (IN UINT32 ZuleFunction) {
  UINTN Config = ZuleConfig (ZuleFunction);
  if (MmioRead16 (Config + ZULE_CFG_DEVICE_ID) == (UINT16)ABSENT_READ) {
    return 0;
  }
  UINT32 Low    = MmioRead32 (Config + ZULE_CFG_BAR0_LOW);
  UINT64 Window = ZuleBarWindow (Config, Low);
  if (Window == 0) {
    DebugMessage (DEBUG_ERROR, "CheckAndFixZuleForAccess () -MMIO Bar for ZULE%d isn't programmed in this phase\n",
                  ZuleDisplayNumber (ZuleFunction));
    return 0;
  }
  if (Low == ABSENT_READ) {
    DebugMessage (DEBUG_ERROR, "ZULE%d is not enabled in this phase\n", ZuleDisplayNumber (ZuleFunction));
    return 0;
  }
  MmioWrite8 (Config + ZULE_CFG_COMMAND, (UINT8)(MmioRead8 (Config + ZULE_CFG_COMMAND) | ZULE_COMMAND_DECODE_BITS));
  return Window;
}

EFI_STATUS WaitForORVOReady (IN UINT32 ZuleFunction) {
  UINT32 Start;
  UINT32 End;
  UINTN  Hpet = StartTimeoutEnablingHpet (&Start, &End, ORVO_READY_TIMEOUT_US);
  for (;;) {
    UINT64 Window = CheckAndFixZuleForAccess (ZuleFunction);
    if (Window == 0) {
      return EFI_DEVICE_ERROR;
    }
    if (ZuleReadControl (Window, ORVO_CONTROL).Ready ()) {
      return EFI_SUCCESS;
    }
    if (TimeoutExpired (Start, End, Hpet) == EFI_TIMEOUT) {
      DebugMessage (DEBUG_ERROR, "WaitForORVOReady: EFI_TIMEOUT due to ORVO_RDY bit not set after 15 seconds waiting");
      return EFI_TIMEOUT;
    }
    PmTimerStall (POLL_PAUSE_US);
  }
}

EFI_STATUS InitializeZule (IN UINT32 ZuleFunction) {
  DebugMessage (DEBUG_INFO, "OrvoZuleInitialize () - Start\n");
  UINT64 Window = CheckAndFixZuleForAccess (ZuleFunction);
  if (Window == 0) {
    return EFI_DEVICE_ERROR;
  }
  UINTN Config = ZuleConfig (ZuleFunction);
  if (ZuleReadControl (Window, HOST_CONTROL).Ready ()) {
    DebugMessage (DEBUG_INFO, "InitializeZule () - H_RDY is already initialized\n");
    return EFI_SUCCESS;
  }

  ZULE_HFSTS1 Status1 = { MmioRead32 (Config + ZULE_CFG_HFSTS1) };
  DebugMessage (DEBUG_INFO, "ZULE%d HfSts1 = 0x%x \n", ZuleDisplayNumber (ZuleFunction), Status1.Raw);
  if (Status1.Raw == 0 || Status1.Raw == ABSENT_READ || Status1.HostInitRefused () || Status1.ErrorCode () != 0) {
    return EFI_DEVICE_ERROR;
  }
  if (Status1.OperatingMode () == 4 || Status1.OperatingMode () == 2) {
    return EFI_UNSUPPORTED;
  }

  UINT8 Delivery = MmioRead8 (Config + ZULE_CFG_INTERRUPT_DELIVERY);
  MmioWrite8 (Config + ZULE_CFG_INTERRUPT_DELIVERY, (UINT8)(Delivery & ~ZULE_INTERRUPT_DELIVERY_MASK));

  EFI_STATUS Status = WaitForORVOReady (ZuleFunction);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  DebugMessage (DEBUG_INFO, "InitializeZule () -  Set H_RDY\n");
  ZULE_CONTROL Host = ZuleReadControl (Window, HOST_CONTROL);
  if (!Host.Ready ()) {
    ZuleWriteRegister (Window, HOST_CONTROL, Host.WithReadyRaised ().Raw);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetOrvoMode (OUT UINT32 *Mode) {
  static CONST UINT8 ModeOfRaw[16] = { 0, 6, 2, 3, 4, 4, 6, 6, 6, 6, 6, 6, 6, 6, 6, 0 };

  if (Mode == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (CheckAndFixZuleForAccess (ZULE1_FUNCTION) == 0) {
    return EFI_DEVICE_ERROR;
  }
  UINT32 Raw = ZULE_HFSTS1{ MmioRead32 (ZuleConfig (ZULE1_FUNCTION) + ZULE_CFG_HFSTS1) }.OperatingMode ();
  *Mode      = ModeOfRaw[Raw];
  DebugMessage (DEBUG_INFO, "MORIX : ZULE1 OrvoMode %X\n", Raw);
  return EFI_SUCCESS;
}

/** Writes Text and its NUL at Line[Position]. */
static VOID PutText (OUT CHAR16 *Line, IN UINT32 Position, IN CONST CHAR8 *Text) {
  while (*Text != '\0') {
    Line[Position++] = (CHAR16)*Text++;
  }
  Line[Position] = 0;
}

/** Writes "%02x " and its NUL at Line[Position]. */
static VOID PutHexField (OUT CHAR16 *Line, IN UINT32 Position, IN UINT8 Value) {
  static CONST CHAR8 Digits[] = "0123456789abcdef";
  Line[Position]              = (CHAR16)Digits[Value >> 4];
  Line[Position + 1]          = (CHAR16)Digits[Value & 0xF];
  Line[Position + 2]          = u' ';
  Line[Position + 3]          = 0;
}

VOID DumpMessage (IN CONST UINT8 *Data, IN UINT32 Length) {
  // Zeroed once per dump: each field ends with its own NUL, so a partial last
  // line ends right after its last byte whatever the earlier line left.
  CHAR16 Line[DUMP_LINE_CHARS];
  for (UINT32 Index = 0; Index < DUMP_LINE_CHARS; Index++) {
    Line[Index] = 0;
  }
  for (UINT32 Index = 0; Index < Length; Index++) {
    UINT32 Column   = Index & 15;
    UINT32 Position = 3 * Column + ((Column > 7) ? 2 : 0);
    if (Column == 8) {
      PutText (Line, 24, "- ");
    }
    PutHexField (Line, Position, Data[Index]);
    if (Column == 15) {
      DebugMessage (DEBUG_ERROR, "%02x: %s\n", Index & 0xF0, Line);
    }
  }
  if (Length == 0 || (Length & 15) != 0) {
    DebugMessage (DEBUG_ERROR, "%02x: %s\n", Length & 0xF0, Line);
  }
}

/**
  Waits for a packet's whole body to be in the firmware buffer.

  @retval EFI_SUCCESS  BodyWords words are there.
  @retval EFI_TIMEOUT  Not within 5 s.
**/
static EFI_STATUS WaitForBody (IN UINT64 Window, IN UINT32 BodyWords) {
  UINT32 Start;
  UINT32 End;
  UINTN  Hpet = StartTimeoutEnablingHpet (&Start, &End, PACKET_TIMEOUT_US);
  while (ZuleReadControl (Window, ORVO_CONTROL).Filled () < BodyWords) {
    if (TimeoutExpired (Start, End, Hpet) == EFI_TIMEOUT) {
      DebugMessage (DEBUG_ERROR, "ZulePacketRead: (2) EFI_TIMEOUT due to circular buffer not filled with full "
                                 "message after 5 seconds waiting");
      return EFI_TIMEOUT;
    }
    PmTimerStall (POLL_PAUSE_US);
  }
  return EFI_SUCCESS;
}

/**
  Takes the packet at the head of the firmware buffer: its header, then its
  body once all of it is there, then the acknowledgement. Parameters and
  statuses as ZulePacketRead, which calls it once a word is queued.
**/
static EFI_STATUS TakePacket (IN UINT64 Window, IN UINT32 HostOnEntry, OUT UINT32 *Header, OUT UINT32 *Buffer,
                              IN OUT UINT32 *Length, OUT BOOLEAN *Stored) {
  ZULE_MESSAGE_HEADER PacketHeader = { ZuleReadRegister (Window, ORVO_READ_WINDOW) };
  *Header                          = PacketHeader.Raw;
  UINT32 BodyLength                = PacketHeader.Length ();
  UINT32 BodyWords                 = PacketHeader.BodyWords ();
  if (BodyLength == 0) {
    // On purpose HostControl as it read when the call began, not a fresh read
    // as for a packet with a body: that is the write the firmware has always
    // seen for an empty packet, and a fresh value could differ from it.
    ZuleWriteRegister (Window, HOST_CONTROL, ZULE_CONTROL{ HostOnEntry }.WithTaken (TRUE).WithSignal (TRUE).Raw);
    *Length = 0;
    return EFI_SUCCESS;
  }
  if (BodyLength + 4 > 4u * ZuleReadControl (Window, ORVO_CONTROL).Depth ()) {
    *Length = 0;
    return EFI_DEVICE_ERROR;
  }
  if (BodyLength > *Length) {
    *Length = 0;
    DebugMessage (DEBUG_ERROR, "ZulePacketRead: EFI_BUFFER_TOO_SMALL ");
    return EFI_BUFFER_TOO_SMALL;
  }
  if (EFI_ERROR (WaitForBody (Window, BodyWords))) {
    *Length = 0;
    return EFI_TIMEOUT;
  }
  for (UINT32 Index = 0; Index < BodyWords; Index++) {
    Buffer[Index] = ZuleReadRegister (Window, ORVO_READ_WINDOW);
  }
  *Stored = TRUE;

  // The poll pause that ends every pass of the header wait comes before the
  // ready test here too; only a firmware still ready is told the packet was
  // taken.
  PmTimerStall (POLL_PAUSE_US);
  if (!ZuleReadControl (Window, ORVO_CONTROL).Ready ()) {
    *Length = 0;
    return EFI_DEVICE_ERROR;
  }
  ZuleSignalFirmware (Window);
  *Length = BodyLength;
  return EFI_SUCCESS;
}

EFI_STATUS ZulePacketRead (IN UINT32 ZuleFunction, IN UINT32 Blocking, OUT UINT32 *Header, OUT UINT32 *Buffer,
                           IN OUT UINT32 *Length, OUT BOOLEAN *Stored) {
  *Stored       = FALSE;
  UINT64 Window = CheckAndFixZuleForAccess (ZuleFunction);
  if (Window == 0) {
    *Length = 0;
    return EFI_DEVICE_ERROR;
  }
  UINT32 HostOnEntry = ZuleReadRegister (Window, HOST_CONTROL);

  if (ZuleReadControl (Window, ORVO_CONTROL).Overflowed ()) {
    *Length = 0;
    return EFI_DEVICE_ERROR;
  }
  if (ZuleReadControl (Window, ORVO_CONTROL).Empty () && Blocking == 0) {
    *Length = 0;
    return EFI_NO_RESPONSE;
  }

  UINT32 Start;
  UINT32 End;
  UINTN  Hpet = StartTimeoutEnablingHpet (&Start, &End, PACKET_TIMEOUT_US);
  for (;;) {
    if (TimeoutExpired (Start, End, Hpet) == EFI_TIMEOUT) {
      *Length = 0;
      DebugMessage (DEBUG_ERROR, "ZulePacketRead: (1) EFI_TIMEOUT due to circular buffer not filled with full "
                                 "message after 5 seconds waiting\n");
      return EFI_TIMEOUT;
    }
    if (ZuleReadControl (Window, ORVO_CONTROL).Filled () >= 1) {
      return TakePacket (Window, HostOnEntry, Header, Buffer, Length, Stored);
    }
    PmTimerStall (POLL_PAUSE_US);
  }
}

/**
  The checks a receive makes before its first packet: the window, the host
  side brought up when blocking, and the firmware ready.

  @retval EFI_SUCCESS       Packets may be read.
  @retval EFI_DEVICE_ERROR  No window; not ready and non-blocking; the
                            initialisation failed; or the window vanished
                            during the ready wait.
  @retval EFI_TIMEOUT       The firmware is not ready (blocking: within 15 s).
**/
static EFI_STATUS PrepareToReceive (IN UINT32 ZuleFunction, IN UINT32 Blocking) {
  // Two lookups in a row on purpose: the access check that opens every
  // operation, then the lookup of the window this one works with. Folding
  // them would save a few configuration reads and change the bus traffic
  // the firmware side has always seen.
  if (CheckAndFixZuleForAccess (ZuleFunction) == 0) {
    return EFI_DEVICE_ERROR;
  }
  UINT64 Window = CheckAndFixZuleForAccess (ZuleFunction);
  if (Window == 0) {
    return EFI_DEVICE_ERROR;
  }
  BOOLEAN HostReady = ZuleReadControl (Window, HOST_CONTROL).Ready ();
  BOOLEAN OrvoReady = ZuleReadControl (Window, ORVO_CONTROL).Ready ();
  if (!HostReady || !OrvoReady) {
    if (Blocking != 1) {
      return EFI_DEVICE_ERROR;
    }
    if (EFI_ERROR (InitializeZule (ZuleFunction))) {
      return EFI_DEVICE_ERROR;
    }
  }
  if (Blocking == 1) {
    return WaitForORVOReady (ZuleFunction);
  }
  return ZuleReadControl (Window, ORVO_CONTROL).Ready () ? EFI_SUCCESS : EFI_TIMEOUT;
}

/** ReadMsg's work; Stored tells whether any reply word reached Message. */
static EFI_STATUS ReadMessage (IN UINT32 ZuleFunction, IN UINT32 Blocking, OUT UINT32 *Message, IN OUT UINT32 *Length,
                               OUT BOOLEAN *Stored) {
  *Stored           = FALSE;
  EFI_STATUS Status = PrepareToReceive (ZuleFunction, Blocking);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT32  Start;
  UINT32  End;
  UINTN   Hpet     = StartTimeoutEnablingHpet (&Start, &End, PACKET_TIMEOUT_US);
  UINT32  Total    = 0;
  BOOLEAN Complete = FALSE;
  while (Total < *Length && !Complete) {
    if (TimeoutExpired (Start, End, Hpet) == EFI_TIMEOUT) {
      return EFI_TIMEOUT;
    }
    // Packets are stored at whole-word offsets: one that followed a body of a
    // length not a multiple of 4 would overwrite the tail of that body.
    if ((Total & 3) != 0) {
      *Length = 0;
      return EFI_DEVICE_ERROR;
    }
    UINT32  Header;
    UINT32  Room = *Length - Total;
    BOOLEAN PacketStored;
    Status  = ZulePacketRead (ZuleFunction, Blocking, &Header, Message + Total / 4, &Room, &PacketStored);
    *Stored = (BOOLEAN)(*Stored || PacketStored);
    if (EFI_ERROR (Status)) {
      *Length = 0;
      return Status;
    }
    Complete = ZULE_MESSAGE_HEADER{ Header }.MessageComplete ();
    if (Room == 0) {
      *Length = 0;
      return (Total == 0 && Complete) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    }
    Total += Room;
  }
  if (!Complete) {
    *Length = 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Length = Total;
  DebugMessage (DEBUG_INFO, "ZULE%d ReadMsg:\n", ZuleDisplayNumber (ZuleFunction));
  DumpMessage ((CONST UINT8 *)Message, Total);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadMsg (IN UINT32 ZuleFunction, IN UINT32 Blocking, OUT UINT32 *Message, IN OUT UINT32 *Length) {
  if (!IsZuleFunction (ZuleFunction) || Message == NULL || Length == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN Stored;
  return ReadMessage (ZuleFunction, Blocking, Message, Length, &Stored);
}

/**
  The checks a send makes before anything goes out: the firmware's mode, and
  the host side brought up when either side is not ready.

  @retval EFI_SUCCESS       The function may be sent on.
  @retval EFI_UNSUPPORTED   ZULE-1 reports operating mode 4.
  @retval EFI_DEVICE_ERROR  The window has gone, or the initialisation failed.
**/
static EFI_STATUS PrepareToSend (IN UINT32 ZuleFunction) {
  // A failed query leaves the mode unknown, which refuses nothing: only a
  // mode actually read as 4 stops the send.
  UINT32 Mode = 0;
  if (!EFI_ERROR (GetOrvoMode (&Mode)) && Mode == 4) {
    return EFI_UNSUPPORTED;
  }
  // Looked up again although the send just did: every step finds the window
  // afresh, and the mode query on ZULE-1 was a step in which this function
  // may have been hidden.
  UINT64 Window = CheckAndFixZuleForAccess (ZuleFunction);
  if (Window == 0) {
    return EFI_DEVICE_ERROR;
  }
  if (!ZuleReadControl (Window, ORVO_CONTROL).Ready () || !ZuleReadControl (Window, HOST_CONTROL).Ready ()) {
    if (EFI_ERROR (InitializeZule (ZuleFunction))) {
      return EFI_DEVICE_ERROR;
    }
  }
  return EFI_SUCCESS;
}

/**
  Writes one packet: a fresh window, the firmware ready, room for the whole
  packet in the host buffer, then header and body and the doorbell.

  @param[in] ZuleFunction  0, 1 or 4.
  @param[in] Header        The packet's header; its length says how many body words follow.
  @param[in] Body          The packet's body words.

  @retval EFI_SUCCESS       Written, and the firmware is still ready.
  @retval EFI_DEVICE_ERROR  The window has gone, or ORVO_RDY dropped after the packet.
  @retval EFI_TIMEOUT       Firmware not ready within 15 s, or no room within 5 s.
**/
static EFI_STATUS SendPacket (IN UINT32 ZuleFunction, IN ZULE_MESSAGE_HEADER Header, IN CONST UINT32 *Body) {
  UINT64 Window = CheckAndFixZuleForAccess (ZuleFunction);
  if (Window == 0) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS Status = WaitForORVOReady (ZuleFunction);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT32 Start;
  UINT32 End;
  UINTN  Hpet = StartTimeoutEnablingHpet (&Start, &End, PACKET_TIMEOUT_US);
  UINT32 Need = Header.WordsNeeded ();
  while (Need > ZuleReadControl (Window, HOST_CONTROL).FreeWords32 ()) {
    if (TimeoutExpired (Start, End, Hpet) == EFI_TIMEOUT) {
      DebugMessage (DEBUG_ERROR,
                    "ZulePacketWrite: EFI_TIMEOUT due to circular buffer never emptied after 5 seconds waiting");
      return EFI_TIMEOUT;
    }
    PmTimerStall (POLL_PAUSE_US);
  }

  ZuleWriteRegister (Window, HOST_WRITE_WINDOW, Header.Raw);
  for (UINT32 Index = 0; Index < Header.BodyWords (); Index++) {
    ZuleWriteRegister (Window, HOST_WRITE_WINDOW, Body[Index]);
  }
  ZuleSignalFirmware (Window);
  if (!ZuleReadControl (Window, ORVO_CONTROL).Ready ()) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

/**
  SendMsg's packet loop: the body cut into packets of FullBody bytes and a
  last one with the rest, each sent by SendPacket.

  @param[in] FullBody     Body bytes of every packet but the last; at least 4.
  @param[in] FixedHeader  The header bits every packet shares (the addresses).

  @return SendPacket's status for the first packet that failed, else EFI_SUCCESS.
**/
static EFI_STATUS SendPackets (IN UINT32 ZuleFunction, IN CONST UINT32 *Message, IN UINT32 Length, IN UINT32 FullBody,
                               IN UINT32 FixedHeader) {
  UINT32 Display = ZuleDisplayNumber (ZuleFunction);
  UINT32 Sent    = 0;
  for (;;) {
    UINT32 Remaining = Length - Sent;
    // Remaining <= FullBody is "(Remaining + 3) / 4 < Depth" for buffers up
    // to 128 words, with the cap applied to deeper ones.
    BOOLEAN             Last       = (BOOLEAN)(Remaining <= FullBody);
    UINT32              PacketBody = Last ? Remaining : FullBody;
    ZULE_MESSAGE_HEADER Header     = { FixedHeader | ZULE_HEADER_MAKE (0, 0, PacketBody, Last) };
    DebugMessage (DEBUG_INFO, "ZULE%d Header: %08x\n", Display, Header.Raw);

    EFI_STATUS Status = SendPacket (ZuleFunction, Header, Message + Sent / 4);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    Sent += PacketBody;
    if (Sent >= Length) {
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS EFIAPI SendMsg (IN UINT32 ZuleFunction, IN UINT32 *Message, IN UINT32 Length, IN UINT8 HostAddress,
                           IN UINT8 OrvoAddress) {
  if (!IsZuleFunction (ZuleFunction) || (Message == NULL && Length != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Display = ZuleDisplayNumber (ZuleFunction);
  UINT64 Window  = CheckAndFixZuleForAccess (ZuleFunction);
  if (Window == 0) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS Status = PrepareToSend (ZuleFunction);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  DebugMessage (DEBUG_INFO, "ZULE%d SendMsg:\n", Display);
  DumpMessage ((CONST UINT8 *)Message, Length);

  Status = WaitForORVOReady (ZuleFunction);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Read once, through the window of the first lookup: the packets are cut
  // for this depth, while each of them looks its window up afresh.
  UINT32 Depth = ZuleReadControl (Window, HOST_CONTROL).Depth ();
  if (Length == 0) {
    return EFI_SUCCESS;
  }
  // A buffer of fewer than 2 words has no room for a header and a body word:
  // the packet length would come out 0 or negative.
  if (Depth < 2) {
    return EFI_DEVICE_ERROR;
  }
  UINT32 FullBody = 4 * Depth - 4;
  if (FullBody > MAX_PACKET_BODY) {
    FullBody = MAX_PACKET_BODY;
  }
  return SendPackets (ZuleFunction, Message, Length, FullBody, ZULE_HEADER_MAKE (OrvoAddress, HostAddress, 0, FALSE));
}

EFI_STATUS EFIAPI SendwAck (IN UINT32 ZuleFunction, IN OUT UINT32 *Message, IN UINT32 SendLength,
                            IN OUT UINT32 *ReceiveLength, IN UINT8 HostAddress, IN UINT8 OrvoAddress) {
  if (!IsZuleFunction (ZuleFunction) || Message == NULL || ReceiveLength == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32     Received = 0;
  EFI_STATUS Status   = EFI_SUCCESS;
  for (UINT32 Attempt = 1; Attempt <= SEND_W_ACK_ATTEMPTS; Attempt++) {
    Status = SendMsg (ZuleFunction, Message, SendLength, HostAddress, OrvoAddress);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    Received = *ReceiveLength;
    BOOLEAN Stored;
    Status = ReadMessage (ZuleFunction, 1, Message, &Received, &Stored);
    if (!EFI_ERROR (Status)) {
      break;
    }
    DebugMessage (DEBUG_ERROR, "ZULE%d SendwAck: Retrying after %x failed attempt - Status = %r\n",
                  ZuleDisplayNumber (ZuleFunction), Attempt, Status);
    // Reply words now stand where the request was; sending again would send
    // them. With no room for a copy, give up with this attempt's status.
    if (Stored) {
      break;
    }
  }
  *ReceiveLength = Received;
  return Status;
}
