// SPDX-License-Identifier: BSD-2-Clause-Patent
// Names of UEFI status values as the simulated platform prints them.
//
// The table is the simulator's own, written from the UEFI status-code list,
// so that the driver's status names are checked against an independent one.
#ifndef SIM_UEFI_STATUS_TEXT_H_
#define SIM_UEFI_STATUS_TEXT_H_

#include <cstdint>
#include <string>

#include "KitTypes.h"

namespace sim {

// "EFI_SUCCESS", "EFI_TIMEOUT", ...; for a value without a name
// "Status Code(0x8000000000000040)".
std::string StatusText(EFI_STATUS status);

// "0x1F": a value in hex as the platform's messages show addresses.
std::string HexText(uint64_t value);

}  // namespace sim

#endif
