// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  What the host back-end of the hardware seam forwards to.

  The simulated board implements this interface and installs itself for the
  duration of a boot; the driver's seam calls land here. Nothing of the
  driver's own register knowledge crosses this line: only spaces, widths,
  addresses and values.
**/
#ifndef KIT_HOST_BACKEND_H_
#define KIT_HOST_BACKEND_H_

#include "KitTypes.h"

namespace kit_host {

class HardwareBackend {
public:
  virtual ~HardwareBackend ()                            = default;
  virtual UINT32 PortRead32 (UINT16 port)                = 0;
  virtual void   PortWrite32 (UINT16 port, UINT32 value) = 0;
  // width is 1, 2 or 4 bytes.
  virtual UINT32 MmioRead (UINT64 address, unsigned width)                = 0;
  virtual void   MmioWrite (UINT64 address, unsigned width, UINT32 value) = 0;
  virtual UINT64 ReadFlags ()                                             = 0;
  virtual void   SetInterruptsEnabled (bool enabled)                      = 0;
};

// Installs the back-end that the seam forwards to; null detaches it (every
// access then aborts the process, since a driver running without a board is a
// harness bug).
void             SetHardwareBackend (HardwareBackend *backend);
HardwareBackend *GetHardwareBackend ();

} // namespace kit_host

#endif
