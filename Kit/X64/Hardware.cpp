// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  x86-64 back-end of the hardware seam: one instruction or one volatile access
  per primitive, nothing else. This is the only file of the image that holds
  inline assembly or volatile pointers.
**/
#include "Kit/Hardware.h"

UINT32 HwPortRead32 (UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID HwPortWrite32 (UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port));
}

UINT8 HwMmioRead8 (UINTN Address) {
  return *(volatile UINT8 *)Address;
}
UINT16 HwMmioRead16 (UINTN Address) {
  return *(volatile UINT16 *)Address;
}
UINT32 HwMmioRead32 (UINTN Address) {
  return *(volatile UINT32 *)Address;
}
VOID HwMmioWrite8 (UINTN Address, UINT8 Value) {
  *(volatile UINT8 *)Address = Value;
}
VOID HwMmioWrite16 (UINTN Address, UINT16 Value) {
  *(volatile UINT16 *)Address = Value;
}
VOID HwMmioWrite32 (UINTN Address, UINT32 Value) {
  *(volatile UINT32 *)Address = Value;
}

UINTN HwReadFlags (VOID) {
  UINTN Flags;
  __asm__ __volatile__("pushfq; popq %0" : "=r"(Flags) : : "memory");
  return Flags;
}

VOID HwDisableInterrupts (VOID) {
  __asm__ __volatile__("cli" : : : "memory");
}
VOID HwEnableInterrupts (VOID) {
  __asm__ __volatile__("sti" : : : "memory");
}

VOID CpuDeadLoop (VOID) {
  // volatile keeps the loop from being folded away; a debugger may set it.
  volatile UINTN Release = 0;
  while (Release == 0) {
  }
}
