// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Host back-end of the hardware seam: forwards every primitive to the
  simulated board installed for the current boot.
**/
#include "Kit/Hardware.h"
#include "KitHostBackend.h"

#include <cstdio>
#include <cstdlib>

namespace kit_host {
namespace {
HardwareBackend *gBackend = nullptr;

HardwareBackend &Backend () {
  if (gBackend == nullptr) {
    std::fprintf (stderr, "hardware seam used with no simulated board attached\n");
    std::abort ();
  }
  return *gBackend;
}
} // namespace

void SetHardwareBackend (HardwareBackend *backend) {
  gBackend = backend;
}
HardwareBackend *GetHardwareBackend () {
  return gBackend;
}

} // namespace kit_host

using kit_host::Backend;

UINT32 HwPortRead32 (UINT16 Port) {
  return Backend ().PortRead32 (Port);
}
VOID HwPortWrite32 (UINT16 Port, UINT32 Value) {
  Backend ().PortWrite32 (Port, Value);
}
UINT8 HwMmioRead8 (UINTN Address) {
  return (UINT8)Backend ().MmioRead (Address, 1);
}
UINT16 HwMmioRead16 (UINTN Address) {
  return (UINT16)Backend ().MmioRead (Address, 2);
}
UINT32 HwMmioRead32 (UINTN Address) {
  return Backend ().MmioRead (Address, 4);
}
VOID HwMmioWrite8 (UINTN Address, UINT8 Value) {
  Backend ().MmioWrite (Address, 1, Value);
}
VOID HwMmioWrite16 (UINTN Address, UINT16 Value) {
  Backend ().MmioWrite (Address, 2, Value);
}
VOID HwMmioWrite32 (UINTN Address, UINT32 Value) {
  Backend ().MmioWrite (Address, 4, Value);
}
UINTN HwReadFlags (VOID) {
  return Backend ().ReadFlags ();
}
VOID HwDisableInterrupts (VOID) {
  Backend ().SetInterruptsEnabled (false);
}
VOID HwEnableInterrupts (VOID) {
  Backend ().SetInterruptsEnabled (true);
}

VOID CpuDeadLoop (VOID) {
  // The simulated Assert ends the boot before this point; reaching it means a
  // harness installed a debug-output protocol that returns from Assert.
  std::fprintf (stderr, "driver halted in CpuDeadLoop outside a simulated boot\n");
  std::abort ();
}
