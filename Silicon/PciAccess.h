// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Configuration-space and port access: the memory-mapped configuration window,
  the port-based configuration read through 0xCF8/0xCFC, and checked MMIO and
  port accessors over the hardware seam.

  These are the only routines of the driver that call Kit/Hardware.h; every
  other module reaches ports, MMIO and configuration space through them. The
  window accesses are single loads and stores; only Cf8ConfigRead32 takes
  more than one access and masks interrupts around its address/data pair.
**/
#ifndef SILICON_PCI_ACCESS_H_
#define SILICON_PCI_ACCESS_H_

#include "KitTypes.h"

#define PCI_WINDOW_BASE 0xE0000000u

/**
  What a read of a function that does not answer returns, at any width: all
  ones. Compare 16-bit reads with (UINT16)ABSENT_READ.
**/
#define ABSENT_READ 0xFFFFFFFFu

#define PCI_CONFIG_ADDRESS_PORT 0xCF8u
#define PCI_CONFIG_DATA_PORT    0xCFCu

//
// Interrupt-enable flag of the processor flags register.
//
#define CPU_FLAGS_IF BIT9

//
// Bits of a packed configuration address that the port-based read refuses:
// a register that is not dword-aligned (bits 0-1), a register at 0x100 or
// above (bits 8-11), anything above the bus field (bits 28-63). The assertion
// text spells the mask as an int expression; it sign-extends to this value.
//
#define CF8_ADDRESS_MUST_BE_ZERO 0xFFFFFFFFF0000F03ull

static_assert ((UINTN)(~0xffff0ff | (3)) == CF8_ADDRESS_MUST_BE_ZERO, "CF8 precondition mask");

/**
  Address of register 0 of (Bus, Device, Function) in the configuration window.

  Asserts "(Bus <= 0xFF) && (Device <= 0x1F) && (Function <= 0x7)" and, when
  the assertion returns, computes the address all the same.

  @param Bus       PCI bus number.
  @param Device    PCI device number.
  @param Function  PCI function number.

  @return The window address of register 0 of the function.
**/
UINTN MmPciAddress (IN UINTN Bus, IN UINTN Device, IN UINTN Function);

/** Pure form of MmPciAddress, for compile-time checks. */
constexpr UINTN MmPciAddressOf (UINTN Bus, UINTN Device, UINTN Function) {
  return PCI_WINDOW_BASE + Bus * 0x100000 + Device * 0x8000 + Function * 0x1000;
}

static_assert (MmPciAddressOf (0, 22, 0) == 0xE00B0000, "ZULE-1 window");
static_assert (MmPciAddressOf (0, 22, 1) == 0xE00B1000, "ZULE-2 window");
static_assert (MmPciAddressOf (0, 22, 4) == 0xE00B4000, "ZULE-3 window");
static_assert (MmPciAddressOf (0, 31, 0) == 0xE00F8000, "LPC window");
static_assert (MmPciAddressOf (0, 31, 1) == 0xE00F9000, "P2SB window");

/** Value written to port 0xCF8 for a packed configuration address. */
constexpr UINT32 Cf8AddressOf (UINTN Address) {
  return 0x80000000u | (UINT32)((Address >> 4) & 0x00FFFF00u) | (UINT32)(Address & 0xFCu);
}

static_assert (Cf8AddressOf (0xB1040) == 0x8000B140, "ZULE-2 HfSts1 through CF8");
static_assert (Cf8AddressOf (0xB0048) == 0x8000B048, "ZULE-1 HfSts2 through CF8");
static_assert (Cf8AddressOf (0xB0000) == 0x8000B000, "ZULE-1 identification through CF8");

/** Whether a packed address meets the precondition of Cf8ConfigRead32. */
constexpr BOOLEAN Cf8AddressValid (UINTN Address) {
  return (BOOLEAN)((Address & CF8_ADDRESS_MUST_BE_ZERO) == 0);
}

static_assert (Cf8AddressValid (0xB1040), "HfSts1 is a valid CF8 register");
static_assert (!Cf8AddressValid (0xB0100), "register 0x100 is beyond CF8 reach");
static_assert (!Cf8AddressValid (0xB0042), "CF8 reads whole dwords");

/** Packed configuration address: register 0-11, function 12-14, device 15-19, bus 20-27. */
constexpr UINTN PciPackedAddress (UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  return (Bus << 20) | (Device << 15) | (Function << 12) | Register;
}

static_assert (PciPackedAddress (0, 22, 1, 0x40) == 0xB1040, "ZULE-2 HfSts1 packed");
static_assert (PciPackedAddress (0, 22, 0, 0x48) == 0xB0048, "ZULE-1 HfSts2 packed");

//
// Single accesses of the stated width. The 16- and 32-bit forms assert their
// natural alignment ("(Address & 1) == 0", "(Address & 3) == 0") and make the
// access anyway when the assertion returns. The writes return the value
// written.
//

/**
  Reads one byte of memory-mapped I/O.

  @param Address  Physical address.

  @return The byte read.
**/
UINT8 MmioRead8 (IN UINTN Address);

/**
  Reads a 16-bit value of memory-mapped I/O; asserts "(Address & 1) == 0".

  @param Address  Physical address.

  @return The value read.
**/
UINT16 MmioRead16 (IN UINTN Address);

/**
  Reads a 32-bit value of memory-mapped I/O; asserts "(Address & 3) == 0".

  @param Address  Physical address.

  @return The value read.
**/
UINT32 MmioRead32 (IN UINTN Address);

/**
  Writes one byte of memory-mapped I/O.

  @param Address  Physical address.
  @param Value    Byte to write.

  @return Value.
**/
UINT8 MmioWrite8 (IN UINTN Address, IN UINT8 Value);

/**
  Writes a 16-bit value of memory-mapped I/O; asserts "(Address & 1) == 0".

  @param Address  Physical address.
  @param Value    Value to write.

  @return Value.
**/
UINT16 MmioWrite16 (IN UINTN Address, IN UINT16 Value);

/**
  Writes a 32-bit value of memory-mapped I/O; asserts "(Address & 3) == 0".

  @param Address  Physical address.
  @param Value    Value to write.

  @return Value.
**/
UINT32 MmioWrite32 (IN UINTN Address, IN UINT32 Value);

/**
  Reads a 32-bit I/O port; asserts "(Port & 3) == 0".

  @param Port  I/O port; only the low 16 bits are used.

  @return The value read.
**/
UINT32 PortRead32 (IN UINTN Port);

/**
  Writes a 32-bit I/O port; asserts "(Port & 3) == 0".

  @param Port   I/O port; only the low 16 bits are used.
  @param Value  Value to write.

  @return Value.
**/
UINT32 PortWrite32 (IN UINTN Port, IN UINT32 Value);

/**
  Reads a configuration register through ports 0xCF8/0xCFC with interrupts
  masked, restoring the previous content of 0xCF8 and the caller's interrupt
  state. Asserts "((Address) & (~0xffff0ff | (3))) == 0".

  @param Address  Packed configuration address (PciPackedAddress).

  @return The register value; all ones for an absent function.
**/
UINT32 Cf8ConfigRead32 (IN UINTN Address);

#endif
