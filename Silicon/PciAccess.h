/** @file
  Configuration-space and port access: the memory-mapped configuration window,
  the port-based configuration read through 0xCF8/0xCFC, and checked MMIO and
  port accessors over the hardware seam.
**/
#ifndef SILICON_PCI_ACCESS_H_
#define SILICON_PCI_ACCESS_H_

#include "KitTypes.h"

#define PCI_WINDOW_BASE  0xE0000000u

/**
  Address of register 0 of (Bus, Device, Function) in the configuration window.
  Asserts "(Bus <= 0xFF) && (Device <= 0x1F) && (Function <= 0x7)" and computes
  the address all the same when the assertion returns.
**/
UINTN MmPciAddress (IN UINTN Bus, IN UINTN Device, IN UINTN Function);

/** Pure form of MmPciAddress, for compile-time checks. */
constexpr UINTN MmPciAddressOf (UINTN Bus, UINTN Device, UINTN Function) {
  return PCI_WINDOW_BASE + Bus * 0x100000 + Device * 0x8000 + Function * 0x1000;
}

/** Value written to port 0xCF8 for a packed configuration address. */
constexpr UINT32 Cf8AddressOf (UINTN Address) {
  return 0x80000000u | (UINT32)((Address >> 4) & 0x00FFFF00u) | (UINT32)(Address & 0xFCu);
}

/** Packed configuration address: register 0-11, function 12-14, device 15-19, bus 20-27. */
constexpr UINTN PciPackedAddress (UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  return (Bus << 20) | (Device << 15) | (Function << 12) | Register;
}

//
// Single accesses of the stated width. The 16- and 32-bit forms assert their
// alignment ("(Address & 1) == 0", "(Address & 3) == 0") and access anyway.
//
UINT8  MmioRead8 (IN UINTN Address);
UINT16 MmioRead16 (IN UINTN Address);
UINT32 MmioRead32 (IN UINTN Address);
UINT8  MmioWrite8 (IN UINTN Address, IN UINT8 Value);
UINT16 MmioWrite16 (IN UINTN Address, IN UINT16 Value);
UINT32 MmioWrite32 (IN UINTN Address, IN UINT32 Value);

/** 32-bit port accesses; assert "(Port & 3) == 0" and access anyway. */
UINT32 PortRead32 (IN UINTN Port);
UINT32 PortWrite32 (IN UINTN Port, IN UINT32 Value);

/**
  Reads a configuration register through ports 0xCF8/0xCFC with interrupts
  masked, restoring the previous content of 0xCF8 and the caller's interrupt
  state.

  @param Address  Packed configuration address (PciPackedAddress).
  @return The register value; all ones for an absent function.
**/
UINT32 Cf8ConfigRead32 (IN UINTN Address);

#endif
