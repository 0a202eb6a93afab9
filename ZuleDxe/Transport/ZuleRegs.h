// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Register model of a ZULE function: its configuration registers, its MMIO
  window with the two circular buffers, the control-register layout shared by
  HostControl and OrvoControl, the firmware status fields and the message
  header, as value types with the pointer arithmetic on them.

  Definitions and pure computations only: nothing here touches hardware. Both
  transports and the start-up code use exactly these, so that every decision
  about a buffer is made by one formula.
**/
#ifndef ZULE_TRANSPORT_ZULE_REGS_H_
#define ZULE_TRANSPORT_ZULE_REGS_H_

#include "KitTypes.h"
#include "ZuleFirmwareStatus.h"
#include "ZuleMessageHeader.h"

//
// The functions of device 22 on bus 0, by PCI function number: three ZULE
// functions and two further management functions.
//
#define ZULE_PCI_DEVICE 22u
#define ZULE1_FUNCTION  0u ///< ZULE-1: both transports, the firmware status
#define ZULE2_FUNCTION  1u ///< ZULE-2: given a fixed window and the firmware's SCI event
#define MGMT2_FUNCTION  2u ///< not a ZULE function; always hidden
#define MGMT3_FUNCTION  3u ///< not a ZULE function; always hidden
#define ZULE3_FUNCTION  4u ///< ZULE-3: indexed transport only

/** Whether a PCI function number of device 22 is one of the three ZULE functions. */
constexpr BOOLEAN IsZuleFunction (UINT32 Function) {
  return (BOOLEAN)(Function == ZULE1_FUNCTION || Function == ZULE2_FUNCTION || Function == ZULE3_FUNCTION);
}

//
// Configuration registers of a ZULE function.
//
#define ZULE_CFG_DEVICE_ID          0x02u ///< 16 bits; 0xFFFF: function does not answer
#define ZULE_CFG_COMMAND            0x04u ///< bit 1 memory space, bit 2 bus master
#define ZULE_CFG_BAR0_LOW           0x10u ///< bits 3:0 attributes; (value AND 6) = 4: 64-bit BAR
#define ZULE_CFG_BAR0_HIGH          0x14u ///< address bits 63:32 of a 64-bit BAR
#define ZULE_CFG_HFSTS1             0x40u
#define ZULE_CFG_HFSTS2             0x48u
#define ZULE_CFG_INTERRUPT_DELIVERY 0xA0u ///< bits 1:0

#define ZULE_COMMAND_MEMORY_SPACE BIT1
#define ZULE_COMMAND_BUS_MASTER   BIT2
#define ZULE_COMMAND_DECODE_BITS  (ZULE_COMMAND_MEMORY_SPACE | ZULE_COMMAND_BUS_MASTER)

#define ZULE_INTERRUPT_DELIVERY_MASK 0x03u

//
// MMIO registers, offsets from the window base; all 32 bits wide.
//
constexpr UINT32 HOST_WRITE_WINDOW = 0x0;   ///< write: appends one word to the host buffer
constexpr UINT32 HOST_CONTROL      = 0x4;   ///< read/write: host buffer, H_RDY
constexpr UINT32 ORVO_READ_WINDOW  = 0x8;   ///< read: removes one word from the firmware buffer
constexpr UINT32 ORVO_CONTROL      = 0xC;   ///< read: firmware buffer, ORVO_RDY
constexpr UINT32 D0I3_CONTROL      = 0x800; ///< read/write: bit 2 is the D0i3 bit

#define ZULE_D0I3_BIT BIT2

//
// Bytes of a control register that hold single fields; the primary transport
// reads them with 8-bit loads at (register offset + byte).
//
constexpr UINT32 CONTROL_BYTE_READY         = 0; ///< bit 3 lives in byte 0
constexpr UINT32 CONTROL_BYTE_READ_POINTER  = 1;
constexpr UINT32 CONTROL_BYTE_WRITE_POINTER = 2;
constexpr UINT32 CONTROL_BYTE_DEPTH         = 3;

//
// Control-register bits by their role for the host. Bits 0-2 have no name of
// their own; only HostControl's are ever written.
//
#define ZULE_CONTROL_SPARE  BIT0 ///< never set by the host; cleared when it takes a function over
#define ZULE_CONTROL_TAKEN  BIT1 ///< with SIGNAL: the host has taken a packet out of the firmware buffer
#define ZULE_CONTROL_SIGNAL BIT2 ///< written as 1: the doorbell that tells the firmware to look
#define ZULE_CONTROL_READY  BIT3 ///< H_RDY in HostControl, ORVO_RDY in OrvoControl
#define ZULE_CONTROL_RESET  BIT4 ///< HostControl: reset request; OrvoControl: the firmware asks for one

//
// Circular-buffer arithmetic. Pointers count words modulo 256; the depth is
// the buffer's size in words.
//

/** Words a body of Length bytes occupies: the last word may be partly filled. */
constexpr UINT32 ZuleBodyWords (UINT32 Length) {
  return (Length + 3) / 4;
}

static_assert (ZuleBodyWords (0) == 0 && ZuleBodyWords (1) == 1 && ZuleBodyWords (4) == 1 && ZuleBodyWords (5) == 2 &&
                   ZuleBodyWords (511) == 128,
               "body words");

/** Filled words: (write pointer - read pointer) modulo 256. */
constexpr UINT8 ZuleFilledWords (UINT8 ReadPointer, UINT8 WritePointer) {
  return (UINT8)(WritePointer - ReadPointer);
}

/** Empty: both pointers at the same position. */
constexpr BOOLEAN ZuleBufferEmpty (UINT8 ReadPointer, UINT8 WritePointer) {
  return (BOOLEAN)(ReadPointer == WritePointer);
}

/** Overflow: more filled words than the depth, as 8-bit values; the pointers are inconsistent. */
constexpr BOOLEAN ZuleBufferOverflowed (UINT8 ReadPointer, UINT8 WritePointer, UINT8 Depth) {
  return (BOOLEAN)(ZuleFilledWords (ReadPointer, WritePointer) > Depth);
}

/** Free words, the primary transport's way: (depth - filled) modulo 256. */
constexpr UINT8 ZuleFreeWords8 (UINT8 ReadPointer, UINT8 WritePointer, UINT8 Depth) {
  return (UINT8)(Depth - ZuleFilledWords (ReadPointer, WritePointer));
}

/**
  Free words, the indexed transport's way: an unsigned 32-bit difference. It
  agrees with ZuleFreeWords8 unless the buffer has overflowed, when it turns
  into a huge value rather than a small one.
**/
constexpr UINT32 ZuleFreeWords32 (UINT8 ReadPointer, UINT8 WritePointer, UINT8 Depth) {
  return (UINT32)Depth - (UINT32)ZuleFilledWords (ReadPointer, WritePointer);
}

static_assert (ZuleFilledWords (0xFE, 0x02) == 4, "filled count wraps modulo 256");
static_assert (ZuleBufferEmpty (0x7F, 0x7F) && !ZuleBufferEmpty (0x7F, 0x80), "");
static_assert (ZuleBufferOverflowed (0, 32, 16), "32 filled words in a 16-word buffer");
static_assert (!ZuleBufferOverflowed (0, 16, 16), "a full buffer has not overflowed");
static_assert (ZuleFreeWords8 (0, 32, 16) == 240 && ZuleFreeWords32 (0, 32, 16) == 0xFFFFFFF0u,
               "the two free-word variants part only after an overflow");
static_assert (ZuleFreeWords8 (3, 5, 128) == 126 && ZuleFreeWords32 (3, 5, 128) == 126, "");

/**
  HostControl and OrvoControl share this layout. A snapshot of the value; the
  register offset says which one it came from. Fields high bit first.
**/
struct ZULE_CONTROL {
  UINT32 Raw;

  constexpr UINT8 Depth () const {
    return (UINT8)(Raw >> 24);
  } ///< 31:24, words
  constexpr UINT8 WritePointer () const {
    return (UINT8)(Raw >> 16);
  } ///< 23:16
  constexpr UINT8 ReadPointer () const {
    return (UINT8)(Raw >> 8);
  } ///< 15:8
  // 7:5 are not interpreted.
  constexpr BOOLEAN Reset () const {
    return (BOOLEAN)((Raw & ZULE_CONTROL_RESET) != 0);
  } ///< 4
  constexpr BOOLEAN Ready () const {
    return (BOOLEAN)((Raw & ZULE_CONTROL_READY) != 0);
  } ///< 3

  constexpr UINT8 Filled () const {
    return ZuleFilledWords (ReadPointer (), WritePointer ());
  }
  constexpr BOOLEAN Empty () const {
    return ZuleBufferEmpty (ReadPointer (), WritePointer ());
  }
  constexpr BOOLEAN Overflowed () const {
    return ZuleBufferOverflowed (ReadPointer (), WritePointer (), Depth ());
  }
  constexpr UINT32 FreeWords32 () const {
    return ZuleFreeWords32 (ReadPointer (), WritePointer (), Depth ());
  }

  //
  // Setters of the fields the host writes; every other bit keeps the value
  // read. They chain: Host.WithTaken (TRUE).WithSignal (TRUE).
  //
  constexpr ZULE_CONTROL WithReset (BOOLEAN On) const {
    return Set (ZULE_CONTROL_RESET, On);
  }
  constexpr ZULE_CONTROL WithReady (BOOLEAN On) const {
    return Set (ZULE_CONTROL_READY, On);
  }
  constexpr ZULE_CONTROL WithSignal (BOOLEAN On) const {
    return Set (ZULE_CONTROL_SIGNAL, On);
  }
  constexpr ZULE_CONTROL WithTaken (BOOLEAN On) const {
    return Set (ZULE_CONTROL_TAKEN, On);
  }
  constexpr ZULE_CONTROL WithSpare (BOOLEAN On) const {
    return Set (ZULE_CONTROL_SPARE, On);
  }

  /** H_RDY raised the way the host always raises it: with the doorbell, ending any reset request. */
  constexpr ZULE_CONTROL WithReadyRaised () const {
    return WithReset (FALSE).WithSignal (TRUE).WithReady (TRUE);
  }

private:
  constexpr ZULE_CONTROL Set (UINT32 Bit, BOOLEAN On) const {
    return { On ? (Raw | Bit) : (Raw & ~Bit) };
  }
};

static_assert (ZULE_CONTROL{ 0x80050308 }.Ready () && ZULE_CONTROL{ 0x80050308 }.ReadPointer () == 3 &&
                   ZULE_CONTROL{ 0x80050308 }.WritePointer () == 5 && ZULE_CONTROL{ 0x80050308 }.Depth () == 128,
               "control value 0x80050308");
static_assert (ZULE_CONTROL{ 0x80050308 }.Filled () == 2 && ZULE_CONTROL{ 0x80050308 }.FreeWords32 () == 126 &&
                   !ZULE_CONTROL{ 0x80050308 }.Overflowed (),
               "");
// An all-ones read (absent function) looks ready, empty and 255 deep: callers
// must have ruled out an absent function before trusting a control value.
static_assert (ZULE_CONTROL{ 0xFFFFFFFF }.Ready (), "all-ones control value looks ready");
static_assert (ZULE_CONTROL{ 0xFFFFFFFF }.Empty (), "all-ones control value looks empty");
static_assert (ZULE_CONTROL{ 0xFFFFFFFF }.Depth () == 255, "all-ones control value looks 255 deep");
static_assert (ZULE_CONTROL{ 0x10 }.WithReadyRaised ().Raw == 0x0C, "clears reset, sets doorbell and H_RDY");
static_assert (ZULE_CONTROL{ 0xFFFFFFFF }.WithSpare (FALSE).WithReset (FALSE).WithTaken (TRUE).Raw == 0xFFFFFFEE, "");

/** The message header as a value type; the bit layout is the published one. */
struct ZULE_MESSAGE_HEADER {
  UINT32 Raw;

  constexpr BOOLEAN MessageComplete () const {
    return (BOOLEAN)ZULE_HEADER_IS_COMPLETE (Raw);
  } ///< 31
  // 30:25 reserved.
  constexpr UINT32 Length () const {
    return ZULE_HEADER_LENGTH (Raw);
  } ///< 24:16, bytes
  constexpr UINT8 HostAddress () const {
    return ZULE_HEADER_HOST_ADDRESS (Raw);
  } ///< 15:8
  constexpr UINT8 OrvoAddress () const {
    return ZULE_HEADER_ORVO_ADDRESS (Raw);
  } ///< 7:0

  /** Body words behind the header. */
  constexpr UINT32 BodyWords () const {
    return ZuleBodyWords (Length ());
  }
  /** Words the packet needs in the host buffer: body words plus the header. */
  constexpr UINT32 WordsNeeded () const {
    return BodyWords () + 1;
  }
};

static_assert (ZULE_MESSAGE_HEADER{ 0x01FF0000 }.WordsNeeded () == 129 &&
                   ZULE_MESSAGE_HEADER{ 0x80000000 }.WordsNeeded () == 1,
               "");
static_assert (ZULE_MESSAGE_HEADER{ 0x80010020 }.OrvoAddress () == 0x20 &&
                   ZULE_MESSAGE_HEADER{ 0x80010020 }.HostAddress () == 0 &&
                   ZULE_MESSAGE_HEADER{ 0x80010020 }.Length () == 1 &&
                   ZULE_MESSAGE_HEADER{ 0x80010020 }.MessageComplete () &&
                   ZULE_MESSAGE_HEADER{ 0x80010020 }.BodyWords () == 1,
               "header 0x80010020");
// The reserved bits do not leak into the length.
static_assert (ZULE_MESSAGE_HEADER{ 0x7FFFFFFF }.Length () == 511, "");

//
// First BAR of a ZULE function.
//

/** (low dword AND 6) = 4 marks a 64-bit memory BAR. */
constexpr BOOLEAN ZuleBarIs64Bit (UINT32 BarLow) {
  return (BOOLEAN)((BarLow & 6) == 4);
}

/**
  Window base from the BAR: for a 64-bit BAR high x 2^32 + low, otherwise the
  low dword alone (BarHigh is then ignored and need not have been read); bits
  3:0 are attributes and are cleared.
**/
constexpr UINT64 ZuleWindowBase (UINT32 BarLow, UINT32 BarHigh) {
  return ((ZuleBarIs64Bit (BarLow) ? ((UINT64)BarHigh << 32) : 0) + BarLow) & ~(UINT64)0xF;
}

static_assert (ZuleWindowBase (0xFEDB0000, 0x12345678) == 0xFEDB0000, "32-bit BAR ignores the high dword");
static_assert (ZuleWindowBase (0xFEDB0004, 1) == 0x1FEDB0000ull, "64-bit BAR");
static_assert (ZuleWindowBase (0x00000004, 1) == 0x100000000ull, "64-bit BAR, low part 0");
// An unprogrammed 64-bit BAR still reads its type bits, giving a zero window.
static_assert (ZuleWindowBase (0x00000004, 0) == 0, "");

/**
  Firmware status register 1, with the published field layout. Fields high
  bit first; no other bit has a meaning to the driver.
**/
struct ZULE_HFSTS1 {
  UINT32 Raw;

  constexpr UINT8 OperatingMode () const {
    return ZULE_HFSTS1_OPERATING_MODE (Raw);
  } ///< 19:16
  constexpr UINT8 ErrorCode () const {
    return ZULE_HFSTS1_ERROR_CODE (Raw);
  } ///< 15:12, non-zero: stopped
  /** 9: set once the firmware is up; start-up waits for it, the end-of-post check tests it. */
  constexpr BOOLEAN FirmwareReady () const {
    return (BOOLEAN)((Raw & ZULE_HFSTS1_FIRMWARE_READY) != 0);
  }
  /** 5: the firmware refuses to have the host side brought up. */
  constexpr BOOLEAN HostInitRefused () const {
    return (BOOLEAN)((Raw & ZULE_HFSTS1_HOST_INIT_REFUSED) != 0);
  }
  constexpr UINT8 State () const {
    return ZULE_HFSTS1_STATE (Raw);
  } ///< 3:0, 5 normal
};

static_assert (ZULE_HFSTS1{ 0x00002205 }.ErrorCode () == 2 && ZULE_HFSTS1{ 0x00002205 }.FirmwareReady () &&
                   ZULE_HFSTS1{ 0x00002205 }.State () == 5,
               "");
static_assert (ZULE_HFSTS1{ 0x000F0000 }.OperatingMode () == 15, "");

/** Firmware status register 2: only the end-of-post bit has a meaning to the driver. */
struct ZULE_HFSTS2 {
  UINT32 Raw;

  /** 11: with HfSts1 bit 9, the firmware's end-of-post condition. */
  constexpr BOOLEAN EndOfPost () const {
    return (BOOLEAN)((Raw & ZULE_HFSTS2_END_OF_POST) != 0);
  }
};

static_assert (ZULE_HFSTS2{ 0x00000800 }.EndOfPost () && !ZULE_HFSTS2{ 0xFFFFF7FF }.EndOfPost (), "");

/** Display number of a function in messages: ZULE-1 shows as 1, ZULE-2 as 2, every other value as 3. */
constexpr UINT32 ZuleDisplayNumber (UINT32 ZuleFunction) {
  return (ZuleFunction == ZULE1_FUNCTION) ? 1 : (ZuleFunction == ZULE2_FUNCTION) ? 2 : 3;
}

static_assert (ZuleDisplayNumber (0) == 1 && ZuleDisplayNumber (1) == 2 && ZuleDisplayNumber (4) == 3 &&
                   ZuleDisplayNumber (2) == 3,
               "");

#endif
